#pragma once
// Shared helpers of the agollo tests: a fresh working directory per test
// (the backup file lives there), short pauses, and a collector of change
// events that tests wait on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agollo/client.h"
#include "agollo/conf.h"
#include "support/wait.h"

namespace korvane::agollo::testing {

using namespace std::chrono_literals;

// Short pauses, and time-outs far above a loopback centre's answer (a held
// poll answers within 150 ms) even on a busy machine, so that only a
// centre that never answers meets them.
inline Timing FastTiming() {
  Timing t;
  t.poll_interval = 20ms;
  t.poll_timeout = 2000ms;
  t.fetch_timeout = 2000ms;
  t.connect_timeout = 2000ms;
  return t;
}

inline Conf CentreConf(const std::string& address, std::vector<std::string> names, bool local_cache = false) {
  Conf conf;
  conf.AppID = "korvane";
  conf.Cluster = "default";
  conf.NameSpaceNames = std::move(names);
  conf.IP = address;
  conf.TagName = "yaml";
  conf.EnableLocalCache = local_cache;
  conf.timing = FastTiming();
  return conf;
}

// A loopback address on which nothing listens: a centre that is down.
inline std::string DownAddress() { return "127.0.0.1:1"; }

inline int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Runs each test in an empty working directory of its own.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "agollo-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

class EventLog {
 public:
  void Add(const ChangeEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    added_.notify_all();
  }
  // The events once there are at least `count`, or what came within 20 s.
  std::vector<ChangeEvent> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    added_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<ChangeEvent> Now() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<ChangeEvent> events_;
};

// A YAML mapping whose entry `a<n>` is a list of ten aliases of the list
// `a<n-1>`: about 50 bytes a level, and ten to the power of `levels` nodes
// once its aliases are followed.
inline std::string AliasesOfAliases(int levels) {
  std::string text = "a0: &a0 [x,x,x,x,x,x,x,x,x,x]\n";
  for (int level = 1; level <= levels; ++level) {
    const std::string name = "a" + std::to_string(level);
    const std::string below = "*a" + std::to_string(level - 1);
    text += name + ": &" + name + " [" + below;
    for (int i = 1; i < 10; ++i) text += "," + below;
    text += "]\n";
  }
  return text;
}

// `ban_user_ids` as `aliases` aliases of one scalar of `scalar_size` bytes:
// a release of some 5 bytes an alias that decodes to `aliases` copies.
inline std::string AliasedScalar(std::size_t scalar_size, std::size_t aliases) {
  std::string text = "padding: &p " + std::string(scalar_size, 'p') + "\nban_user_ids:\n";
  for (std::size_t i = 0; i < aliases; ++i) text += "  - *p\n";
  return text;
}

// Settings as an operator shares them through merge keys: a block of
// defaults merged into one entry after another until the text has about
// `size` bytes.
inline std::string MergedEntries(std::size_t size) {
  std::string text =
      "defaults: &d\n  region: east\n  limit: 100\n  enabled: true\n  owner: operations\n  note: shared\n"
      "entries:\n";
  for (std::size_t i = 0; text.size() < size; ++i) {
    text +=
        "  entry" + std::to_string(i) + ":\n    <<: *d\n    name: entry number " + std::to_string(i) + "\n";
  }
  return text;
}

// Polls `done` until it holds or 20 s have passed.
template <class F>
bool Eventually(F done) {
  return testsupport::WaitUntil(done);
}

}  // namespace korvane::agollo::testing
