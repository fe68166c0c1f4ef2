#pragma once
// Binding a request record from the request, with validation rules.
//
//   struct Login { std::string user_name, password; };
//   Login rec;
//   comm::Binder b(c);
//   b.Text("user_name", rec.user_name, "required,min=4,max=20");
//   b.Text("password", rec.password, "required,min=4,max=20");
//   if (auto err = b.Error()) return comm::BindFailed(c, *err);
//
// Where values come from: GET binds the query; other methods go by content
// type: "application/json" binds the keys of a JSON object body,
// "multipart/form-data" the multipart fields, anything else the URL-encoded
// body; a key the body lacks is then looked up in the query.
//
// Rules: "required" (a text not empty, a number not 0), "min=N", "max=N" and
// "len=N" (characters of a text, counted as code points; the value of a
// number), "email" (a text that is one mail address) and "oneof=A B C" (the
// value is one of the listed ones). A value that does not parse, a number
// that does not fit its field, a JSON value of the wrong type and a body that
// does not parse are binding errors; each names the field and what is wrong
// with it in the binder's own words, never the parser's text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/json_fwd.h"
#include "router/context.h"

namespace korvane::comm {

class Binder {
 public:
  explicit Binder(const router::Context& c);
  ~Binder();
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // A field absent from the request keeps the value it had.
  Binder& Text(const std::string& key, std::string& field, std::string_view rules = "");
  Binder& Int(const std::string& key, int64_t& field, std::string_view rules = "");
  Binder& Int(const std::string& key, int& field, std::string_view rules = "");
  // A field absent from the request stays empty, and its rules are checked
  // only when it is present: for edits that keep what the request leaves out.
  Binder& Text(const std::string& key, std::optional<std::string>& field, std::string_view rules = "");
  Binder& Int(const std::string& key, std::optional<int64_t>& field, std::string_view rules = "");
  // A JSON number or a decimal text; no rules.
  Binder& Float(const std::string& key, double& field);

  // The first binding error, else every rule that failed (one per line);
  // nothing when the record bound.
  std::optional<std::string> Error() const;

 private:
  enum class Found { kAbsent, kValue, kFailed };
  Found TextValue(const std::string& key, std::string& out);
  Found IntValue(const std::string& key, int64_t& out);
  // `text` is the value of a text field, null for a number.
  void Check(const std::string& key, std::string_view rules, int64_t measure, const std::string* text);

  const router::Context& c_;
  std::unique_ptr<Json> json_;  // the parsed object of a JSON body
  bool from_query_only_ = false;
  std::string bind_error_;
  std::vector<std::string> rule_errors_;
};

// The binding error of a number that does not fit its field: "key: value
// out of range", for handlers that read a number themselves.
std::string OutOfRange(std::string_view key);

// Splits at every `separator`; like the usual split, "" gives [""].
std::vector<std::string> Split(std::string_view text, std::string_view separator);

}  // namespace korvane::comm
