// The namespaces as one document, and the key and kind helpers that a
// record decoder uses.
#include "agollo/document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agollo/helpers.h"
#include "agollo/release.h"
#include "support/memory_limit.h"

namespace korvane::agollo {
namespace {

// The document with every scalar's kind visible: "text", 7, true, null.
std::string Render(const YAML::Node& node) {
  switch (KindOf(node)) {
    case ValueKind::kMap: {
      std::map<std::string, std::string> entries;
      for (const auto& entry : node) entries[entry.first.Scalar()] = Render(entry.second);
      std::string out = "{";
      for (const auto& [key, value] : entries) out += (out.size() > 1 ? "," : "") + key + ":" + value;
      return out + "}";
    }
    case ValueKind::kList: {
      std::string out = "[";
      for (const auto& item : node) out += (out.size() > 1 ? "," : "") + Render(item);
      return out + "]";
    }
    case ValueKind::kText:
      return "\"" + node.Scalar() + "\"";
    case ValueKind::kNull:
      return "null";
    default:
      return node.Scalar();
  }
}

using Namespaces = std::map<std::string, Values>;

Result<YAML::Node> Build(const Namespaces& namespaces, bool one_namespace_mode) {
  NamespaceCache caches;
  for (const auto& [name, values] : namespaces) {
    auto cache = caches.MustGetCache(name);
    for (const auto& [key, value] : values) cache->Set(key, value);
  }
  return BuildDocument(caches, one_namespace_mode);
}

struct DocumentCase {
  const char* name;
  Namespaces namespaces;
  bool one_namespace_mode;
  const char* document;
};

TEST(BuildDocument, MergesNamespacesByKind) {
  const DocumentCase cases[] = {
      {"properties give texts only",
       {{"application", {{"port", "8080"}, {"debug", "true"}}}},
       false,
       R"({application:{debug:"true",port:"8080"}})"},
      {"yaml content keeps its kinds",
       {{"db.yaml", {{"content", "port: 3306\nhost: h\nq: '1'\nl: [1, x]\n"}}}},
       false,
       R"({db.yaml:{host:"h",l:[1,"x"],port:3306,q:"1"}})"},
      {"json content keeps its kinds",
       {{"db.json", {{"content", R"({"port":3306,"on":false,"host":"h","n":null})"}}}},
       false,
       R"({db.json:{host:"h",n:null,on:false,port:3306}})"},
      {"yaml is tested before json",
       {{"a.json.yaml", {{"content", "k: v"}}}},
       false,
       R"({a.json.yaml:{k:"v"}})"},
      {"empty or missing content gives nothing",
       {{"a.yaml", {{"content", ""}}}, {"b.json", {{"other", "x"}}}},
       false,
       "{}"},
      {"one namespace fills the record itself", {{"application", {{"level", "2"}}}}, true, R"({level:"2"})"},
      {"two namespaces with values: by name",
       {{"a", {{"k", "1"}}}, {"b", {{"k", "2"}}}},
       true,
       R"({a:{k:"1"},b:{k:"2"}})"},
      {"two namespaces, one with values",
       {{"a", {{"k", "1"}}}, {"b.yaml", {{"content", ""}}}},
       true,
       R"({k:"1"})"},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [document, status] = Build(c.namespaces, c.one_namespace_mode);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(Render(document), c.document);
  }
}

TEST(BuildDocument, ContentThatDoesNotParseFailsWithoutQuotingIt) {
  const Namespaces cases[] = {
      {{"application", {{"k", "v"}}}, {"db.yaml", {{"content", "password: \"hunter2\\q\"\n  bad: ["}}}},
      {{"db.json", {{"content", R"({"password":"hunter2",)"}}}},
      {{"db.yaml", {{"content", "hunter2"}}}},
      {{"db.json", {{"content", R"(["hunter2"])"}}}},
  };
  for (const Namespaces& namespaces : cases) {
    auto [document, status] = Build(namespaces, false);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.message().find("namespace db."), std::string::npos) << status.message();
    EXPECT_EQ(status.message().find("hunter2"), std::string::npos) << status.message();
  }
}

// `depth` times `open`, then `inner`, then as many `close`.
std::string Nested(const std::string& open, const std::string& inner, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// What the centre holds is a peer's bytes: numbers beyond a double's range,
// nesting beyond any settings document, a list that holds itself,
// aliases that expand some 500 bytes to a billion nodes, and aliases of one
// long scalar that decode 76 KB to 300 MB (or 1 MB to 1 GB) are the
// namespace's failure, not an exception past the parser, a stack worn
// through by the conversion, minutes of walking or copying.
TEST(BuildDocument, HostileContentFailsTheNamespace) {
  const std::pair<const char*, std::string> cases[] = {
      {"db.json", R"({"a":1e400})"},
      {"db.json", R"({"a":[1,-1e400]})"},
      {"db.json", R"({"a":)" + Nested("[", "", "]", 10000) + "}"},
      {"db.json", Nested(R"({"a":)", "1", "}", 10000)},
      {"db.yaml", "a: " + Nested("[", "", "]", 10000)},
      {"db.yaml", Nested("{b: ", "1", "}", 10000)},
      {"db.yaml", "loop: &a [*a]\n"},
      {"db.yaml", testing::AliasesOfAliases(9)},
      {"db.yaml", testing::AliasedScalar(16384, 20000)},
      {"db.yaml", testing::AliasedScalar(1u << 20, 1000)},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(content.substr(0, 40));
    auto [document, status] = Build({{name, {{"content", content}}}}, false);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message().rfind(std::string("namespace ") + name + ": ", 0), 0u) << status.message();
  }
  // Blocks shared through aliases and merge keys over megabytes are kept.
  auto [merged, status] = Build({{"db.yaml", {{"content", testing::MergedEntries(4u << 20)}}}}, false);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(merged["db.yaml"]["entries"]["entry7"]["<<"]["owner"].Scalar(), "operations");
  // Nesting as deep as settings ever go is kept whole.
  for (const char* name : {"db.json", "db.yaml"}) {
    auto [document, status] = Build({{name, {{"content", Nested(R"({"a":)", "1", "}", 20)}}}}, false);
    ASSERT_TRUE(status.ok()) << name << ": " << status.message();
    EXPECT_EQ(Render(document), "{" + std::string(name) + ":" + Nested("{a:", "1", "}", 20) + "}");
  }
}

// `text` repeated after `head` until it holds `size` bytes, then `tail`.
std::string Repeated(const std::string& head, const std::string& item, const std::string& tail,
                     std::size_t size) {
  std::string text = head;
  while (text.size() < size) text += item;
  return text + tail;
}

std::string Ids(const std::string& head, const std::string& before, const std::string& after,
                const std::string& between, const std::string& tail) {
  std::string text = head;
  for (int i = 0; i < 100000; ++i) text += (i ? between : "") + before + std::to_string(1000000 + i) + after;
  return text + tail;
}

// A release is refused on its text, before anything parses it, when it is
// longer than a release may be or would take more than its bound to parse
// (a parsed node takes some 450 bytes: 4 MiB of one-character values take
// a gigabyte); honest releases of several megabytes still build. Each runs
// in a child that may take 384 MiB more, and that an alarm stops after a
// minute (a JSON map built key by key compares each key with all before).
TEST(BuildDocument, ReleasesAreBoundedBeforeTheyAreParsed) {
  struct Case {
    const char* what;
    const char* name;
    std::string content;
    bool builds;
  };
  const std::size_t four_mib = 4u << 20;
  const std::vector<Case> cases = {
      {"4 MiB of one-character values, a YAML flow list", "db.yaml",
       Repeated("ban_user_ids: [a", ",a", "]\n", four_mib), false},
      {"the same as a YAML block list", "db.yaml", Repeated("ban_user_ids:\n", "- a\n", "", four_mib), false},
      {"the same as JSON", "db.json", Repeated(R"({"ban_user_ids":["a")", R"(,"a")", "]}", four_mib), false},
      {"4 MiB of empty keys", "db.yaml", Repeated("", "?\n", "", four_mib), false},
      {"a content longer than a release may hold", "db.yaml",
       "note: " + std::string(kMaxReleaseBytes, 'x') + "\n", false},
      {"100,000 banned ids, a block list", "db.yaml", Ids("ban_user_ids:\n", "  - '", "'", "\n", "\n"), true},
      {"100,000 banned ids, a flow list", "db.yaml", Ids("ban_user_ids: [", "", "", ", ", "]\n"), true},
      {"100,000 banned ids, JSON", "db.json", Ids(R"({"ban_user_ids":[)", "\"", "\"", ",", "]}"), true},
      {"4 MB of entries merging one block", "db.yaml", testing::MergedEntries(four_mib), true},
      {"200,000 JSON keys", "db.json",
       [] {
         std::string text = "{";
         for (int i = 0; i < 200000; ++i)
           text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
         return text + "\"ban_user_ids\":[\"1000001\"]}";
       }(),
       true},
  };
  for (const Case& c : cases) {
    const auto as_expected = [&c] {
      auto [document, status] = Build({{c.name, {{"content", c.content}}}}, false);
      if (!c.builds)
        return !status.ok() && status.message().rfind(std::string("namespace ") + c.name, 0) == 0;
      return status.ok() && document[c.name].IsMap();
    };
    EXPECT_EXIT(
        {
          alarm(60);
          korvane::testsupport::LimitAddressSpaceGrowth(std::size_t{384} << 20);
          std::_Exit(as_expected() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

TEST(FindKey, ExactKeyFirstThenAnyCase) {
  YAML::Node map = YAML::Load("{Port: 1, port: 2, LEVEL: 3}");
  EXPECT_EQ(FindKey(map, "port")->Scalar(), "2");
  EXPECT_EQ(FindKey(map, "Port")->Scalar(), "1");
  EXPECT_EQ(FindKey(map, "level")->Scalar(), "3");
  EXPECT_FALSE(FindKey(map, "debug"));
  EXPECT_FALSE(FindKey(YAML::Load("[port]"), "port"));
}

TEST(KindOf, TellsPlainScalarsFromQuotedOnes) {
  YAML::Node map = YAML::Load("{a: 8080, b: '8080', c: true, d: abc, e: ~, f: 1.5, g: \"true\"}");
  EXPECT_EQ(KindOf(map["a"]), ValueKind::kNumber);
  EXPECT_EQ(KindOf(map["b"]), ValueKind::kText);
  EXPECT_EQ(KindOf(map["c"]), ValueKind::kBool);
  EXPECT_EQ(KindOf(map["d"]), ValueKind::kText);
  EXPECT_EQ(KindOf(map["e"]), ValueKind::kNull);
  EXPECT_EQ(KindOf(map["f"]), ValueKind::kNumber);
  EXPECT_EQ(KindOf(map["g"]), ValueKind::kText);
}

}  // namespace
}  // namespace korvane::agollo
