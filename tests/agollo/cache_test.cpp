// The namespace cache and its backup file.
#include "agollo/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "helpers.h"

namespace korvane::agollo {
namespace {

// Fills a namespace cache, dumps it to a file in the working directory and loads that file into a
// second cache, whose dump must equal the first. The sample values hold a quote, line breaks and
// non-ASCII text, so escaping is covered too. The failure cases load a missing or malformed file
// into a cache that already has values.
class BackupFile : public testing::InTempDir {
 protected:
  static void Fill(NamespaceCache& caches) {
    caches.MustGetCache("application")->Set("password", "s3cr\"et\n");
    caches.MustGetCache("application")->Set("level", "2");
    caches.MustGetCache("db.yaml")->Set("content", "mysql:\n  host: 数据库\n");
  }
};

TEST_F(BackupFile, RoundTripsEveryNamespaceOwnerOnly) {
  NamespaceCache caches;
  Fill(caches);
  // A file left world-readable by an older version is replaced, not reused.
  std::ofstream(".korvane_default") << "{}";
  ::chmod(".korvane_default", 0644);
  ASSERT_TRUE(caches.Dump(".korvane_default").ok());
  EXPECT_EQ(testing::FileMode(".korvane_default"), 0600);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(".")) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";

  NamespaceCache loaded;
  // Loading must replace and not merge: this entry would make the two dumps differ.
  loaded.MustGetCache("stale")->Set("k", "v");
  ASSERT_TRUE(loaded.Load(".korvane_default").ok());
  EXPECT_EQ(loaded.Dump(), caches.Dump());
}

TEST_F(BackupFile, LoadFailuresLeaveTheCacheEmpty) {
  const std::pair<const char*, const char*> cases[] = {
      {"missing", nullptr},
      {"not JSON", "{\"application\":{\"password\":\"hunter2\""},
      {"not a map", "[\"hunter2\"]"},
      {"number value", "{\"application\":{\"password\":7}}"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(".backup");
    if (content) std::ofstream(".backup") << content;
    NamespaceCache caches;
    // Set beforehand, so the empty dump below shows that a failed load clears old values.
    caches.MustGetCache("application")->Set("level", "2");
    Status status = caches.Load(".backup");
    ASSERT_FALSE(status.ok());
    // The error must not quote the file, since its values can be passwords.
    EXPECT_EQ(status.message().find("hunter2"), std::string::npos) << status.message();
    EXPECT_TRUE(caches.Dump().empty());
  }
}

}  // namespace
}  // namespace korvane::agollo
