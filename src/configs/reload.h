#pragma once
// The log lines of a settings change from the configuration centre: one per
// changed key, with every secret setting masked, also inside a whole YAML or
// JSON settings document.
#include <string>

#include "agollo/client.h"

namespace korvane::configs {

// "ADD", "MODIFY", "DELETE", or "UNKNOW" for any other type.
std::string ChangeTypeName(int type);

// A changed value as it may be logged. A secret key's value is masked whole.
// Any other value that reads as a YAML (or, in a ".json" namespace, JSON)
// mapping or list is shown again with every secret key in it masked. A
// document namespace's content that is not such a document (it does not
// parse) is masked whole, since its secrets cannot be told apart; so is any
// document that nests or, through its aliases, expands beyond what the
// settings decoder accepts (agollo::CheckContentBounds).
std::string MaskedChangeValue(const std::string& namespace_name, const std::string& key,
                              const std::string& value);

// One information line per changed key of the event.
void LogChanges(const agollo::ChangeEvent& event);

}  // namespace korvane::configs
