#pragma once
// The settings file's text to the settings record and back to a loggable
// text.
#include <string>
#include <string_view>

#include "configs/config.h"
#include "utils/status.h"

namespace korvane::configs {

// Removes every "/*" ... "*/" whose body holds none of "(", ")", "*", "/";
// any other comment stays in the text for the YAML decoder to judge.
std::string StripBlockComments(std::string_view text);

// Decodes one YAML mapping into `out`, key by key with exact letter case;
// keys the record does not declare are ignored. A value of the wrong type
// leaves its field as it was and decoding goes on with the others; the first
// such error (or a syntax error, which fills nothing) is returned.
Status DecodeSettings(std::string_view yaml, Config& out);

// The whole record as one line of JSON keyed by the YAML keys, every secret
// value that is set shown as kMasked.
std::string MaskedText(const Config& conf);

inline constexpr std::string_view kMasked = "******";

}  // namespace korvane::configs
