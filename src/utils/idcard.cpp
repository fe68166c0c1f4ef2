// Resident identity numbers.
#include "utils/idcard.h"

#include <algorithm>
#include <array>
#include <string>

#include "utils/utils.h"

namespace korvane::utils {
namespace {

// Only the codes are used; the province names are not needed here.
constexpr std::array<int, 35> kProvinceCodes = {
    11, 12, 13, 14, 15, 21, 22, 23, 31, 32, 33, 34, 35, 36, 37, 41, 42, 43,
    44, 45, 46, 50, 51, 52, 53, 54, 61, 62, 63, 64, 65, 71, 81, 82, 91,
};

bool IsIdCharacter(char c) { return (c >= '0' && c <= '9') || c == 'x' || c == 'X'; }

// Year from 1900, month 1-12 and day 1-31; a group holding an "x" reads as 0.
bool BirthDateInRange(std::string_view number) {
  // Also turns away a 15-character number that IsIDCard did not expand.
  if (number.size() != 18) return false;
  int64_t year = Atoi(Substr(number, 6, 4));
  int64_t month = Atoi(Substr(number, 10, 2));
  int64_t day = Atoi(Substr(number, 12, 2));
  return year >= 1900 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

std::string_view IdCardCheckCharacter(std::string_view body) {
  static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr std::string_view kCheck[11] = {"1", "0", "X", "9", "8", "7", "6", "5", "4", "3", "2"};
  if (body.size() != 17) return "";
  int sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // An "x" within the body counts as 0.
    int digit = body[i] >= '0' && body[i] <= '9' ? body[i] - '0' : 0;
    sum += digit * kWeights[i];
  }
  // For "11000000000000000" the sum is 7 + 9 = 16, and 16 % 11 = 5 selects "7".
  return kCheck[sum % 11];
}

bool IsIDCard(std::string_view text, bool allow15) {
  if ((text.size() != 15 && text.size() != 18) || !std::all_of(text.begin(), text.end(), IsIdCharacter)) {
    return false;
  }
  int64_t province = Atoi(text.substr(0, 2));
  if (std::find(kProvinceCodes.begin(), kProvinceCodes.end(), province) == kProvinceCodes.end()) return false;

  std::string number(text);
  // Without allow15 the number keeps its 15 characters and BirthDateInRange refuses it, so
  // number[17] below is read only from 18 characters.
  if (number.size() == 15 && allow15) {
    std::string_view sequence = text.substr(12, 3);
    bool old_century = sequence == "996" || sequence == "997" || sequence == "998" || sequence == "999";
    // Six region digits, two for the century and the remaining nine make the 17 characters that
    // IdCardCheckCharacter requires; for any other length it returns "".
    number = std::string(text.substr(0, 6)) + (old_century ? "18" : "19") + std::string(text.substr(6));
    // The short form has no check character, so it is computed here and the final comparison holds
    // for an expanded number.
    number += IdCardCheckCharacter(number);
  }
  if (!BirthDateInRange(number)) return false;
  // The check table has only the upper-case "X", so a lower-case one is raised before comparing.
  char last = number[17] == 'x' ? 'X' : number[17];
  return IdCardCheckCharacter(std::string_view(number).substr(0, 17)) == std::string_view(&last, 1);
}

}  // namespace korvane::utils
