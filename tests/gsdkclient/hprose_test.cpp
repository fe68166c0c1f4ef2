// The Hprose codec against bytes written by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gsdkclient/hprose/codec.h"
#include "gsdkclient/hprose/convert.h"
#include "hostile_replies.h"
#include "memory_allowance.h"
#include "reply_shapes.h"

namespace korvane::gsdkclient::hprose {
namespace {

struct Golden {
  const char* what;
  Value value;
  std::string bytes;
};

Object Point(int x, int y) { return Object{"Point", {{"x", x}, {"y", y}}}; }

TEST(HproseWriter, WritesEachTypeAsTheFormatSpells) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Golden> cases = {
      {"null", Value(), "n"},
      {"true", true, "t"},
      {"false", false, "f"},
      {"digit 0", 0, "0"},
      {"digit 9", 9, "9"},
      {"int 10", 10, "i10;"},
      {"int -1", -1, "i-1;"},
      {"int32 max", 2147483647, "i2147483647;"},
      {"above int32", 2147483648LL, "l2147483648;"},
      {"below int32", -2147483649LL, "l-2147483649;"},
      {"uint64 max", 18446744073709551615ULL, "l18446744073709551615;"},
      {"double", 3.25, "d3.25;"},
      {"negative double", -0.5, "d-0.5;"},
      {"NaN", std::nan(""), "N"},
      {"+inf", inf, "I+"},
      {"-inf", -inf, "I-"},
      {"empty string", "", "e"},
      {"one ASCII unit", "A", "uA"},
      {"one CJK unit", "中", "u中"},
      {"ASCII", "hello", "s5\"hello\""},
      {"emoji counts two units", "😀", "s2\"😀\""},
      {"mixed units", "中文😀ab", "s6\"中文😀ab\""},
      {"bytes", Bytes{std::string("\x01\x00\"", 3)}, std::string("b3\"\x01\x00\"\"", 7)},
      {"empty bytes", Bytes{}, "e"},
      {"empty list", List{}, "a{}"},
      {"list", List{1, "ab", Value()}, "a3{1s2\"ab\"n}"},
      {"empty map", Map{}, "m{}"},
      {"map by key order", std::map<std::string, int>{{"b", 2}, {"a", 12}}, "m2{uai12;ub2}"},
      {"nested", List{List{}, Map{{1, List{true}}}}, "a2{a{}m1{1a1{t}}}"},
      {"objects share one class", List{Point(1, 2), Point(3, 4)}, "a2{c5\"Point\"2{uxuy}o0{12}o0{34}}"},
      {"date and time", DateTime{2024, 1, 15, 10, 20, 30, 0, true}, "D20240115T102030Z"},
      {"local time with fraction", DateTime{2024, 1, 15, 10, 20, 30, 123000000, false},
       "D20240115T102030.123000000;"},
  };
  for (const Golden& c : cases) EXPECT_EQ(Encode(c.value), c.bytes) << c.what;
}

TEST(HproseWriter, EncodesCallsWithAndWithoutArguments) {
  EXPECT_EQ(EncodeCall("UserInfo", {12345}), "Cs8\"UserInfo\"a1{i12345;}z");
  EXPECT_EQ(EncodeCall("SystemUserCount", {}), "Cs15\"SystemUserCount\"z");
  EXPECT_EQ(EncodeCall("Kick", {7, true, false}), "Cs4\"Kick\"a3{7tf}z");
}

TEST(HproseReader, ReadsEachTypeAndResolvesReferences) {
  const std::vector<Golden> cases = {
      {"null", Value(), "n"},
      {"empty", "", "e"},
      {"true", true, "t"},
      {"digit", 5, "5"},
      {"int", -42, "i-42;"},
      {"long", 9223372036854775807LL, "l9223372036854775807;"},
      {"long above int64", 18446744073709551615ULL, "l18446744073709551615;"},
      {"double", -1.25, "d-1.25;"},
      {"char", "中", "u中"},
      {"emoji", "😀", "s2\"😀\""},
      {"mixed", "中文😀ab", "s6\"中文😀ab\""},
      {"bytes with zero", Bytes{std::string("a\0b", 3)}, std::string("b3\"a\0b\"", 7)},
      {"guid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "g{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"},
      // The list is reference 0, the string reference 1.
      {"string references", List{"abc", "abc", "abc"}, "a3{s3\"abc\"r1;r1;}"},
      // Map keys repeated in later maps arrive as references.
      {"repeated map keys", List{Map{{"name", "Tom"}}, Map{{"name", "Ann"}}},
       "a2{m1{s4\"name\"s3\"Tom\"}m1{r2;s3\"Ann\"}}"},
      {"reference to a map", List{Map{{1, "x"}}, Map{{1, "x"}}}, "a2{m1{1ux}r1;}"},
      // Field names are references 1 to 3, the object 4.
      {"object with a class",
       Map{{1, Object{"DataValue", {{"before", 100}, {"value", 5}, {"after", 105}}}},
           {2, Object{"DataValue", {{"before", 1}, {"value", 2}, {"after", 3}}}}},
       "m2{1c9\"DataValue\"3{s6\"before\"s5\"value\"s5\"after\"}o0{i100;5i105;}2o0{123}}"},
      {"field name by reference", List{"x", Object{"P", {{"x", 1}}}}, "a2{s1\"x\"c1\"P\"1{r1;}o0{1}}"},
      {"local date", DateTime{2024, 1, 15, 0, 0, 0, 0, false}, "D20240115;"},
      {"utc date time millis", DateTime{2024, 1, 15, 10, 20, 30, 123000000, true}, "D20240115T102030.123Z"},
      {"time micros", DateTime{1970, 1, 1, 23, 59, 58, 123456000, false}, "T235958.123456;"},
      {"date reference",
       List{DateTime{2024, 2, 29, 0, 0, 0, 0, true}, DateTime{2024, 2, 29, 0, 0, 0, 0, true}},
       "a2{D20240229Zr1;}"},
  };
  for (const Golden& c : cases) {
    auto [value, st] = Decode(c.bytes);
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.message();
    EXPECT_EQ(value, c.value) << c.what;
  }
  auto [nan, st] = Decode("N");
  EXPECT_TRUE(st.ok() && std::isnan(nan.Double()));
  EXPECT_EQ(Decode("I-").value, Value(-std::numeric_limits<double>::infinity()));
}

TEST(HproseReader, FailsCleanlyOnMalformedInput) {
  std::string deep_ok, deep_bad;
  for (int i = 0; i < kMaxDepth; ++i) deep_ok += "a1{";
  deep_ok += "n" + std::string(kMaxDepth, '}');
  deep_bad = "a1{" + deep_ok + "}";
  EXPECT_TRUE(Decode(deep_ok).ok());

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty input", ""},
      {"unknown tag", "x"},
      {"truncated string", "s5\"abc"},
      {"string missing its quote", "s2\"abc\""},
      {"count larger than the data left", "a99{1}"},
      {"map count larger than the data left", "m5{1u2}"},
      {"huge count", "a18446744073709551615{"},
      {"integer without terminator", "i12"},
      {"integer out of range", "l99999999999999999999;"},
      {"integer garbage", "i1x;"},
      {"bytes longer than data", "b10\"ab\""},
      {"nesting deeper than the limit", deep_bad},
      {"reference to nothing", "r0;"},
      {"reference past the table", "a1{r5;}"},
      {"reference to the list being read", "a1{r0;}"},
      {"object of an undefined class", "o0{}"},
      {"bad UTF-8 lead byte", "s1\"\xff\""},
      {"bad UTF-8 continuation", "s1\"\xe4\x41\x41\""},
      {"string ending inside a surrogate pair", "s1\"😀\""},
      {"char of two units", "u😀"},
      {"truncated date", "D2024011"},
      {"date with a bad end", "D20240115X"},
      {"bad guid", "g{123}"},
      {"trailing bytes", "nn"},
      {"class without its object", "c1\"P\"1{ux}"},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(Decode(bytes).ok()) << what;
}

// A reply takes memory as its elements are read, never as its counts
// declare: each hostile reply of 256 KB fails within 32 MB (declared, its
// counts would take gigabytes), while an honest one decodes there.
TEST(HproseReader, HostileRepliesFailWithinASmallMultipleOfTheirSize) {
  constexpr std::size_t kAllowance = 32u << 20;
  for (const testing::HostileReply& reply : testing::HostileReplies(256u << 10)) {
    testing::ExpectWithinMemory(
        kAllowance, [&] { return !DecodeReply(reply.bytes).ok(); }, reply.what);
  }
  const std::string honest = testing::FlatListOfDigits(64u << 10);
  testing::ExpectWithinMemory(
      kAllowance, [&] { return DecodeReply(honest).value.Items().size() == (64u << 10) - 16; }, "honest");
}

// The same shape at the size where it hurts most: nesting a quarter of a
// million lists deep through references (dropping such a value wears
// through any stack) fails within an allowance far below what it would take.
TEST(HproseReader, DeepReferencesFailWithinAFixedAllowance) {
  const std::string reply = testing::ListsReferringToTheOneBefore(1u << 20);
  testing::ExpectWithinMemory(
      256u << 20, [&] { return !DecodeReply(reply).ok(); }, "references nesting lists ever deeper");
  // Through a reference a value nests as deep as the bound, and no deeper.
  std::string deepest;  // one level short of the bound, inside the outer list
  for (int i = 1; i < kMaxDepth; ++i) deepest += "a1{";
  deepest += "n" + std::string(kMaxDepth - 1, '}');
  EXPECT_TRUE(DecodeReply("Ra2{" + deepest + "r1;}z").ok());
  EXPECT_FALSE(DecodeReply("Ra2{" + deepest + "a1{r1;}}z").ok());
}

// Decoding a reply and converting its result as the client does takes at
// most kBytesPerReplyByte per reply byte, whatever the reply holds.
std::size_t Budget(const std::string& reply) {
  return std::max(kMinReplyBudget, reply.size() * kBytesPerReplyByte) + (16u << 20);
}

// Every honest shape decodes and converts, up to some 12 MB and past 2^20
// items, within that budget.
TEST(HproseShapes, HonestRepliesDecodeAndConvertWithinTheirBudget) {
  for (const testing::ReplyShape& shape : testing::HonestShapes()) {
    testing::ExpectWithinMemory(
        Budget(shape.bytes),
        [&] {
          auto [value, st] = DecodeReply(shape.bytes);
          return st.ok() && shape.convert(value);
        },
        shape.what);
  }
}

// A reply whose references would make its conversion copy the same text,
// map or list again and again is refused by the reader, within the budget
// of its size: what it stands for would take gigabytes (the doubling lists,
// 2^62 values).
TEST(HproseShapes, RepliesThatMultiplyThroughReferencesAreRefused) {
  for (const testing::ReplyShape& shape : testing::MultiplyingShapes()) {
    testing::ExpectWithinMemory(
        Budget(shape.bytes),
        [&] {
          auto [value, st] = DecodeReply(shape.bytes);
          return !st.ok() && st.message().find("larger than the reply allows") != std::string::npos;
        },
        shape.what);
  }
}

TEST(HproseReply, ReadsResultsAndServiceErrors) {
  EXPECT_EQ(DecodeReply("Rs2\"ok\"z").value, Value("ok"));
  EXPECT_EQ(DecodeReply("R1Aa1{2}z").value, Value(1));
  EXPECT_EQ(DecodeReply(std::string("Ra2{s2\"ok\"m{}}z")).value, Value(List{"ok", Map{}}));

  auto [none, stopped] = DecodeReply("Es15\"service stopped\"z");
  EXPECT_EQ(stopped.message(), "service stopped");

  for (const char* bad : {"", "R", "R1", "R1zz", "Q1z", "E1z", "Rs2\"ok\"", "hello"}) {
    EXPECT_FALSE(DecodeReply(bad).ok()) << bad;
  }
}

TEST(HproseConvert, ConvertsResultsAndRefusesWrongKinds) {
  std::map<int64_t, std::string> names;
  ASSERT_TRUE(From(Value(Map{{1, "a"}, {"2", "b"}}), names).ok());
  EXPECT_EQ(names, (std::map<int64_t, std::string>{{1, "a"}, {2, "b"}}));

  std::vector<int> none{1};
  EXPECT_TRUE(From(Value(), none).ok());
  EXPECT_TRUE(none.empty());
  std::vector<int8_t> bytes;
  EXPECT_FALSE(From(Value(List{1, 300}), bytes).ok());
  uint64_t id = 0;
  EXPECT_FALSE(From(Value(-1), id).ok());
  std::string text;
  EXPECT_FALSE(From(Value(List{}), text).ok());
  EXPECT_TRUE(From(Value(18446744073709551615ULL), id).ok());
  EXPECT_EQ(id, 18446744073709551615ULL);
}

}  // namespace
}  // namespace korvane::gsdkclient::hprose
