#pragma once
// Replies of the shapes an honest game service sends, written as the Hprose
// writer writes them (repeated texts as references), and replies that make
// the values they decode to, or their conversions, multiply through
// references; each with the conversion the client applies to it. The
// reader's tests and the memory benchmark share them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gsdkclient/hprose/codec.h"
#include "gsdkclient/hprose/convert.h"
#include "gsdkclient/records.h"

namespace korvane::gsdkclient::testing {

struct ReplyShape {
  std::string what;
  bool honest;
  std::string bytes;  // a whole reply, "R" to "z"
  // Converts the decoded result as the client does; true when the result
  // converted and holds what the reply was built with.
  std::function<bool(const hprose::Value&)> convert;
};

namespace shapes {

inline std::string Text(const std::string& text) {
  return "s" + std::to_string(text.size()) + "\"" + text + "\"";
}
inline std::string Int(int64_t n) { return "i" + std::to_string(n) + ";"; }
inline std::string Ref(std::size_t index) { return "r" + std::to_string(index) + ";"; }

// A reply of a list of `count` items, item i written by `item`.
inline std::string List(std::size_t count, const std::function<std::string(std::size_t)>& item) {
  std::string out = "Ra" + std::to_string(count) + "{";
  for (std::size_t i = 0; i < count; ++i) out += item(i);
  return out + "}z";
}

// A reply of a map of `count` pairs, pair i written by `pair`.
inline std::string Map(std::size_t count, const std::function<std::string(std::size_t)>& pair) {
  std::string out = "Rm" + std::to_string(count) + "{";
  for (std::size_t i = 0; i < count; ++i) out += pair(i);
  return out + "}z";
}

// Converts into T; true when that worked and `check` holds for the result.
template <class T>
std::function<bool(const hprose::Value&)> Into(std::function<bool(const T&)> check) {
  return [check](const hprose::Value& v) {
    T out{};
    return hprose::From(v, out).ok() && check(out);
  };
}

template <class T>
std::function<bool(const hprose::Value&)> SizeIs(std::size_t size) {
  return Into<T>([size](const T& out) { return out.size() == size; });
}

// Accounts as GetAccounts answers them: maps of the same keys, the keys
// and the repeated values written once and referred to after.
inline std::string Accounts(std::size_t count) {
  // The list is reference 0; the first map 1, its texts 2 to 5; each later
  // map takes one number and its user name the next.
  return List(count, [](std::size_t i) {
    const std::string user = Text("player" + std::to_string(i));
    if (i == 0) return "m2{" + Text("username") + user + Text("userfrom") + Text("web") + "}";
    return "m2{" + Ref(2) + user + Ref(4) + Ref(5) + "}";
  });
}

// Game names by id, a hundred names shared by all the ids as references.
inline std::string GameNames(std::size_t count) {
  return Map(count, [](std::size_t i) {
    const std::size_t name = i % 100;
    return Int(static_cast<int64_t>(1000 + i)) +
           (i < 100 ? Text("game number " + std::to_string(name)) : Ref(1 + name));
  });
}

// Lists nested as deep as the reader allows, the innermost holding `leaf`.
inline std::string Nested(const std::string& leaf) {
  std::string out = "R";
  for (int i = 0; i < hprose::kMaxDepth; ++i) out += "a1{";
  return out + leaf + std::string(hprose::kMaxDepth, '}') + "z";
}

// A class of `fields` one-letter field names and objects of it, each field
// a one-digit number, filling about `size` bytes.
inline std::string Objects(std::size_t fields, std::size_t size) {
  std::string names;
  for (std::size_t i = 0; i < fields; ++i) names += "u" + std::string(1, static_cast<char>('a' + i % 26));
  const std::string object = "o0{" + std::string(fields, '7') + "}";
  const std::size_t count = size / object.size();
  std::string out =
      "Ra" + std::to_string(count) + "{c6\"Record\"" + std::to_string(fields) + "{" + names + "}";
  for (std::size_t i = 0; i < count; ++i) out += object;
  return out + "}z";
}

// Lists each holding two references to the list before: `levels` lists
// that stand for 2^levels empty values.
inline std::string DoublingLists(std::size_t levels) {
  std::string out = "Ra" + std::to_string(levels + 1) + "{a1{n}";
  // The outer list is reference 0, the first inner one 1, list k is k + 1.
  for (std::size_t k = 1; k <= levels; ++k) out += "a2{" + Ref(k) + Ref(k) + "}";
  return out + "}z";
}

}  // namespace shapes

// Honest replies, each as large as its shape is sent at: flat lists
// past 2^20 items, ids up to some 12 MB, maps, objects of many fields,
// nesting to the depth limit and references as the writer makes them.
inline std::vector<ReplyShape> HonestShapes() {
  using namespace shapes;
  using Ints = std::vector<int64_t>;
  using Texts = std::vector<std::string>;
  const std::size_t digits = 2000000, ids = 1500000, empties = 2000000;
  const std::size_t pairs = 600000, object_bytes = std::size_t{2} << 20;
  std::vector<ReplyShape> out = {
      {"20,000 empty strings", true, List(20000, [](std::size_t) { return std::string("e"); }),
       SizeIs<Texts>(20000)},
      {std::to_string(empties) + " empty strings", true,
       List(empties, [](std::size_t) { return std::string("e"); }), SizeIs<Texts>(empties)},
      {std::to_string(empties) + " one-character strings", true,
       List(empties, [](std::size_t i) { return "u" + std::string(1, static_cast<char>('a' + i % 26)); }),
       SizeIs<Texts>(empties)},
      {std::to_string(digits) + " one-digit numbers", true,
       List(digits, [](std::size_t i) { return std::string(1, static_cast<char>('0' + i % 10)); }),
       SizeIs<Ints>(digits)},
      {std::to_string(ids) + " six-digit ids", true,
       List(ids, [](std::size_t i) { return Int(static_cast<int64_t>(100000 + i % 900000)); }),
       SizeIs<Ints>(ids)},
      {"a map of " + std::to_string(pairs) + " numbers", true,
       Map(pairs,
           [](std::size_t i) {
             return Int(static_cast<int64_t>(1000000 + i)) + Int(static_cast<int64_t>(i));
           }),
       SizeIs<std::map<int64_t, int64_t>>(pairs)},
      {"200,000 game names sharing 100 texts", true, GameNames(200000),
       SizeIs<std::map<int64_t, std::string>>(200000)},
      {"100,000 accounts of repeated keys", true, Accounts(100000),
       SizeIs<std::vector<std::map<std::string, std::string>>>(100000)},
      {"objects of a class of 1,025 fields", true, Objects(1025, object_bytes),
       [](const hprose::Value& v) { return v.kind() == hprose::Value::Kind::kList && !v.Items().empty(); }},
      {"objects of a class of 3 fields by id", true,
       Map(200000,
           [](std::size_t i) {
             // The class is defined where its first object is written.
             const std::string object = "o0{i100;5i105;}";
             const std::string def =
                 "c9\"DataValue\"3{" + Text("before") + Text("value") + Text("after") + "}";
             return Int(static_cast<int64_t>(i)) + (i == 0 ? def : "") + object;
           }),
       Into<std::map<int64_t, DataValue>>(
           [](const std::map<int64_t, DataValue>& m) { return m.size() == 200000 && m.at(7).After == 105; })},
      {"lists nested to the depth limit", true, Nested("n"),
       Into<hprose::Value>([](const hprose::Value&) { return true; })},
      {"a 1 MiB text and 8 references to it", true,
       List(9, [](std::size_t i) { return i == 0 ? Text(std::string(1u << 20, 't')) : Ref(1); }),
       Into<Texts>([](const Texts& t) { return t.size() == 9 && t[8].size() == (1u << 20); })},
  };
  return out;
}

// The densest honest shapes just under the frame limit of 16 MiB.
inline std::vector<ReplyShape> FrameLimitShapes() {
  using namespace shapes;
  const std::size_t size = 15u << 20;
  return {
      {"one-digit numbers near the frame limit", true,
       List(size, [](std::size_t i) { return std::string(1, static_cast<char>('0' + i % 10)); }),
       SizeIs<std::vector<int64_t>>(size)},
      {"empty strings near the frame limit", true, List(size, [](std::size_t) { return std::string("e"); }),
       SizeIs<std::vector<std::string>>(size)},
      {"six-digit ids near the frame limit", true,
       List(size / 8, [](std::size_t i) { return Int(static_cast<int64_t>(100000 + i % 900000)); }),
       SizeIs<std::vector<int64_t>>(size / 8)},
      {"objects of 1,025 fields near the frame limit", true, Objects(1025, size),
       [](const hprose::Value& v) { return v.kind() == hprose::Value::Kind::kList; }},
  };
}

// Replies that multiply what they decode to, or what converting them
// copies, through references: each must be refused.
inline std::vector<ReplyShape> MultiplyingShapes() {
  using namespace shapes;
  const std::string name(16384, 'g');
  const std::string long_text(1u << 20, 't');
  std::string online = "m20000{";  // user -> logout time
  for (int i = 0; i < 20000; ++i) online += Text("user" + std::to_string(i)) + Int(1700000000 + i);
  online += "}";
  return {
      {"game names all one 16 KB text", false,
       Map(20000,
           [&](std::size_t i) { return Int(static_cast<int64_t>(i)) + (i == 0 ? Text(name) : Ref(1)); }),
       SizeIs<std::map<int64_t, std::string>>(20000)},
      {"a 1 MiB text and 1,000 references to it", false,
       List(1001, [&](std::size_t i) { return i == 0 ? Text(long_text) : Ref(1); }),
       SizeIs<std::vector<std::string>>(1001)},
      {"clubs all one map of 20,000 users", false,
       Map(2000, [&](std::size_t i) { return Int(static_cast<int64_t>(i)) + (i == 0 ? online : Ref(1)); }),
       SizeIs<std::map<int64_t, std::map<std::string, int64_t>>>(2000)},
      {"62 lists each twice the one before", false, DoublingLists(62),
       Into<hprose::Value>([](const hprose::Value&) { return true; })},
  };
}

}  // namespace korvane::gsdkclient::testing
