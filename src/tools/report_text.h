#pragma once
// Texts shared by the mailed CSV reports: changes in percent, cleaned club
// names and the recipients of a report.
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace korvane::tools {

// The change of `a` against the base `b` in percent, both read as numbers
// (text that is not one counts as 0): "0" when both are 0, "-" when only the
// base is 0, else the value with two decimals.
std::string ChangePercent(std::string_view a, std::string_view b);

// The trailing run of CJK ideographs (U+4E00 to U+9FA5), ASCII letters,
// digits and "_" of a club name, or `fallback` when the name does not end in
// one of them.
std::string CleanClubName(std::string_view name, std::string_view fallback);

// The recipients the setting `mail_to` lists under the report's name;
// refused when the key is missing or its list is empty, so a report is never
// taken for sent to nobody.
Result<std::vector<std::string>> ReportRecipients(const std::string& report);

}  // namespace korvane::tools
