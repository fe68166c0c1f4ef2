#pragma once
// Plausibility check of a resident identity number of the People's Republic
// of China (GB 11643): 18 characters, or the older 15-character form.
#include <string_view>

namespace korvane::utils {

// Checks the characters, the province code, the ranges of the birth date
// (year from 1900, month 1-12, day 1-31 in any month) and the check
// character; not the county, the calendar or the age. A 15-character number
// is widened to 18 first when allow15 is set, and fails otherwise.
bool IsIDCard(std::string_view text, bool allow15 = true);

// The ISO 7064 MOD 11-2 check character ("0"-"9" or "X") of a 17-character
// body; "" when the body has another length.
std::string_view IdCardCheckCharacter(std::string_view body);

}  // namespace korvane::utils
