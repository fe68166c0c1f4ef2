#pragma once
// The settings file's text to the settings record and back to a loggable
// text.
#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "configs/config.h"
#include "utils/status.h"

namespace korvane::configs {

// Removes every "/*" ... "*/" whose body holds none of "(", ")", "*", "/";
// any other comment stays in the text for the YAML decoder to judge.
std::string StripBlockComments(std::string_view text);

// Where a settings document comes from, which decides how its keys and
// values are matched to the record.
enum class SettingsSource {
  // The settings file: keys with their exact letter case; any scalar fills a
  // text field.
  kFile,
  // The configuration centre: the exact key, else one that differs only in
  // letter case; numbers fill only number fields, texts only text fields,
  // booleans only boolean fields.
  kCentre,
};

// Decodes one YAML mapping into `out` field by field; keys the record does
// not declare are ignored. A value of the wrong type leaves its field as it
// was and decoding goes on with the others; the first such error (or a
// syntax error, which fills nothing) is returned.
Status DecodeSettings(const YAML::Node& root, SettingsSource source, Config& out);
// The settings file's text, parsed and decoded as kFile.
Status DecodeSettings(std::string_view yaml, Config& out);
// The merged document of the centre's namespaces, as kCentre. The record
// declares YAML keys only, so those are matched whatever `tag_name` is.
Status DecodeCentreSettings(const YAML::Node& document, const std::string& tag_name, Config& out);

// Whether a key of the record is marked secret, at any depth, whatever its
// letter case (the centre fills a field from a key of any case).
bool IsSecretKey(std::string_view key);

// The whole record as one line of JSON keyed by the YAML keys, every secret
// value that is set shown as kMasked.
std::string MaskedText(const Config& conf);

inline constexpr std::string_view kMasked = "******";

}  // namespace korvane::configs
