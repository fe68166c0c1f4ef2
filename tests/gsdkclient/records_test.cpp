// The game service's JSON records: how keys meet fields (exact first, then
// in any letter case), which of several equal keys counts, and what a value
// of the wrong kind or a text that is not JSON leaves behind.
#include "gsdkclient/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace korvane::gsdkclient {
namespace {

// One text decoded into a fresh User. The check also runs when decoding fails, because what a
// failed decode leaves in the record is part of the contract.
struct UserCase {
  const char* what;
  std::string json;
  std::function<void(const User&)> check;
  // Part of the decoder's error; empty when the text decodes whole.
  std::string error;
};

TEST(JsonRecords, KeysMeetFieldsAsTheServiceClientsRead) {
  const std::vector<UserCase> cases = {
      {"exact keys", R"({"id":5,"nick":"小明","mobilephone":"138"})",
       [](const User& u) {
         EXPECT_EQ(u.ID, 5u);
         EXPECT_EQ(u.NickName, "小明");
         EXPECT_EQ(u.MobilePhone, "138");
       },
       ""},
      {"keys in any letter case", R"({"ID":5,"MobilePhone":"138","logindata":{"SESSION":"s"}})",
       [](const User& u) {
         EXPECT_EQ(u.ID, 5u);
         EXPECT_EQ(u.MobilePhone, "138");
         // ASSERT leaves only this lambda, which is enough to protect the dereference below; the
         // loop over the cases goes on.
         ASSERT_TRUE(u.LoginData);
         EXPECT_EQ(u.LoginData->Session, "s");
       },
       ""},
      {"two spellings: the later one in the text counts", R"({"id":1,"ID":2})",
       [](const User& u) { EXPECT_EQ(u.ID, 2u); }, ""},
      {"two spellings the other way round", R"({"ID":2,"id":1})", [](const User& u) { EXPECT_EQ(u.ID, 1u); },
       ""},
      {"a key repeated keeps its first place with its last value", R"({"id":1,"ID":2,"id":3})",
       [](const User& u) { EXPECT_EQ(u.ID, 2u); }, ""},
      {"a repeated key whose last value is null leaves the field", R"({"id":1,"id":null})",
       [](const User& u) { EXPECT_EQ(u.ID, 0u); }, ""},
      {"null then a value", R"({"id":null,"id":4})", [](const User& u) { EXPECT_EQ(u.ID, 4u); }, ""},
      {"a wrong value repeated by a good one is forgotten", R"({"id":"x","id":5})",
       [](const User& u) { EXPECT_EQ(u.ID, 5u); }, ""},
      {"a record repeated: only the last counts",
       R"({"LoginData":{"session":"a","app":1},"LoginData":{"app":3}})",
       [](const User& u) {
         ASSERT_TRUE(u.LoginData);
         // Both records stand under the identical key, so the second replaces the first whole and
         // the session "a" goes with it.
         EXPECT_EQ(u.LoginData->Session, "");
         EXPECT_EQ(u.LoginData->AppID, 3u);
       },
       ""},
      {"a record under two spellings fills one record",
       R"({"LoginData":{"session":"a"},"logindata":{"app":3},"LOGINDATA":{"session":"b"}})",
       [](const User& u) {
         ASSERT_TRUE(u.LoginData);
         // Three spellings are three different keys, applied to one record in the order of the
         // text: session "a", then app 3, then session "b" over the "a". Nothing in the last one
         // touches the app, so 3 stays.
         EXPECT_EQ(u.LoginData->Session, "b");
         EXPECT_EQ(u.LoginData->AppID, 3u);
       },
       ""},
      {"unknown keys, however deep, are passed over",
       R"({"x":[[[[{"id":9}]]]],"y":{"id":8},"id":7,"z":[1,"a",true,null,1.5]})",
       [](const User& u) { EXPECT_EQ(u.ID, 7u); }, ""},
      {"escapes in texts", R"({"nick":"\u4e2d\"\\\n","username":"\ud83d\ude00"})",
       [](const User& u) {
         EXPECT_EQ(u.NickName, "中\"\\\n");
         EXPECT_EQ(u.UserName, "😀");
       },
       ""},
      {"whole numbers at the ends of their fields",
       R"({"id":18446744073709551615,"money":-9223372036854775808,"gender":-128})",
       [](const User& u) {
         // The largest unsigned and the smallest signed 64-bit numbers. A detour through a double
         // would lose the first, since a double cannot hold it exactly.
         EXPECT_EQ(u.ID, 18446744073709551615u);
         EXPECT_EQ(u.Money, INT64_MIN);
         EXPECT_EQ(u.Sex, -128);
       },
       ""},
      {"a wrong kind is skipped and the rest filled", R"({"id":"12345","mobilephone":"138","money":3})",
       [](const User& u) {
         // A text of digits is not turned into a number: the field keeps its 0, the fields after
         // it are still filled, and the call reports the error all the same.
         EXPECT_EQ(u.ID, 0u);
         EXPECT_EQ(u.MobilePhone, "138");
         EXPECT_EQ(u.Money, 3);
       },
       "json: cannot unmarshal string into field id of type uint"},
      {"the first wrong value in the text is the error", R"({"nick":1,"id":"x"})",
       [](const User& u) { EXPECT_EQ(u.NickName, ""); }, "into field nick of type string"},
      {"a negative number for an unsigned field", R"({"id":-1})", [](const User& u) { EXPECT_EQ(u.ID, 0u); },
       "cannot unmarshal number into field id of type uint"},
      {"a number beyond a small field", R"({"gender":300,"money":9223372036854775808})",
       [](const User& u) {
         // 300 is too large for this field, and the money value is one more than INT64_MAX.
         // Neither is cut down to fit; both fields stay 0, and the error names gender because it
         // comes first in the text.
         EXPECT_EQ(u.Sex, 0);
         EXPECT_EQ(u.Money, 0);
       },
       "into field gender of type int"},
      {"a fraction for a whole number", R"({"money":1.5})", [](const User& u) { EXPECT_EQ(u.Money, 0); },
       "cannot unmarshal number into field money of type int"},
      {"a list for a record", R"({"LoginData":[1],"id":2})",
       [](const User& u) {
         // A value that is no object creates no record at all, unlike the next case, where the
         // record exists and lacks only its wrong field.
         EXPECT_FALSE(u.LoginData);
         EXPECT_EQ(u.ID, 2u);
       },
       "cannot unmarshal array into field LoginData of type object"},
      {"a wrong kind inside a nested record", R"({"LoginData":{"app":"x","session":"s"}})",
       [](const User& u) {
         ASSERT_TRUE(u.LoginData);
         EXPECT_EQ(u.LoginData->Session, "s");
       },
       "cannot unmarshal string into field app of type uint"},
      {"null as the whole text", "null", [](const User& u) { EXPECT_EQ(u.ID, 0u); }, ""},
      {"a list as the whole text", R"([{"id":1}])", [](const User& u) { EXPECT_EQ(u.ID, 0u); },
       "json: cannot unmarshal array"},
      {"not JSON", "<html>not json", [](const User& u) { EXPECT_EQ(u.ID, 0u); },
       "json: syntax error at byte 1"},
      {"good fields and then the text breaks off", R"({"id":5,"mobilephone":"138","nick":)",
       [](const User& u) {
         // Broken syntax is stricter than a wrong kind: id and mobilephone stood complete before
         // the break, yet neither reaches the record.
         EXPECT_EQ(u.ID, 0u);
         EXPECT_EQ(u.MobilePhone, "");
       },
       "json: syntax error at byte"},
      {"something after the record", R"({"id":5} x)", [](const User& u) { EXPECT_EQ(u.ID, 0u); },
       "json: syntax error at byte 10"},
      {"a number beyond a double", R"({"id":5,"money":1e400})", [](const User& u) { EXPECT_EQ(u.ID, 0u); },
       "json: decoder error 406"},
  };
  for (const UserCase& c : cases) {
    // A new record for each case, so a 0 or an empty text in a check means that the decoder left
    // the field alone.
    User user;
    Status st = JsonDecodeWithError(c.json, user);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.message();
    } else {
      EXPECT_FALSE(st.ok()) << c.what;
      // Only a part of the message is compared. Syntax errors count bytes from 1: in {"id":5} x
      // the brace closes at byte 8 and the x is byte 10.
      EXPECT_NE(st.message().find(c.error), std::string::npos) << c.what << ": " << st.message();
    }
    c.check(user);
    // Failures inside a check do not say which case they belong to, so the name is added here.
    // HasFailure covers the whole test, so once one case has failed the later ones are named too;
    // the first name is the one to look at.
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "in case: " << c.what;
  }
}

TEST(JsonRecords, NestedRecordsOfTheOtherAnswers) {
  IPInfo info;
  EXPECT_TRUE(
      JsonDecodeWithError(R"({"code":0,"info":{"city_name":"x","idc":"a"},"info":{"idc":"y"}})", info).ok());
  // The same rule one level down: the identical key "info" comes twice, so the city name of the
  // first is gone. With "info" and "INFO" further on, both parts end up in one record.
  EXPECT_EQ(info.Info.CityName, "") << "the last record under one key replaces the first";
  EXPECT_EQ(info.Info.IDC, "y");
  info = IPInfo{};
  EXPECT_TRUE(JsonDecodeWithError(R"({"info":{"city_name":"x"},"INFO":{"idc":"y"}})", info).ok());
  EXPECT_EQ(info.Info.CityName, "x");
  EXPECT_EQ(info.Info.IDC, "y");

  RealauthResult auth;
  // A start value that the text does not contain, so the 1 expected below can only have come from
  // decoding.
  auth.Status = -1;
  EXPECT_TRUE(
      JsonDecodeWithError(R"({"status":1,"verify":true,"viadb":false,"birthday":"2000"})", auth).ok());
  EXPECT_EQ(auth.Status, 1);
  EXPECT_TRUE(auth.Verify);
  EXPECT_EQ(auth.Birthday, "2000");
  auth = RealauthResult{};
  Status st = JsonDecodeWithError(R"({"verify":1})", auth);
  // The number 1 does not pass for true.
  EXPECT_NE(st.message().find("cannot unmarshal number into field verify of type bool"), std::string::npos)
      << st.message();
}

// Records of many keys, and of deep lists, decode in time linear in their
// size: a decoder comparing each key with those before it takes minutes
// over 600,000 keys and is stopped by the alarm.
TEST(JsonRecords, ManyKeysDecodeInLinearTime) {
  std::string json = "{";
  // None of these keys names a field, and id comes after all of them, so every key has to be read
  // first. Comparing each with those before it would take some 180 billion comparisons.
  for (int i = 0; i < 600000; ++i) json += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  json += "\"id\":42}";
  // A million lists inside one another under an unknown key. A reader that calls itself for each
  // level risks running out of stack here, so passing over values must not depend on their depth.
  const std::string deep = "{\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') + ",\"id\":43}";
  // The decoding runs in a child process, so that an alarm or a stack overflow ends the child and
  // shows up as a failed expectation instead of stopping the whole test run. The 30 seconds cover
  // both texts together.
  EXPECT_EXIT(
      {
        alarm(30);
        User user;
        User deep_user;
        const bool ok = JsonDecodeWithError(json, user).ok() && user.ID == 42 &&
                        JsonDecodeWithError(deep, deep_user).ok() && deep_user.ID == 43;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::gsdkclient
