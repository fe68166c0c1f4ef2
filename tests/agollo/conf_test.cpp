// The client's settings from the environment and from "agollo.json".
#include "agollo/conf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "helpers.h"

namespace korvane::agollo {
namespace {

// Reads the client's settings from both sources, the environment through NewConfWithENV and a JSON
// file through NewConf, and compares the resulting fields. The environment belongs to the whole
// process, so these variables are cleared before each case and again at the end. The two sources
// differ in one default: an unset cluster variable becomes "default", while a file without a
// cluster leaves it empty.
const char* const kVariables[] = {"agollo_appid", "agollo_cluster", "agollo_namespaces",
                                  "agollo_ip",    "agollo_tagname", "agollo_onenamespacemode"};

void ClearEnvironment() {
  for (const char* name : kVariables) ::unsetenv(name);
}

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> variables;
  bool ok;
  // Compared only when ok is true, like the two fields after it.
  std::string cluster;
  std::vector<std::string> names;
  bool one_namespace;
};

TEST(NewConfWithENV, ReadsTheVariables) {
  // Unset namespaces give one empty name, and "x,,y.yaml" keeps the empty name in the middle. The
  // mode is on for exactly "1" and "yes": case matters, and "true" leaves it off.
  const EnvCase cases[] = {
      {"cluster unset becomes default",
       {{"agollo_appid", "a"}, {"agollo_ip", "h:1"}},
       true,
       "default",
       {""},
       false},
      {"cluster and names",
       {{"agollo_appid", "a"},
        {"agollo_ip", "h"},
        {"agollo_cluster", "c"},
        {"agollo_namespaces", "x,,y.yaml"}},
       true,
       "c",
       {"x", "", "y.yaml"},
       false},
      {"mode 1",
       {{"agollo_appid", "a"}, {"agollo_ip", "h"}, {"agollo_onenamespacemode", "1"}},
       true,
       "default",
       {""},
       true},
      {"mode yes",
       {{"agollo_appid", "a"}, {"agollo_ip", "h"}, {"agollo_onenamespacemode", "yes"}},
       true,
       "default",
       {""},
       true},
      {"mode true",
       {{"agollo_appid", "a"}, {"agollo_ip", "h"}, {"agollo_onenamespacemode", "true"}},
       true,
       "default",
       {""},
       false},
      {"mode Yes",
       {{"agollo_appid", "a"}, {"agollo_ip", "h"}, {"agollo_onenamespacemode", "Yes"}},
       true,
       "default",
       {""},
       false},
      {"mode YES",
       {{"agollo_appid", "a"}, {"agollo_ip", "h"}, {"agollo_onenamespacemode", "YES"}},
       true,
       "default",
       {""},
       false},
      {"ip empty", {{"agollo_appid", "a"}, {"agollo_ip", ""}}, false, "", {}, false},
      {"app id unset", {{"agollo_ip", "h"}}, false, "", {}, false},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a variable of the case before would complete one that is meant to fail.
    ClearEnvironment();
    for (const auto& [name, value] : c.variables) ::setenv(name.c_str(), value.c_str(), 1);
    auto [conf, status] = NewConfWithENV();
    ASSERT_EQ(status.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(status.message(), "environment variable not set");
      continue;
    }
    EXPECT_EQ(conf.Cluster, c.cluster);
    EXPECT_EQ(conf.NameSpaceNames, c.names);
    EXPECT_EQ(conf.OneNamespaceMode, c.one_namespace);
    // None of the variables above turns the backup on, so it stays off here.
    EXPECT_FALSE(conf.EnableLocalCache);
  }
  ClearEnvironment();
}

class NewConfFile : public testing::InTempDir {
 protected:
  Result<Conf> Read(const std::string& text) {
    std::ofstream("agollo.json") << text;
    return NewConf("agollo.json");
  }
};

// Besides odd case in the keys, the text has an unknown key and words after the closing brace;
// neither may fail the read.
TEST_F(NewConfFile, MatchesKeysWhateverTheirCase) {
  auto [conf, status] = Read(R"({"APPID":"app","NamespaceNames":["application","db.yaml"],"IP":"centre:8080",
    "oneNamespaceMode":true,"TagName":"yaml","Enable_Local_Cache":true,"other":{"x":1}} trailing text)");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(conf.AppID, "app");
  EXPECT_EQ(conf.Cluster, "");  // no default from the file
  EXPECT_EQ(conf.NameSpaceNames, (std::vector<std::string>{"application", "db.yaml"}));
  EXPECT_EQ(conf.IP, "centre:8080");
  EXPECT_TRUE(conf.OneNamespaceMode);
  EXPECT_EQ(conf.TagName, "yaml");
  EXPECT_TRUE(conf.EnableLocalCache);
}

// In turn: a number for the app id, a string for the list of names, text that ends early, a list
// at the top, and a string for a flag.
TEST_F(NewConfFile, RejectsMalformedFiles) {
  for (const char* text : {R"({"appId": 12})", R"({"namespaceNames": "application"})", R"({"appId": )", "[1]",
                           R"({"enable_local_cache": "yes"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Read(text).ok());
  }
}

TEST_F(NewConfFile, MissingFilePrintsTheError) {
  ::testing::internal::CaptureStdout();
  // No file was written in this test, so opening it fails.
  auto [conf, status] = NewConf("agollo.json");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(status.ok());
  // The printed line is the returned message between "err: " and a line break, with nothing else
  // on the output.
  EXPECT_EQ(out, "err: " + status.message() + "\n");
  EXPECT_NE(status.message().find("agollo.json"), std::string::npos);
}

}  // namespace
}  // namespace korvane::agollo
