/*
 * Decoding is checked along two paths: plain YAML text goes through DecodeSettings, and namespaces
 * of the configuration centre are merged into a document that goes through DecodeCentreSettings,
 * which has other rules for key case and types. Short inputs that must succeed run through
 * Decoded, while failing ones call the decoder directly so that the kept fields can be examined.
 * One sample file feeds several decoding tests and the masking test, so an edit to it can touch
 * them all. The last tests write real files and capture standard output, because LoadSettingsFile
 * returns only the record and prints its decode error.
 */
#include "configs/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "agollo/document.h"
#include "configs/configs.h"

namespace korvane::configs {
namespace {

// The path starts at the source directory, so the test can run from any working directory. A
// sample that can't be opened gives empty text, which still decodes without an error; the field
// comparisons then fail instead.
std::string ReadSample() {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/configs/full_settings.yaml");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status is checked with EXPECT because gtest's ASSERT macros need a function that returns
// void. After a failure the caller therefore goes on with whatever was filled, and the YAML text
// in the message tells which input was at fault.
Config Decoded(const std::string& yaml) {
  Config conf;
  EXPECT_TRUE(DecodeSettings(yaml, conf).ok()) << yaml;
  return conf;
}

// The expected values repeat the literals of full_settings.yaml, so a change to the sample needs
// the same change here. A key bound to the wrong field or section shows up as one failed line,
// since the checks don't stop at the first mismatch.
TEST(DecodeSettings, FullSampleFillsEverySection) {
  const Config c = Decoded(ReadSample());
  EXPECT_EQ(c.Logs.AccessKeyId, "LTAI-logs-id");
  EXPECT_EQ(c.H5CqAppId, "cq1234567890");
  // The two recipient lists and the two download prefixes each keep their
  // own key.
  EXPECT_EQ(c.MailTo.at("FriendsClubStatistics"), (TextList{"ops@example.com", "boss@example.com"}));
  EXPECT_EQ(c.MailTo.at("PayMoney"), (TextList{"boss@example.com"}));
  // A name that stands in one list must be absent from the other; this would catch both fields
  // reading the same key or the lists being merged.
  EXPECT_EQ(c.MailTo.count("ClubStatementAll"), 0u);
  EXPECT_EQ(c.ReportMail.at("ClubStatementAll"), (TextList{"ops@example.com", "boss@example.com"}));
  EXPECT_EQ(c.ReportMail.at("H5LoginReport"), (TextList{"ops@example.com"}));
  EXPECT_EQ(c.ReportMail.count("PayMoney"), 0u);
  EXPECT_EQ(c.DownloadPrefix, "https://dl.example.com/release/");
  EXPECT_EQ(c.DownloadBase, "https://dl.example.com");
  EXPECT_EQ(c.Logs.AccessKey, "logs-access-secret");
  EXPECT_EQ(c.LogsTest.Project, "vqtest");
  EXPECT_EQ(c.Dingtalk.Agentid, "1001");
  EXPECT_EQ(c.Dingtalk.Touser, "alice|bob");
  EXPECT_EQ(c.Mysql.Addr, "127.0.0.1:3306");
  EXPECT_EQ(c.Mysql.Username, "agent_user");
  EXPECT_EQ(c.Mysql.MaxOpen, 20);
  EXPECT_EQ(c.Mysql.MaxIdle, 5);
  EXPECT_EQ(c.Ext.Database, "ext");
  EXPECT_EQ(c.Log.Dir, "/var/log/korvane");
  EXPECT_EQ(c.Log.Level, 3);
  EXPECT_TRUE(c.Log.SaveFile);
  EXPECT_EQ(c.Game.MatchTv, "matchtv-text");
  EXPECT_EQ(c.Brand, "velisk");
  EXPECT_EQ(c.OssApi, "http://127.0.0.1:1/oss");
  EXPECT_EQ(c.Redis.Pwd, "redis-pwd-secret");
  EXPECT_EQ(c.Redis.Port, 6379);
  EXPECT_EQ(c.Redis.Db, 4);
  EXPECT_EQ(c.SmallGameId, "77");
  EXPECT_EQ(c.Mongo.Addrs, (TextList{"10.0.0.5:27017", "10.0.0.6:27017"}));
  EXPECT_EQ(c.Readonly.Username, "ro_user");
  EXPECT_EQ(c.Clickhouse.ReadTimeout, 10);
  EXPECT_EQ(c.Clickhouse.WriteTimeout, 20);
  EXPECT_EQ(c.Clickhouse.AltHosts, "10.0.0.7:9000");
  EXPECT_EQ(c.ServeTimeout.LoadGameRoom, 15);
  EXPECT_EQ(c.Debug, 1);
  EXPECT_EQ(c.GeTui.Content, (TextList{"first", "second"}));
  EXPECT_EQ(c.GeTui.GameCoolingTime, 16);
  EXPECT_EQ(c.Main.Username, "main_user");
  EXPECT_EQ(c.Fenrod.Addr, "10.0.0.9:3306");
  EXPECT_EQ(c.GameInterFace, "http://game.example.com/iface");
  EXPECT_EQ(c.Port, "127.0.0.1:8080");
  EXPECT_EQ(c.ZhanJi.MaxOpen, 7);
  EXPECT_EQ(c.DomainPage, "https://shop.example.com");
  EXPECT_EQ(c.WechatLogin.WebOauthRedirectUrl, "https://shop.example.com/oauth");
  EXPECT_EQ(c.WechatPay.Mchid, "1600000001");
  EXPECT_EQ(c.BarndName, "Velisk Games");
  EXPECT_EQ(c.ClubApiKey, "club-api-key-secret");
  EXPECT_EQ(c.Introduce, "introduction text");
  EXPECT_EQ(c.ThreeInterface.AmapKey, "amap-key-secret");
  EXPECT_EQ(c.Tip, "a tip for the combos");
  EXPECT_EQ(c.Alioss.AccessKeyID, "oss-key-id");
  EXPECT_EQ(c.Alioss.Endpoint, "oss-cn-hangzhou.aliyuncs.com");
  EXPECT_EQ(c.WechatWebZabe2.Apikey, "zabe2-apikey-secret");
  EXPECT_EQ(c.WechatWeb3.AppID, "web3-app");
  EXPECT_EQ(c.WechatWeb2.Mchid, "1600000004");
  EXPECT_EQ(c.WechatH52.Callback, "https://api.example.com/h52");
  EXPECT_EQ(c.WechatPayH5.Callback, "https://api.example.com/h5");
  EXPECT_EQ(c.OpenDistribute, 1);
  EXPECT_EQ(c.BanUserIds, (TextList{"12", "34"}));
  // Whole maps and lists are compared where possible, so an extra entry fails as well as a missing
  // one.
  EXPECT_EQ(c.ThreeTag, (TextMap{{"a", "tag A"}, {"b", "tag B"}}));
  EXPECT_EQ(c.Export, 1);
  EXPECT_EQ(c.MenuPrivilege.at("agent"), "Agents");
  EXPECT_EQ(c.WechatPayBak.AppID, "bak-app");
  EXPECT_EQ(c.WechatPayH5Bak.Callback, "https://api.example.com/h5bak");
  // The field is spelled Nocorn, but the key it reads is nocron. It holds text, hence the
  // comparison with "0" and not with a number.
  EXPECT_EQ(c.Nocorn, "0");
  EXPECT_EQ(c.CardRestrict, 5000);
  EXPECT_EQ(c.PayRoundOpen, 1);
  EXPECT_EQ(c.PayRound.at("wechat_web3"), "5-9");
  EXPECT_EQ(c.PayRoundH5Open, 1);
  EXPECT_EQ(c.PayRoundH5.at("wechat_pay_h5"), "0-9");
  EXPECT_EQ(c.ClickhouseLog.Database, "applog");
  EXPECT_EQ(c.ClickhouseLog.ReadTimeout, 0);
  EXPECT_EQ(c.StaffTokenKey, "staff-token-key-secret");
  EXPECT_EQ(c.ShopTokenKey, "shop-token-key-secret");
  EXPECT_EQ(c.PasswordSalt, "password-salt-secret");
  EXPECT_EQ(c.Mail.Port, 465);
  EXPECT_EQ(c.Mail.AttachPassword, "mail-attach-password-secret");
  EXPECT_EQ(c.AmapApi, "http://127.0.0.1:1/amap");
  EXPECT_EQ(c.DissolveSign, "dissolve-sign-secret");
  EXPECT_EQ(c.WechatApi, "http://127.0.0.1:1/wechat");
  EXPECT_EQ(c.WechatOpen, "http://127.0.0.1:1/open");
  EXPECT_EQ(c.MobileSiteVelisk, "http://127.0.0.1:1/velisk");
  EXPECT_EQ(c.MobileSiteMorlen, "http://127.0.0.1:1/morlen");
  EXPECT_EQ(c.LinkSignKey, "link-sign-key-secret");
  EXPECT_EQ(c.FenrodDbNames, (TextList{"s1", "s2"}));
  EXPECT_EQ(c.FenrodSignKey, "fenrod-sign-key-secret");
}

// GsdkClient and GSdk are both filled from the single gsdk section, each taking the keys it knows.
// The port belongs to both, so 7001 has to arrive twice.
TEST(DecodeSettings, OneGsdkSectionFillsBothRecords) {
  const Config c = Decoded(ReadSample());
  EXPECT_EQ(c.GsdkClient.IP, "10.1.1.1");
  EXPECT_EQ(c.GsdkClient.Port, 7001);
  EXPECT_EQ(c.GsdkClient.AppID, "gsdk-app-id");
  EXPECT_EQ(c.GsdkClient.AuthKey, "gsdk-auth-key-secret");
  EXPECT_EQ(c.GSdk.App, "gsdk-app");
  EXPECT_EQ(c.GSdk.Key, "gsdk-key-secret");
  EXPECT_EQ(c.GSdk.Addr, "game.example.com");
  EXPECT_EQ(c.GSdk.Port, 7001);
  // 134217728 is 128 << 20, half of the default checked below, so the two checks can tell a value
  // that was read from one that was merely left in place.
  EXPECT_EQ(c.GSdk.MaxReplyMemory, 134217728);
  // The section is present here but lacks the key. The default must survive that, so decoding a
  // section may not reset the fields it finds no key for.
  EXPECT_EQ(Decoded("gsdk: {addr: h}\n").GSdk.MaxReplyMemory, 256 << 20) << "the default";
}

// YAML keys are turned into integers along with their values. An entry whose key isn't a number is
// covered by the combo case of TypeErrorLeavesOnlyThatFieldEmpty.
TEST(DecodeSettings, IntegerKeyedMaps) {
  const Config c = Decoded(ReadSample());
  EXPECT_EQ(c.Combo, (IntMap{{100, 1000}, {300, 2800}}));
  EXPECT_EQ(c.Diamonds, (IntMap{{50, 500}}));
  EXPECT_EQ(c.Award2, (IntMap{{10000, 500}, {50000, 3000}}));
  EXPECT_EQ(c.Award3, (IntMap{{100000, 8000}}));
}

// A name without a value, such as "empty:", stays in the map with an empty list; it is neither
// dropped nor reported as an error.
TEST(DecodeSettings, ListsUnderNames) {
  Config c;
  Status st =
      DecodeSettings("mail_to: {region_roomcard: [a@x.cn, b@x.cn], PayMoney: [c@x.cn], empty: }\n", c);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(c.MailTo,
            (ListMap{{"region_roomcard", {"a@x.cn", "b@x.cn"}}, {"PayMoney", {"c@x.cn"}}, {"empty", {}}}));
  Config bad;
  // A nested map is not a list of texts, so the decode has to report it.
  EXPECT_FALSE(DecodeSettings("mail_to: {a: {b: c}}\n", bad).ok());
}

// In a settings file a key in another case counts as an unknown key: it is skipped without an
// error, which Decoded confirms, and the field stays empty. The centre decoder differs, as it
// accepts BRAND for brand.
TEST(DecodeSettings, KeysMatchWithTheirExactCase) {
  const Config c = Decoded(
      "tip: lower\nTIP: upper\nthree_interface: {amapkey: k}\n"
      "alioss: {accessKeyID: id, endpoint: e}\nlogs: {accesskeyid: id}\nBrand: velisk\n");
  EXPECT_EQ(c.Tip, "");
  EXPECT_EQ(c.ThreeInterface.AmapKey, "");
  EXPECT_EQ(c.Alioss.AccessKeyID, "");
  EXPECT_EQ(c.Alioss.Endpoint, "");
  EXPECT_EQ(c.Logs.AccessKeyId, "");
  EXPECT_EQ(c.Brand, "");
}

// Unknown keys are ignored and a key with a null value, like "nocron:", acts as if it were absent.
// The addresses of outside services are the exception to empty values: they fall back to the
// public hosts.
TEST(DecodeSettings, AbsentKeysLeaveEmptyValuesAndOutsideAddressesDefault) {
  const Config c = Decoded("unknown_key: 1\nnocron:\n");
  EXPECT_EQ(c.Port, "");
  EXPECT_EQ(c.Nocorn, "");
  EXPECT_EQ(c.Debug, 0);
  EXPECT_TRUE(c.Combo.empty());
  EXPECT_EQ(c.AmapApi, "https://restapi.amap.com");
  EXPECT_EQ(c.WechatApi, "https://api.weixin.qq.com");
  EXPECT_EQ(c.WechatOpen, "https://open.weixin.qq.com");
  // An empty document is valid and gives an empty record, unlike a document that holds only a
  // text, which SyntaxErrorFillsNothing expects to fail.
  EXPECT_TRUE(Decoded("").Brand.empty());
}

// An empty map alone can't show whether the key was given, so the field carries a present flag. A
// null value counts as absent, while an explicit {} counts as present with no entries; code that
// treats these alike would break the distinction.
TEST(DecodeSettings, MenuCatalogueTellsAnAbsentKeyFromAnEmptyMap) {
  EXPECT_FALSE(Decoded("brand: x\n").MenuPrivilege.present);
  EXPECT_FALSE(Decoded("menu_privilege:\n").MenuPrivilege.present);
  const Config empty = Decoded("menu_privilege: {}\n");
  EXPECT_TRUE(empty.MenuPrivilege.present);
  EXPECT_TRUE(empty.MenuPrivilege.empty());
  EXPECT_TRUE(Decoded(ReadSample()).MenuPrivilege.present);
}

// Unquoted scalars go into text fields as they are spelled: 1.5 stays "1.5" and false stays
// "false". The centre decoder refuses a number for a text field, so the two must not share this
// conversion.
TEST(DecodeSettings, NumbersAndBooleansAreAcceptedAsText) {
  const Config c = Decoded("brand: 123\nport: 8080\nnocron: false\ndomain_web: 1.5\n");
  EXPECT_EQ(c.Brand, "123");
  EXPECT_EQ(c.Port, "8080");
  EXPECT_EQ(c.Nocorn, "false");
  EXPECT_EQ(c.DomainWeb, "1.5");
}

// Each case holds one value of the wrong type next to good ones: the bad
// field stays empty, the others still decode, and decoding reports an error.
TEST(DecodeSettings, TypeErrorLeavesOnlyThatFieldEmpty) {
  struct Case {
    const char* yaml;
    // Returns true when the field with the wrong value still has its empty value; it may also
    // check a good neighbour inside the same section, as the log case does with Dir.
    std::function<bool(const Config&)> bad_field_empty;
  };
  // Integers are strict here: the quoted "1" is text and is refused, and 1.5 is refused rather
  // than cut to 1. A text where a section is expected, as in "mysql: just-text", leaves that
  // section's fields empty.
  const Case cases[] = {
      {"debug: abc\n", [](const Config& c) { return c.Debug == 0; }},
      {"debug: \"1\"\n", [](const Config& c) { return c.Debug == 0; }},
      {"export: 1.5\n", [](const Config& c) { return c.Export == 0; }},
      {"log: {level: x, dir: /tmp/d}\n",
       [](const Config& c) { return c.Log.Level == 0 && c.Log.Dir == "/tmp/d"; }},
      {"log: {savefile: maybe}\n", [](const Config& c) { return !c.Log.SaveFile; }},
      {"mysql: just-text\n", [](const Config& c) { return c.Mysql.Addr.empty(); }},
      {"port: {a: 1}\n", [](const Config& c) { return c.Port.empty(); }},
      {"ban_user_ids: 12\n", [](const Config& c) { return c.BanUserIds.empty(); }},
      {"combo: {x: 1, 10: 100}\n",
       [](const Config& c) {
         // The loss is limited to one entry inside a map: the key x is no integer and is skipped,
         // while 10: 100 next to it is kept.
         return c.Combo == IntMap{{10, 100}};
       }},
      {"award2: {5: y}\n", [](const Config& c) { return c.Award2.empty(); }},
      {"three_tag: [a, b]\n", [](const Config& c) { return c.ThreeTag.empty(); }},
  };
  for (const auto& tc : cases) {
    Config c;
    // The bad value stands between two good ones. A decoder that stopped at the first error would
    // lose the Redis port, and one that cleared the record on failure would lose the brand.
    const std::string yaml = std::string("brand: velisk\n") + tc.yaml + "redis: {port: 6379}\n";
    EXPECT_FALSE(DecodeSettings(yaml, c).ok()) << tc.yaml;
    EXPECT_TRUE(tc.bad_field_empty(c)) << tc.yaml;
    EXPECT_EQ(c.Brand, "velisk") << tc.yaml;
    EXPECT_EQ(c.Redis.Port, 6379) << tc.yaml;
  }
}

// Text that doesn't parse is treated differently from a value of the wrong type: even the good
// brand line ahead of the broken one must not reach the record.
TEST(DecodeSettings, SyntaxErrorFillsNothing) {
  Config c;
  EXPECT_FALSE(DecodeSettings("brand: velisk\n  port: [\n", c).ok());
  EXPECT_EQ(c.Brand, "");
  // A lone text is well-formed YAML, but the top level has to be a map of keys.
  EXPECT_FALSE(DecodeSettings("just a text", c).ok());
}

// The centre's namespaces as the centre client merges them: properties
// namespaces give texts, ".yaml" and ".json" namespaces their parsed content.
Result<Config> DecodedFromCentre(const std::map<std::string, agollo::Values>& namespaces,
                                 bool one_namespace) {
  agollo::NamespaceCache caches;
  for (const auto& [name, values] : namespaces) {
    // The values are put into the caches directly, so the merge and the decode run without a
    // connection to a centre.
    auto cache = caches.MustGetCache(name);
    for (const auto& [key, value] : values) cache->Set(key, value);
  }
  // With one_namespace set, the keys of the namespace stand at the top level of the document, so
  // brand from "application" fills Brand. Without it each namespace becomes a section under its
  // own name: addr in "mysql" is then read as mysql.addr.
  auto [document, built] = agollo::BuildDocument(caches, one_namespace);
  // A failed merge comes back through the same status as a failed decode, so a caller tells them
  // apart only by the message.
  if (!built.ok()) return Result<Config>::Fail(built.message());
  Config conf;
  Status st = DecodeCentreSettings(document, "yaml", conf);
  // The record is returned beside the status even when decoding failed.
  return {conf, st};
}

// The centre's rules are looser than the file's in some places and stricter in others. Keys match
// in any case and 1.9 is cut to 1, yet 1e30 fails because it doesn't fit an integer. A bare 12 is
// refused for a text, and properties values, being texts, are refused for numbers. Where several
// spellings of a key are present the exact one wins, even when it is neither first nor last: of
// Brand, brand and BRAND the value of brand is taken.
TEST(DecodeCentreSettings, MatchesKeysLikeTheCentreAndTakesEachKindOnlyForItsOwnFields) {
  const struct {
    const char* name;
    std::map<std::string, agollo::Values> namespaces;
    bool one_namespace;
    std::function<bool(const Config&)> filled;  // null: the decode must fail
  } cases[] = {
      {"YAML content",
       {{"settings.yaml", {{"content", "brand: velisk\ndebug: 1\nmysql: {addr: h, max_open: 5}\n"}}}},
       true,
       [](const Config& c) { return c.Brand == "velisk" && c.Debug == 1 && c.Mysql.MaxOpen == 5; }},
      {"keys of any case",
       {{"settings.yaml", {{"content", "BRAND: velisk\nMySQL: {Addr: h}\nlog: {SaveFile: true}\n"}}}},
       true,
       [](const Config& c) { return c.Brand == "velisk" && c.Mysql.Addr == "h" && c.Log.SaveFile; }},
      {"the exact key before another case",
       {{"settings.yaml", {{"content", "Brand: upper\nbrand: lower\nBRAND: x\n"}}}},
       true,
       [](const Config& c) { return c.Brand == "lower"; }},
      {"JSON content",
       {{"settings.json", {{"content", R"({"brand":"velisk","debug":1})"}}}},
       true,
       [](const Config& c) { return c.Brand == "velisk" && c.Debug == 1; }},
      {"quoted number into a text",
       {{"settings.yaml", {{"content", "brand: '12'\nport: ':8080'\n"}}}},
       true,
       [](const Config& c) { return c.Brand == "12" && c.Port == ":8080"; }},
      {"properties texts",
       {{"application", {{"brand", "velisk"}, {"port", "8080"}}}},
       true,
       [](const Config& c) { return c.Brand == "velisk" && c.Port == "8080"; }},
      {"properties namespaces by section",
       {{"mysql", {{"addr", "h"}, {"user", "u"}}}, {"redis", {{"host", "r"}}}},
       false,
       [](const Config& c) { return c.Mysql.Username == "u" && c.Redis.Host == "r"; }},
      {"fraction into a number",
       {{"settings.yaml", {{"content", "debug: 1.9\n"}}}},
       true,
       [](const Config& c) { return c.Debug == 1; }},
      {"number beyond an integer", {{"settings.yaml", {{"content", "debug: 1e30\n"}}}}, true, nullptr},
      {"properties text into a number", {{"application", {{"debug", "1"}}}}, true, nullptr},
      {"properties text into a section number", {{"mysql", {{"max_open", "5"}}}}, false, nullptr},
      {"number into a text", {{"settings.yaml", {{"content", "brand: 12\n"}}}}, true, nullptr},
      {"number into a boolean", {{"settings.yaml", {{"content", "log: {savefile: 1}\n"}}}}, true, nullptr},
      {"boolean into a number", {{"settings.yaml", {{"content", "debug: true\n"}}}}, true, nullptr},
      {"number in a text list", {{"settings.yaml", {{"content", "ban_user_ids: [12]\n"}}}}, true, nullptr},
  };
  for (const auto& tc : cases) {
    auto [conf, st] = DecodedFromCentre(tc.namespaces, tc.one_namespace);
    // Calling an empty std::function throws, so the cases that must fail leave the loop here,
    // before the predicate is used.
    if (!tc.filled) {
      EXPECT_FALSE(st.ok()) << tc.name;
      continue;
    }
    EXPECT_TRUE(st.ok()) << tc.name << ": " << st.message();
    EXPECT_TRUE(tc.filled(conf)) << tc.name;
  }
}

// The password is an unquoted number, which the centre decoder refuses for a text field, so a
// secret is itself the cause of the error. The message has to give the key path for finding the
// mistake, but quoting the value would carry the secret to wherever the message is printed.
TEST(DecodeCentreSettings, ErrorNamesTheFieldAndNeverTheValue) {
  auto [conf, st] =
      DecodedFromCentre({{"settings.yaml", {{"content", "mysql: {password: 12345678}\n"}}}}, true);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("mysql.password"), std::string::npos) << st.message();
  EXPECT_EQ(st.message().find("12345678"), std::string::npos) << st.message();
}

// A comment is removed only if its body has no parenthesis, star or slash; otherwise it stays in
// the text as it is. Nothing around it is touched: the line break after a removed comment remains,
// and two comments separated by a space leave both spaces.
TEST(StripBlockComments, RemovesOnlyCommentsWithoutParenthesesStarsOrSlashes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a: 1\n/* old port */\nb: 2\n", "a: 1\n\nb: 2\n"},
      {"a: 1 /*x*/ /*y*/\n", "a: 1  \n"},
      {"/* spans\ntwo lines */a: 1", "a: 1"},
      {"/**/a", "a"},
      {"/* (kept) */", "/* (kept) */"},
      {"/* a/b */", "/* a/b */"},
      {"/* 2*3 */", "/* 2*3 */"},
      {"/* not closed", "/* not closed"},
      {"url: http://x/*y*/", "url: http://x"},
      {"/* a /* b */", "/* a "},
      {"/* 中文 */x", "x"},
  };
  for (const auto& tc : cases) EXPECT_EQ(StripBlockComments(tc.in), tc.out) << tc.in;
}

// Collects every field whose value is a secret, by its key path.
struct SecretCollector {
  // Path of the enclosing sections with a dot after each; empty at the top level.
  std::string prefix;
  // Not owned. Nested collectors copy this pointer, so they all write into the caller's map.
  std::map<std::string, std::string>* found;

  // Each calls this once for a field with its key and a flag that marks secrets. The flag defaults
  // to false, so fields passed without it are not recorded.
  template <class T>
  void operator()(const char* key, const T& field, bool secret = false) {
    // The branches have to be chosen at compile time, because T::Each doesn't exist for numbers
    // and texts. Lists and maps are classes too but are no sections, so they are excluded by name;
    // a new container type used in Config must be added to that condition.
    if constexpr (std::is_same_v<T, std::string>) {
      if (secret) (*found)[prefix + key] = field;
    } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, TextList> && !std::is_same_v<T, TextMap> &&
                         !std::is_same_v<T, PresentTextMap> && !std::is_same_v<T, IntMap> &&
                         !std::is_same_v<T, ListMap>) {
      // The section's key extends the path: from an empty prefix, mysql gives "mysql.", and its
      // password field is then recorded as "mysql.password".
      T::Each(field, SecretCollector{prefix + key + ".", found});
    }
  }
};

// The secrets are gathered by walking the record's own field list, so the search in the masked
// text covers the fields flagged there. The fixed list of keys guards the flags themselves:
// without it, a field that lost its flag would vanish from the search unnoticed.
TEST(MaskedText, ShowsTheWholeRecordWithoutAnySecret) {
  const Config c = Decoded(ReadSample());
  std::map<std::string, std::string> secrets;
  Config::Each(c, SecretCollector{"", &secrets});

  std::set<std::string> keys;
  for (const auto& [key, value] : secrets) keys.insert(key);
  // A new secret field has to be entered here and given a value in the sample. Both gsdk records
  // contribute under the same prefix, one with auth_key and the other with key.
  const std::set<std::string> expected = {"logs.accessKey",
                                          "logstest.accessKey",
                                          "dingtalk.corpsecret",
                                          "mysql.password",
                                          "ext.password",
                                          "redis.pwd",
                                          "mongo.password",
                                          "readonly.password",
                                          "clickhouse.password",
                                          "gsdk.auth_key",
                                          "getui.secret",
                                          "getui.appkey",
                                          "getui.mastersecret",
                                          "main.password",
                                          "fenrod.password",
                                          "zhanji.password",
                                          "wechat_login.secret",
                                          "wechat_pay.secret",
                                          "wechat_pay.apikey",
                                          "club_api_key",
                                          "three_interface.amapKey",
                                          "alioss.AccessKeySecret",
                                          "wechat_web_zabe2.secret",
                                          "wechat_web_zabe2.apikey",
                                          "wechat_web3.secret",
                                          "wechat_web3.apikey",
                                          "wechat_web2.secret",
                                          "wechat_web2.apikey",
                                          "wechat_h52.secret",
                                          "wechat_h52.apikey",
                                          "wechat_pay_h5.secret",
                                          "wechat_pay_h5.apikey",
                                          "wechat_pay_bak.secret",
                                          "wechat_pay_bak.apikey",
                                          "wechat_pay_h5_bak.secret",
                                          "wechat_pay_h5_bak.apikey",
                                          "clickhouse_log.password",
                                          "gsdk.key",
                                          "staff_token_key",
                                          "shop_token_key",
                                          "password_salt",
                                          "mail.password",
                                          "mail.attach_password",
                                          "dissolve_sign",
                                          "link_sign_key",
                                          "reset_sign_key",
                                          "cs_stat_api_key",
                                          "console_api_key",
                                          "month_report_sign",
                                          "fenrod_sign_key"};
  EXPECT_EQ(keys, expected);

  const std::string text = MaskedText(c);
  for (const auto& [key, value] : secrets) {
    // An empty value would prove nothing, and searching for an empty text finds it at position 0,
    // which would look like a leaked secret. Hence the stop with a clear reason.
    ASSERT_FALSE(value.empty()) << key << " has no value in the sample";
    // The search runs over the whole text, so a secret in the sample must not also occur inside a
    // value that is meant to be visible.
    EXPECT_EQ(text.find(value), std::string::npos) << key;
  }
  // Masking must not hide too much: identifiers such as accessKeyId stay readable next to the
  // starred accessKey, and integer map keys appear as JSON strings, 100 as "100".
  for (const char* visible : {R"("debug":1)", R"("port":"127.0.0.1:8080")", R"("accessKeyId":"LTAI-logs-id")",
                              R"("accessKey":"******")", R"("gsdk":{"ip":"10.1.1.1","port":7001)",
                              R"("app":"gsdk-app")", R"("combo":{"100":1000,"300":2800})"}) {
    EXPECT_NE(text.find(visible), std::string::npos) << visible << " in " << text;
  }
}

// Stars are printed only for a secret that is set, so the output still shows that a password is
// missing.
TEST(MaskedText, EmptySecretStaysEmpty) {
  EXPECT_NE(MaskedText(Config{}).find(R"("password":"")"), std::string::npos);
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the folder name, which keeps tests of this fixture apart when
    // they run side by side.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Replaces the content of an earlier call, since the file name is fixed. The temporary stream
  // closes at the end of its statement, so the text is on disk before the path is returned.
  std::string Write(const std::string& text) {
    const auto path = (dir_ / "tesmar.yaml").string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(SettingsFile, StripsCommentsThenDecodes) {
  // Capturing starts before the load and ends before the first check; otherwise gtest's own
  // failure messages would be swallowed with the output.
  testing::internal::CaptureStdout();
  const Config c = LoadSettingsFile(Write("/* the brand */\nbrand: qomar\nport: ':9000' /* old: 80 */\n"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.Brand, "qomar");
  EXPECT_EQ(c.Port, ":9000");
  EXPECT_EQ(out.find("config error"), std::string::npos);
}

// Two fields are wrong, debug and export, yet the error line must appear once for the whole file
// and not once for each field.
TEST_F(SettingsFile, DecodeErrorPrintsConfigErrorOnceAndKeepsTheRest) {
  testing::internal::CaptureStdout();
  const Config c = LoadSettingsFile(Write("brand: qomar\ndebug: on-and-off\nexport: bad\n"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.Brand, "qomar");
  const auto first = out.find("config error\n");
  ASSERT_NE(first, std::string::npos) << out;
  // The search resumes one character behind the first hit, so it can find only a second
  // occurrence.
  EXPECT_EQ(out.find("config error", first + 1), std::string::npos) << out;
}

// An unstripped comment has two possible outcomes. Behind an unquoted value it is valid YAML and
// silently becomes part of the text; on a line of its own it is neither a key nor a value, so
// parsing fails.
TEST_F(SettingsFile, CommentWithParenthesisReachesTheDecoder) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadSettingsFile(Write("brand: qomar /* (x) */\n")).Brand, "qomar /* (x) */");
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("config error"), std::string::npos);

  // GetCapturedStdout ended the first capture, so the second load needs a new one.
  testing::internal::CaptureStdout();
  LoadSettingsFile(Write("brand: qomar\n/* see (x) */\nport: 1\n"));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("config error"), std::string::npos);
}

// A missing file is not a decode error: the caller gets an empty record and no "config error"
// line, and start-up can go on with it.
TEST_F(SettingsFile, MissingFileGivesEmptySettings) {
  testing::internal::CaptureStdout();
  const Config c = LoadSettingsFile((dir_ / "absent.yaml").string());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.Brand, "");
  EXPECT_EQ(c.Port, "");
  EXPECT_EQ(out.find("config error"), std::string::npos);
}

}  // namespace
}  // namespace korvane::configs
