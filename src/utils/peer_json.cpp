/*
 * Reads typed fields out of a JSON body through one chainable reader. Parse builds the tree and
 * the reader it returns keeps it alive through owned_, while the nested readers made by Object
 * only borrow from it. Each typed read goes through Find, which gives null for an absent or null
 * key and also once status_ has failed, so the rest of a chain does nothing and the first mismatch
 * is the one reported.
 */
#include "utils/peer_json.h"

#include <cctype>

namespace korvane::utils {

namespace {

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const char* TypeName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "number";
}

}  // namespace

Result<PeerJson> PeerJson::Parse(std::string_view body) {
  // The false argument turns exceptions off: bad text gives a discarded value instead of a throw.
  auto doc = std::make_shared<nlohmann::json>(nlohmann::json::parse(body, nullptr, false));
  if (doc->is_discarded()) {
    // The parser's own text would quote the body; the position is enough.
    return Result<PeerJson>::Fail(body.empty() ? "unexpected end of JSON input" : "invalid JSON answer");
  }
  PeerJson reader(*doc, "answer");
  // value_ points into the heap-held tree, so sharing ownership keeps it valid when the reader is
  // moved out.
  reader.owned_ = doc;
  if (doc->is_null()) reader.value_ = nullptr;
  return {std::move(reader), {}};
}

PeerJson::PeerJson(const nlohmann::json& value, std::string name) : value_(&value), name_(std::move(name)) {
  if (!value.is_object() && !value.is_null()) {
    status_ = Status::Fail(std::string("json: cannot unmarshal ") + TypeName(value) + " into " + name_);
  }
  if (value.is_null()) value_ = nullptr;
}

const nlohmann::json* PeerJson::Find(std::string_view key) const {
  if (!status_.ok() || value_ == nullptr) return nullptr;
  const nlohmann::json* folded = nullptr;
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    // An exact key decides at once, even when null: asking for "status" in {"Status": 1, "status":
    // null} gives null, not 1.
    if (it.key() == key) return it->is_null() ? nullptr : &*it;
    if (!folded && SameKey(it.key(), key)) folded = &*it;
  }
  return folded && !folded->is_null() ? folded : nullptr;
}

void PeerJson::Mismatch(std::string_view key, const nlohmann::json& value, const char* want) {
  status_ = Status::Fail(std::string("json: cannot unmarshal ") + TypeName(value) + " into field " + name_ +
                         "." + std::string(key) + " of type " + want);
}

PeerJson& PeerJson::Text(std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return *this;
  if (!v->is_string()) {
    Mismatch(key, *v, "string");
  } else {
    out = v->get<std::string>();
  }
  return *this;
}

PeerJson& PeerJson::Int(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return *this;
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 is caught here
  // rather than wrapping negative. A float such as 3.0 fails too.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
  } else {
    Mismatch(key, *v, "int");
  }
  return *this;
}

PeerJson& PeerJson::Uint(std::string_view key, uint64_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return *this;
  // The parser stores -1 as signed, which makes it a mismatch here.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
  } else {
    Mismatch(key, *v, "uint");
  }
  return *this;
}

PeerJson& PeerJson::Bool(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return *this;
  if (!v->is_boolean()) {
    Mismatch(key, *v, "bool");
  } else {
    out = v->get<bool>();
  }
  return *this;
}

PeerJson& PeerJson::Any(std::string_view key, nlohmann::json& out) {
  if (const nlohmann::json* v = Find(key)) out = *v;
  return *this;
}

PeerJson& PeerJson::Object(std::string_view key, const std::function<void(PeerJson&)>& read) {
  const nlohmann::json* v = Find(key);
  if (!v) return *this;
  PeerJson nested(*v, name_ + "." + std::string(key));
  if (nested.status_.ok()) read(nested);
  // Copying the failure up stops the outer chain as well; its text carries the dotted path, such
  // as answer.regeocode.
  if (!nested.status_.ok()) status_ = nested.status_;
  return *this;
}

}  // namespace korvane::utils
