#pragma once
// Hprose 2.0 serialisation: values, calls and replies.
//
//   std::string request = hprose::EncodeCall("UserInfo", {12345});
//   // "Cs8\"UserInfo\"a1{i12345;}z"
//   auto [value, status] = hprose::DecodeReply(reply_bytes);
//
// The writer emits no references (every value is written out in full); the
// reader resolves the references of its peer.
#include <string>
#include <string_view>

#include "gsdkclient/hprose/value.h"
#include "utils/status.h"

namespace korvane::gsdkclient::hprose {

// Containers and class definitions nested deeper than this are refused by
// the reader.
inline constexpr int kMaxDepth = 64;

// Appends the encoding of one value.
void Encode(std::string& out, const Value& value);
std::string Encode(const Value& value);

// "C" name, the arguments as one list when there are any, "z".
std::string EncodeCall(std::string_view name, const List& args);

// Exactly one value filling the whole input.
Result<Value> Decode(std::string_view data);

// "R" value ["A" arguments] "z" gives the value; "E" text "z" fails with the
// text the service sent; anything else fails with a description.
Result<Value> DecodeReply(std::string_view data);

// Length of UTF-8 text in UTF-16 code units, as Hprose counts strings.
std::size_t Utf16Length(std::string_view text);

}  // namespace korvane::gsdkclient::hprose
