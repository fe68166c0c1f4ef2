#include "configs/reload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agollo/helpers.h"
#include "support/memory_limit.h"

namespace korvane::configs {
namespace {

TEST(MaskedChangeValue, MasksEverySecretAlsoInsideWholeDocuments) {
  const struct {
    const char* ns;
    const char* key;
    std::string value;
    std::string shown;  // the whole text shown, or "" to check only `kept` and the secret
    std::string kept;
  } cases[] = {
      {"application", "password", "s3cret", "******", ""},
      {"application", "Staff_Token_Key", "s3cret", "******", ""},
      {"mysql", "pwd", "s3cret", "******", ""},
      {"application", "password", "", "", ""},
      {"application", "brand", "velisk", "velisk", ""},
      {"application", "brand", "a: b: c", "a: b: c", ""},
      {"application", "mysql", "{addr: h, password: s3cret}", "", "addr: h"},
      {"settings.yaml", "content", "mysql:\n  addr: h\n  password: s3cret\nbrand: velisk\n", "",
       "brand: velisk"},
      {"settings.yaml", "content", "getui:\n  - appkey: s3cret\n    title: t\n", "", "title: t"},
      {"settings.yaml", "content", "wechat_pay: {APIKEY: s3cret, mchid: m}\n", "", "mchid: m"},
      {"settings.yaml", "content", "mysql: {password: ''}\n", "", "password: \"\""},
      {"settings.yaml", "content", "mysql: {password: s3cret\n", "******", ""},
      {"settings.json", "content", R"({"wechat_pay":{"apikey":"s3cret","mchid":"m"}})", "",
       R"({"wechat_pay":{"apikey":"******","mchid":"m"}})"},
      {"settings.json", "content", R"({"secret": "s3cret")", "******", ""},
      // Of equal keys the last value counts, in the place of the first.
      {"settings.json", "content", R"({"b":1,"a":{"password":"s3cret","n":1.50},"b":"中","password":""})",
       R"({"b":"中","a":{"password":"******","n":1.5},"password":""})", ""},
      // Beyond what the settings decoder accepts: masked whole, at once.
      {"settings.yaml", "content", "loop: &a [*a]\nsecret: s3cret\n", "******", ""},
      {"application", "mysql", "{password: s3cret, loop: &a [*a]}", "******", ""},
      {"settings.yaml", "content", agollo::testing::AliasesOfAliases(9) + "secret: s3cret\n", "******", ""},
      {"settings.json", "content",
       R"({"secret": "s3cret", "a": )" + std::string(100000, '[') + std::string(100000, ']') + "}", "******",
       ""},
  };
  for (const auto& tc : cases) {
    const std::string shown = MaskedChangeValue(tc.ns, tc.key, tc.value);
    const std::string label = std::string(tc.ns) + " " + tc.key + " " + tc.value.substr(0, 80);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << label << " -> " << shown;
    if (!tc.shown.empty() || tc.value.empty()) {
      EXPECT_EQ(shown, tc.shown) << label;
    }
    if (!tc.kept.empty()) {
      EXPECT_NE(shown.find(tc.kept), std::string::npos) << label << " -> " << shown;
    }
  }
}

// The change log reads a document only within the bounds the settings
// decoder holds a release to, checked on its text before it is parsed (4 MiB
// of one-character values take a gigabyte as parsed YAML), and in time
// linear in it (an ordered JSON document compares each key with all
// before). Each case runs in a child that may take 384 MiB more and that an
// alarm stops after half a minute.
TEST(MaskedChangeValue, ReadsADocumentOnlyWithinItsBoundsAndInLinearTime) {
  const std::size_t four_mib = 4u << 20;
  std::string flow = "secret: s3cret\nban_user_ids: [a";
  while (flow.size() < four_mib) flow += ",a";
  std::string list = R"({"secret":"s3cret","ban_user_ids":["a")";
  while (list.size() < four_mib) list += R"(,"a")";
  // Keys of one length that differ only after a long common start, as
  // many as the bound lets through: comparing each with all before it
  // takes minutes.
  std::string keys = R"({"secret":"s3cret")";
  for (int i = 0; i < 190000; ++i)
    keys += ",\"setting.of.the.service." + std::to_string(1000000 + i) + "\":0";
  const struct {
    const char* what;
    const char* ns;
    std::string value;
    const char* kept;  // nullptr: masked whole
  } cases[] = {
      {"a YAML flow list of 4 MiB", "settings.yaml", flow + "]\n", nullptr},
      {"a JSON list of 4 MiB", "settings.json", list + "]}", nullptr},
      {"190,000 JSON keys", "settings.json", keys + "}", R"("setting.of.the.service.1189999":0})"},
  };
  for (const auto& tc : cases) {
    const auto as_expected = [&tc] {
      const std::string shown = MaskedChangeValue(tc.ns, "content", tc.value);
      if (shown.find("s3cret") != std::string::npos) return false;
      return tc.kept == nullptr ? shown == "******" : shown.ends_with(tc.kept);
    };
    EXPECT_EXIT(
        {
          alarm(30);
          testsupport::LimitAddressSpaceGrowth(std::size_t{384} << 20);
          std::_Exit(as_expected() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << tc.what;
  }
}

TEST(ChangeTypeName, NamesTheThreeTypesAndAnyOther) {
  const std::pair<int, const char*> cases[] = {
      {0, "ADD"}, {1, "MODIFY"}, {2, "DELETE"}, {3, "UNKNOW"}, {-1, "UNKNOW"}};
  for (const auto& [type, name] : cases) EXPECT_EQ(ChangeTypeName(type), name) << type;
}

}  // namespace
}  // namespace korvane::configs
