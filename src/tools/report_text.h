#pragma once
// Texts shared by the mailed CSV reports: changes in percent, numbers in
// their plain form, cleaned club names and the recipients of a report.
#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "utils/status.h"

namespace korvane::tools {

// The change of `a` against the base `b` in percent, both read as numbers
// (text that is not one counts as 0): "0" when both are 0, "-" when only the
// base is 0, else the value with two decimals.
std::string ChangePercent(std::string_view a, std::string_view b);

// A floating-point number in its plain form: the shortest decimal that reads
// back as the same double, as plain digits while the decimal exponent lies
// in -4..5 (150, 12.3548, -12.5, 0, 0.0001) and in exponent form with a sign
// and at least two exponent digits otherwise (1e+06, 1.5e-05).
std::string PlainFloat(double value);

// The trailing run of CJK ideographs (U+4E00 to U+9FA5), ASCII letters,
// digits and "_" of a club name, or `fallback` when the name does not end in
// one of them.
std::string CleanClubName(std::string_view name, std::string_view fallback);

// The two settings that list recipients under a report's name; each report
// reads the one that deployments keep its list in.
enum class MailList { kMailTo, kReportMail };

// The setting's key as deployments write it, and its lists in `conf`.
const char* MailListKey(MailList list);
const configs::ListMap& MailLists(const configs::Config& conf, MailList list);

// The recipients that `list` holds under the report's name; refused when the
// name is missing or its list is empty, so a report is never taken for sent
// to nobody.
Result<std::vector<std::string>> ReportRecipients(MailList list, const std::string& report);

}  // namespace korvane::tools
