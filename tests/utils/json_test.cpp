/*
 * These tests cover two ways of reporting a JSON failure: JsonDecodeWithError returns a status,
 * while JsonDecode writes a line to standard error. Each is tried both returning a value and
 * filling a target of the caller's.
 */
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "utils/fd_capture.h"
#include "utils/utils.h"

namespace korvane::utils {
namespace {

TEST(JsonDecodeWithError, ValueOrDecoderError) {
  auto [value, status] = JsonDecodeWithError(R"({"a":[1,2.5,"x",true,null]})");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(value["a"][1], 2.5);
  EXPECT_EQ(value["a"][2], "x");

  // Empty text is an error like broken JSON, and the value that comes with an error is null.
  for (const char* bad : {"", "nope", "{\"a\":", "[1,]"}) {
    auto [failed, st] = JsonDecodeWithError(bad);
    EXPECT_FALSE(st.ok()) << bad;
    EXPECT_FALSE(st.message().empty());
    EXPECT_TRUE(failed.is_null());
  }
}

TEST(JsonDecodeWithError, FillsATarget) {
  std::vector<int> numbers;
  EXPECT_TRUE(JsonDecodeWithError("[1,2,3]", numbers).ok());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(JsonDecodeWithError(R"({"a":1})", numbers).ok()) << "wrong shape for the target";
  EXPECT_FALSE(JsonDecodeWithError("[1,", numbers).ok());
}

TEST(JsonDecode, ReportsFailureOnStandardError) {
  // Capturing starts before the successful decode, so a line wrongly written for it would be
  // counted too.
  testsupport::FdCapture err(STDERR_FILENO);
  EXPECT_EQ(JsonDecode(R"({"k":1})")["k"], 1);
  EXPECT_TRUE(JsonDecode("nope").is_null());
  std::vector<int> target;
  EXPECT_FALSE(JsonDecode("{", target));
  std::string text = err.Stop();

  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Json Decode\[(.*)\] Error:.+)");
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three decodes ran and two failed, so exactly two lines are expected, in call order.
  ASSERT_EQ(lines.size(), 2u) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_EQ(m[1], "nope");
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[1], "{");
}

}  // namespace
}  // namespace korvane::utils
