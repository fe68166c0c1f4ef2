#include "configs/reload.h"

#include <gtest/gtest.h>

#include <string>

#include "agollo/helpers.h"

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

TEST(ChangeTypeName, NamesTheThreeTypesAndAnyOther) {
  const std::pair<int, const char*> cases[] = {
      {0, "ADD"}, {1, "MODIFY"}, {2, "DELETE"}, {3, "UNKNOW"}, {-1, "UNKNOW"}};
  for (const auto& [type, name] : cases) EXPECT_EQ(ChangeTypeName(type), name) << type;
}

}  // namespace
}  // namespace korvane::configs
