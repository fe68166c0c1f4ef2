#pragma once
// The Redis client (hiredis): GET, SET with expiry, SET if absent, DEL and
// Lua scripts (EVAL).
// Safe to share between threads; every call takes a connection of its own
// from a small pool.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bulkhead.h"
#include "utils/status.h"

struct redisContext;

namespace korvane::db {

class Redis {
 public:
  struct Options {
    std::string host;
    int port = 6379;
    std::string password;  // AUTH on connect when not empty; never shown
    int db = 0;            // SELECT on connect when not 0
  };

  // Does not contact the server: a failure to reach it shows at first use.
  explicit Redis(Options options);
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // No value (and no error) when the key does not exist.
  Result<std::optional<std::string>> Get(std::string_view key);
  // An expiry of 0 keeps the key until it is deleted or overwritten.
  Status Set(std::string_view key, std::string_view value, std::chrono::seconds expiry);
  // True when the key was absent and is now set.
  Result<bool> SetNX(std::string_view key, std::string_view value, std::chrono::seconds expiry);
  // How many of the keys existed and were removed.
  Result<int64_t> Del(std::string_view key);
  // Runs a Lua script on the server (EVAL), which runs it as one step. The
  // script's answer as text (an integer in decimal); no value for nil.
  Result<std::optional<std::string>> Eval(std::string_view script, const std::vector<std::string_view>& keys,
                                          const std::vector<std::string_view>& args = {});

  // "127.0.0.1:6379 db 0".
  std::string Describe() const;

 private:
  struct ContextDeleter {
    void operator()(redisContext* context) const;
  };
  using Context = std::unique_ptr<redisContext, ContextDeleter>;
  struct Reply;

  Result<Context> Connect() const;
  Result<Context> Take();
  void GiveBack(Context context);
  // `effect`: whether the command may change what a second run of the
  // request would find (utils::Rerun); a read does not.
  Result<Reply> Command(const std::vector<std::string_view>& argv,
                        utils::Bulkhead::Effect effect = utils::Bulkhead::Effect::kChanges);

  const Options options_;
  utils::Bulkhead& bulkhead_;
  std::mutex mu_;
  std::vector<Context> idle_;
};

}  // namespace korvane::db
