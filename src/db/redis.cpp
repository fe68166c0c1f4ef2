/*
 * Sends each command over hiredis on a connection that no other call uses at the same time. The
 * public methods build the argument list and hand it to Command, which waits for a bulkhead seat,
 * takes an idle connection or opens one, sends, puts the connection back and copies the reply out
 * of hiredis memory. The methods then turn the reply's type into a value, no value or an error.
 * The idle list is the state that calls share, guarded by mu_; nothing waits on the network while
 * holding that lock.
 */
#include "db/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include "utils/bulkhead.h"

namespace korvane::db {
namespace {

// Neither connecting nor a command may wait for ever on a server that has
// stopped answering.
constexpr timeval kTimeout{3, 0};
// Limits the idle connections kept, not the number open at once: with ten idle, one more given
// back is closed.
constexpr size_t kMaxIdle = 10;

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// An idle connection has nothing to read; readable means the server closed
// it (a restart, an idle time-out) while it sat in the pool.
bool ClosedByServer(const redisContext& context) {
  // The time-out of 0 makes poll return at once. A hang-up or a failing poll (-1) also counts as
  // closed, which costs just a new connection.
  pollfd fd{context.fd, POLLIN, 0};
  return poll(&fd, 1, 0) != 0;
}

}  // namespace

struct Redis::Reply {
  int type = 0;
  std::string text;
  long long integer = 0;
};

void Redis::ContextDeleter::operator()(redisContext* context) const { redisFree(context); }

// options_ is declared before bulkhead_, so it is already filled when the bulkhead's name is built
// from it; the parameter has been moved from by then.
Redis::Redis(Options options)
    : options_(std::move(options)),
      bulkhead_(utils::Bulkhead::For("redis " + options_.host + ":" + std::to_string(options_.port))) {}

Redis::~Redis() = default;

std::string Redis::Describe() const {
  return options_.host + ":" + std::to_string(options_.port) + " db " + std::to_string(options_.db);
}

Result<Redis::Context> Redis::Connect() const {
  std::string address = options_.host + ":" + std::to_string(options_.port);
  Context context(redisConnectWithTimeout(options_.host.c_str(), options_.port, kTimeout));
  if (!context) return Result<Context>::Fail("redis: dial " + address + ": out of memory");
  if (context->err) return Result<Context>::Fail("redis: dial " + address + ": " + context->errstr);
  redisSetTimeout(context.get(), kTimeout);
  // Lengths go with the texts, so a password with spaces or NUL bytes arrives whole. No reply
  // means the connection failed, an error reply that the server refused.
  auto run = [&](std::vector<const char*> argv, std::vector<size_t> lengths) -> Status {
    std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(
        redisCommandArgv(context.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!reply) return Status::Fail("redis: " + std::string(context->errstr));
    if (reply->type == REDIS_REPLY_ERROR) return Status::Fail(std::string(reply->str, reply->len));
    return {};
  };
  // AUTH goes before SELECT, since a server that asks for a password refuses other commands until
  // then.
  if (!options_.password.empty()) {
    Status st = run({"AUTH", options_.password.c_str()}, {4, options_.password.size()});
    if (!st.ok()) return {nullptr, st};
  }
  if (options_.db != 0) {
    std::string db = std::to_string(options_.db);
    Status st = run({"SELECT", db.c_str()}, {6, db.size()});
    if (!st.ok()) return {nullptr, st};
  }
  return {std::move(context), {}};
}

// Tries the newest idle connection first: with A, B, C idle and C closed by the server, C is
// freed, B returned and A kept. Connect runs after the lock is released, so a slow server does not
// hold up other callers here.
Result<Redis::Context> Redis::Take() {
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      Context context = std::move(idle_.back());
      idle_.pop_back();
      if (!ClosedByServer(*context)) return {std::move(context), {}};
    }
  }
  return Connect();
}

void Redis::GiveBack(Context context) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(context));
}

Result<Redis::Reply> Redis::Command(const std::vector<std::string_view>& argv, utils::Bulkhead::Effect effect) {
  // Connecting and the reply may each take up to kTimeout on a server that
  // stopped answering: the call waits in the server's bulkhead, and a pooled
  // MariaDB connection the task keeps idle goes back first. A read leaves
  // the request one that may be run again.
  utils::Bulkhead::Seat seat = bulkhead_.TakeForCall(utils::Bulkhead::Span::kCall, effect);
  if (!seat) return Result<Reply>::Fail("redis " + Describe() + ": busy: " + seat.Why());
  auto [context, st] = Take();
  if (!st.ok()) return {Reply{}, st};
  std::vector<const char*> parts;
  std::vector<size_t> lengths;
  for (std::string_view part : argv) {
    parts.push_back(part.data());
    lengths.push_back(part.size());
  }
  std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(
      redisCommandArgv(context.get(), static_cast<int>(parts.size()), parts.data(), lengths.data())));
  // Without a reply the connection is out of step or gone; it is dropped
  // here and the next call connects anew.
  if (!reply) return Result<Reply>::Fail("redis: " + std::string(context->errstr));
  // An error reply is still a complete one, so the connection is in step and goes back before the
  // type is checked. The reply owns its memory and stays readable afterwards.
  GiveBack(std::move(context));
  Reply out{reply->type, std::string(reply->str ? reply->str : "", reply->str ? reply->len : 0),
            reply->integer};
  if (out.type == REDIS_REPLY_ERROR) return Result<Reply>::Fail(out.text);
  return {std::move(out), {}};
}

Result<std::optional<std::string>> Redis::Get(std::string_view key) {
  auto [reply, st] = Command({"GET", key}, utils::Bulkhead::Effect::kReads);
  if (!st.ok()) return {std::nullopt, st};
  if (reply.type == REDIS_REPLY_NIL) return {};
  if (reply.type != REDIS_REPLY_STRING)
    return Result<std::optional<std::string>>::Fail("redis: unexpected reply");
  return {std::move(reply.text), {}};
}

Status Redis::Set(std::string_view key, std::string_view value, std::chrono::seconds expiry) {
  std::string seconds = std::to_string(expiry.count());
  // The list holds views, so seconds must outlive the command. An expiry of 90 s adds EX 90; 0 or
  // less adds nothing.
  std::vector<std::string_view> argv{"SET", key, value};
  if (expiry.count() > 0) argv.insert(argv.end(), {"EX", seconds});
  return Command(argv).status;
}

Result<bool> Redis::SetNX(std::string_view key, std::string_view value, std::chrono::seconds expiry) {
  std::string seconds = std::to_string(expiry.count());
  std::vector<std::string_view> argv{"SET", key, value, "NX"};
  if (expiry.count() > 0) argv.insert(argv.end(), {"EX", seconds});
  auto [reply, st] = Command(argv);
  if (!st.ok()) return {false, st};
  // With NX the server answers a status when it set the key and nil when the key was there.
  return {reply.type == REDIS_REPLY_STATUS, {}};
}

Result<int64_t> Redis::Del(std::string_view key) {
  auto [reply, st] = Command({"DEL", key});
  if (!st.ok()) return {0, st};
  if (reply.type != REDIS_REPLY_INTEGER) return Result<int64_t>::Fail("redis: unexpected reply");
  return {reply.integer, {}};
}

Result<std::optional<std::string>> Redis::Eval(std::string_view script,
                                               const std::vector<std::string_view>& keys,
                                               const std::vector<std::string_view>& args) {
  std::string key_count = std::to_string(keys.size());
  // Two keys and one argument go out as EVAL script 2 k1 k2 a1; the count tells the server where
  // KEYS ends and ARGV begins.
  std::vector<std::string_view> argv{"EVAL", script, key_count};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto [reply, st] = Command(argv);
  if (!st.ok()) return {std::nullopt, st};
  switch (reply.type) {
    case REDIS_REPLY_NIL:
      return {};
    case REDIS_REPLY_INTEGER:
      return {std::to_string(reply.integer), {}};
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return {std::move(reply.text), {}};
    default:
      return Result<std::optional<std::string>>::Fail("redis: unexpected reply");
  }
}

}  // namespace korvane::db
