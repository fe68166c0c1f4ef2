#pragma once
// Text helpers of the configuration-centre client.
#include <string_view>

namespace korvane::agollo {

// Equal when the texts differ at most in the letter case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace korvane::agollo
