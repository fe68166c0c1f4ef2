// The reckoning of what parsing a release builds, against the parsers
// themselves.
#include "agollo/release.h"

#include <gtest/gtest.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <random>
#include <sstream>

namespace korvane::agollo {
namespace {

// The nodes a YAML parse builds: one for every scalar, empty value, list
// and map event (an alias builds none); nullopt when the text does not parse.
class NodeCount final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {
    ++nodes;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    ++nodes;
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    ++nodes;
  }
  void OnMapEnd() override {}
  std::size_t nodes = 0;
};

std::optional<std::size_t> ParsedNodes(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  NodeCount count;
  try {
    parser.HandleNextDocument(count);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  return count.nodes;
}

std::string Visible(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Texts where the parser makes more of a line than it shows: empty keys
// and values, lone scalars taken as keys, maps opened on a line already
// holding one, keys whose value begins on a line no further right, flow
// lists of one-pair maps, comments shaped like keys.
TEST(YamlNodeBound, NeverBelowTheNodesTheParserBuilds) {
  std::vector<std::string> texts = {
      "",
      "a",
      "k: v\nm:\n  - 1\n  - 2\n",
      ": : :",
      "- :\n- :\n",
      "?\n?\n?\n",
      "- k: \n  \"- \n  ",
      "- k: \n  !t ",
      "k: v\nlone\nother\nm: 1\n",
      "a:\nb:\nc:\n",
      "- \n- \n-\n",
      "[a: b, c: d, : e, f: ]",
      "{a, b, c: , : d}",
      "[\n\"a\": 1,\nb: 2\n]",
      "# x: y\nk: v\n",
      "parent:\n    # note\n  first: 1\n",
      "- - - a\n  - b\n- c",
      "k: &a\n  x: 1\nm: *a\n",
      "x: |\n  y: 1\n  - z\nw: 2\n",
      "a: [1, {b: [c, {d: e}]}, f]\n",
      "? a\n: b\n? c\n",
      "k:\n- a\n- b\nm: 1\n",
  };
  // And random texts of the pieces that make structure.
  const char* pieces[] = {"- ",     "-",   "? ",     ": ", ":",  "a",   "b c",  "'x y'", "\"y: z\"",
                          "[",      "]",   "{",      "}",  ", ", ",",   "k:",   "k: v",  "- k: v",
                          "&a ",    "*a",  "!t ",    "|",  ">-", "# c", "x:y",  "'",     "\"",
                          "[a, b]", "{a}", "[a: b]", "?",  "~",  "\n",  "\n  ", "\n    "};
  std::mt19937 random(56);
  while (texts.size() < 60000) {
    std::string text;
    for (int i = 0, n = 1 + static_cast<int>(random() % 24); i < n; ++i) {
      text += pieces[random() % std::size(pieces)];
    }
    texts.push_back(std::move(text));
  }
  std::size_t parsed = 0;
  for (const std::string& text : texts) {
    const std::optional<std::size_t> nodes = ParsedNodes(text);
    if (!nodes) continue;
    ++parsed;
    ASSERT_GE(YamlNodeBound(text), *nodes) << Visible(text);
  }
  EXPECT_GT(parsed, texts.size() / 4);
}

// Honest settings are reckoned close to what they build: a list of ids at
// one node an id, entries merging one block at about five an entry.
TEST(YamlNodeBound, HonestSettingsAreReckonedCloseToTheirNodes) {
  std::string ids = "ban_user_ids:\n";
  for (int i = 0; i < 1000; ++i) ids += "  - '" + std::to_string(1000000 + i) + "'\n";
  EXPECT_LE(YamlNodeBound(ids), 1000u + 4);
  std::string merged = "defaults: &d\n  region: east\n  limit: 100\nentries:\n";
  for (int i = 0; i < 1000; ++i) {
    merged +=
        "  entry" + std::to_string(i) + ":\n    <<: *d\n    name: entry number " + std::to_string(i) + "\n";
  }
  EXPECT_LE(YamlNodeBound(merged), 5u * 1000 + 12);
}

TEST(JsonNodeBound, CountsEveryValueAndKey) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"{}", 1},
      {R"({"a":1,"b":[true,null,"x,y:\"z"],"c":{"d":-1.5e3}})", 12},
      {R"(["a\\",1])", 3},
      {"  7  ", 1},
  };
  for (const auto& [text, nodes] : cases) EXPECT_EQ(JsonNodeBound(text), nodes) << text;
}

}  // namespace
}  // namespace korvane::agollo
