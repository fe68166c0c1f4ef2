#pragma once
// Hprose 2.0 serialisation: values, calls and replies.
//
//   std::string request = hprose::EncodeCall("UserInfo", {12345});
//   // "Cs8\"UserInfo\"a1{i12345;}z"
//   auto [value, status] = hprose::DecodeReply(reply_bytes);
//
// The writer emits no references (every value is written out in full); the
// reader resolves the references of its peer.
#include <cstddef>
#include <string>
#include <string_view>

#include "gsdkclient/hprose/value.h"
#include "utils/status.h"

namespace korvane::gsdkclient::hprose {

// Containers and class definitions nested deeper than this are refused by
// the reader.
inline constexpr int kMaxDepth = 64;

// What one reply may make the process build, the decoded values and every
// conversion of them (convert.h) together: this many bytes per reply byte,
// at least kMinReplyBudget. A reference costs its reader a pointer, but a
// conversion copies what it names, so the reader charges each reference for
// that copy. The densest honest replies, flat lists of one-byte values,
// take 32 bytes a value decoded and up to kItemConversionBytes converted.
inline constexpr std::size_t kBytesPerReplyByte = 80;
inline constexpr std::size_t kMinReplyBudget = std::size_t{1} << 20;

// What a conversion builds at most, beyond copies of long texts: per list
// item (the largest element of a result vector) and per map pair (the
// largest node of a result map). convert.h holds its targets to these.
inline constexpr std::size_t kItemConversionBytes = 48;
inline constexpr std::size_t kPairConversionBytes = 112;
// Copies a conversion and its caller make of a long text: the result's
// own, and one the handle keeps in its Msg.
inline constexpr std::size_t kTextCopies = 2;

// What the allocator takes for a block of `size` bytes: its header, rounded
// up to 16, never under 32.
constexpr std::size_t HeapBytes(std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block = (size + 8 + 15) / 16 * 16;
  return block < 32 ? 32 : block;
}

// Appends the encoding of one value.
void Encode(std::string& out, const Value& value);
std::string Encode(const Value& value);

// "C" name, the arguments as one list when there are any, "z".
std::string EncodeCall(std::string_view name, const List& args);

// Exactly one value filling the whole input.
Result<Value> Decode(std::string_view data);

// What decoding a reply of `reply_size` bytes and converting its results
// may build: kBytesPerReplyByte a byte, at least kMinReplyBudget.
std::size_t ReplyBudgetFor(std::size_t reply_size);

// "R" value ["A" arguments] "z" gives the value; "E" text "z" fails with the
// text the service sent; anything else fails with a description.
Result<Value> DecodeReply(std::string_view data);
// The same within `budget` bytes instead of the reply's own (the share of
// the replies in flight it holds, when that is less); `used` tells what it
// charged, which is what its values and their conversion may take.
Result<Value> DecodeReply(std::string_view data, std::size_t budget, std::size_t& used);

// Length of UTF-8 text in UTF-16 code units, as Hprose counts strings.
std::size_t Utf16Length(std::string_view text);

}  // namespace korvane::gsdkclient::hprose
