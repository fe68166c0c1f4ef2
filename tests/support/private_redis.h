#pragma once
// A Redis server of a test's own, in a temporary directory on a free
// loopback port: for tests that freeze or stop their server, which the
// shared one must never be.
#include <hiredis/hiredis.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/redis.h"
#include "support/private_server.h"

namespace korvane::testsupport {

class PrivateRedis : public PrivateServer {
 public:
  PrivateRedis() : PrivateServer("redis") {}

  db::Redis::Options options() const { return {"127.0.0.1", port_, "", 0}; }

 private:
  std::vector<std::string> Command() const override {
    return {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--dir", dir_,
            "--save", "",   "--appendonly", "no", "--logfile", dir_ + "/redis.log"};
  }

  // This one works in its own directory.
  std::optional<bool> AnswersAsThisOne() const override {
    const timeval timeout{1, 0};
    redisContext* context = redisConnectWithTimeout("127.0.0.1", port_, timeout);
    std::optional<bool> own;
    if (context && !context->err) {
      auto* reply = static_cast<redisReply*>(redisCommand(context, "CONFIG GET dir"));
      if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2) {
        std::error_code error;
        own = std::filesystem::equivalent(reply->element[1]->str, dir_, error);
      }
      freeReplyObject(reply);
    }
    redisFree(context);
    return own;
  }
};

}  // namespace korvane::testsupport
