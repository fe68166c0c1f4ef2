#pragma once
// Reading the JSON answers of outside services into our records the way
// their existing clients read them: keys match case-insensitively (an exact
// match first), unknown keys are ignored, an absent or null value leaves the
// field as it was, and a value of the wrong type fails the whole decode. So
// a peer sending [] where a text belongs is a failure, never an empty text.
//
//   auto [doc, st] = utils::PeerJson::Parse(body);
//   std::string status;
//   doc.Text("status", status).Object("regeocode", [&](utils::PeerJson& r) { ... });
//   if (!doc.status().ok()) ...
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace korvane::utils {

class PeerJson {
 public:
  // A body that is not JSON fails; one that is not an object (or null)
  // gives a reader whose status already failed.
  static Result<PeerJson> Parse(std::string_view body);

  PeerJson() = default;
  // Reads `value`, which must outlive the reader, as the record `name`.
  PeerJson(const nlohmann::json& value, std::string name);

  // Whether the record holds `key` with a value other than null.
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  PeerJson& Text(std::string_view key, std::string& out);
  PeerJson& Int(std::string_view key, int64_t& out);
  PeerJson& Uint(std::string_view key, uint64_t& out);
  PeerJson& Bool(std::string_view key, bool& out);
  // Any JSON value, kept as it came.
  PeerJson& Any(std::string_view key, nlohmann::json& out);
  // A nested record; `read` is not called when the value is absent or null.
  PeerJson& Object(std::string_view key, const std::function<void(PeerJson&)>& read);

  // The first failure of this reader or of a nested one.
  const Status& status() const { return status_; }

 private:
  const nlohmann::json* Find(std::string_view key) const;
  void Mismatch(std::string_view key, const nlohmann::json& value, const char* want);

  std::shared_ptr<const nlohmann::json> owned_;
  const nlohmann::json* value_ = nullptr;
  std::string name_;
  Status status_;
};

}  // namespace korvane::utils
