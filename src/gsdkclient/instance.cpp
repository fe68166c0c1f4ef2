/*
 * Opens connections to the game service, passes each call through a seat limit and a reconnect
 * loop, signs what goes out, and keeps one default connection for the process. NewInstance hangs
 * Invoke and Sign on the client. Invoke takes a seat, then alternates Attempt and Reconnect until
 * there is a result to return. Client info taken from the arguments reaches Sign through the call
 * context. Attempts share rmu_ and Reconnect holds it alone, so the client is never initialised
 * again under a running attempt.
 */
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "gsdkclient/gsdkclient.h"
#include "gsdkclient/hprose/convert.h"
#include "utils/bulkhead.h"
#include "utils/utils.h"

namespace korvane::gsdkclient {

namespace {

constexpr char kClientInfoKey[] = "clientinfo";

bool NeedsReconnect(const std::string& error) {
  // Failures are told apart by message text, so rewording one of these errors stops the
  // reconnects. Any other error goes back to the caller at once.
  return error == "service stopped" || error.find("connection refused") != std::string::npos ||
         error.find(kErrClientIsAlreadyClosed) != std::string::npos;
}

std::atomic<std::shared_ptr<Instance>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<Instance>> slot;
  return slot;
}

}  // namespace

// The handle points at api_ but shares ownership of the whole instance, so the client behind it
// lives as long as the handle. The instance must itself be held by a shared_ptr.
GSDK Instance::NewClient() { return GSDK(std::shared_ptr<const GsdkAPIs>(shared_from_this(), &api_)); }

Result<Value> Instance::Invoke(const std::string& name, hprose::List& args, hprose::CallContext& context,
                               const hprose::Client::NextInvoke& next) {
  const int64_t now = curConcurrent_.fetch_add(1) + 1;
  int64_t seen = maxConcurrent_.load();
  // A failed exchange reloads seen, so the loop ends once another thread has stored an equal or
  // higher peak. Calls still waiting for a seat are counted too.
  while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {
  }
  // Lowers the count on every way out, including an exception.
  struct Leave {
    std::atomic<int64_t>& count;
    ~Leave() { count.fetch_sub(1); }
  } leave{curConcurrent_};

  // From here the call may wait on the service: behind a reconnect, for a
  // place among the calls in flight, for the reply. It waits in the
  // service's bulkhead, once for all attempts, and a pooled MariaDB
  // connection the task keeps idle goes back first.
  utils::Bulkhead::Seat seat =
      utils::Bulkhead::For("game " + option_.IP + ":" + std::to_string(option_.Port)).TakeForCall();
  if (!seat) {
    context.replied = false;
    return {Value(), Status::Fail("busy: " + seat.Why())};
  }

  // Done before the loop, so a repeated attempt does not strip a second argument.
  if (name == "OpDataX" && !args.empty()) {
    std::string info;
    hprose::From(args.front(), info);
    context.values[kClientInfoKey] = std::move(info);
    args.erase(args.begin());
  }

  // A negative count still allows one reconnect: it ends the call at the
  // first reconnect that fails, and bounds the reconnects of a call.
  const int64_t max_reconnects = std::max<int64_t>(option_.RetryCount, 0) + 1;
  int64_t reconnects = 0;
  int64_t failed = 0;
  for (;;) {
    Result<Value> result = Attempt(name, args, context, next);
    // With RetryCount 10 there are at most 11 reconnects and so 12 attempts; the last result is
    // returned even if it asks for another reconnect.
    if (result.ok() || !NeedsReconnect(result.status.message()) || reconnects >= max_reconnects) {
      return result;
    }
    ++reconnects;
    if (Status st = Reconnect(failed); !st.ok()) {
      // Failed reconnects add up over the whole call and a success does not reset them. With
      // RetryCount 10 the eleventh failure ends the call with the reconnect's error, not the
      // attempt's.
      if (failed >= option_.RetryCount) {
        context.replied = false;
        return {Value(), st};
      }
      ++failed;
    }
  }
}

Result<Value> Instance::Attempt(const std::string& name, hprose::List& args, hprose::CallContext& context,
                                const hprose::Client::NextInvoke& next) {
  // Held for the whole call and released on return; Invoke must not hold it when calling
  // Reconnect, which would then wait for itself.
  std::shared_lock lock(rmu_);
  // Read after the lock is taken, so time spent waiting behind a reconnect does not count as a
  // slow call.
  const auto start = std::chrono::steady_clock::now();
  Result<Value> result = next(name, args, context);
  if (option_.SlowLimit > 0) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() >= option_.SlowLimit) {
      std::printf("[%s] gsdk call times exceeds %lld seconds\n", name.c_str(),
                  static_cast<long long>(option_.SlowLimit));
      std::fflush(stdout);
    }
  }
  return result;
}

Status Instance::Reconnect(int64_t failed_before) {
  std::unique_lock lock(rmu_);
  Status st = client_->Init();
  // The pause keeps the exclusive lock, so other calls wait it out too. It is skipped on the
  // failure that makes Invoke give up.
  if (!st.ok() && failed_before < option_.RetryCount && option_.RetryInterval > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(option_.RetryInterval));
  }
  return st;
}

Result<std::string> Instance::Sign(std::string request, hprose::CallContext& context,
                                   const hprose::Client::NextFilter& next) const {
  // Read once, so the time sent in clear is the one inside the digest.
  const std::string time = std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string header =
      option_.AppID + "|" + time + "|" + utils::Md5Sum(option_.AppID + "&" + time + "&" + option_.AuthKey);
  if (auto it = context.values.find(kClientInfoKey); it != context.values.end()) header += it->second;
  // The zero byte marks where the header ends and the request begins.
  header += '\0';
  return next(header + request, context);
}

Result<std::shared_ptr<Instance>> NewInstance(Option& option) {
  // The defaults are written back into the caller's option. A RetryCount of 0 becomes 10, so only
  // a negative value asks for fewer reconnects than 1 does.
  if (option.MaxConcurrentRequests < 1) option.MaxConcurrentRequests = 51200;
  if (option.RetryInterval == 0) option.RetryInterval = 500;
  if (option.RetryCount == 0) option.RetryCount = 10;

  std::shared_ptr<Instance> instance(new Instance());
  instance->option_ = option;
  auto [client, st] =
      NewFullDuplexTCPClient({"tcp4://" + option.IP + ":" + std::to_string(option.Port) + "/"});
  if (!st.ok()) return {nullptr, st};
  client->MaxConcurrentRequests = static_cast<int>(option.MaxConcurrentRequests);
  if (Status init = client->Init(); !init.ok()) return {nullptr, init};
  // The handlers hold a plain pointer because the instance owns the client; a shared_ptr here
  // would form a cycle and neither would be freed.
  Instance* self = instance.get();
  client->AddInvokeHandler(
      [self](const std::string& name, hprose::List& args, hprose::CallContext& context,
             const hprose::Client::NextInvoke& next) { return self->Invoke(name, args, context, next); });
  client->AddAfterFilterHandler(
      [self](std::string request, hprose::CallContext& context, const hprose::Client::NextFilter& next) {
        return self->Sign(std::move(request), context, next);
      });
  instance->client_ = std::move(client);
  // Must follow the move above, since client_ is empty until then.
  instance->api_.Bind(instance->client_.get());
  return {instance, {}};
}

std::shared_ptr<Instance> DefaultInstance() { return DefaultSlot().load(); }

void SetDefaultInstance(std::shared_ptr<Instance> instance) { DefaultSlot().store(std::move(instance)); }

Status Connect(Option& option) {
  auto [instance, st] = NewInstance(option);
  // A failed connect leaves the previous default in place.
  if (!st.ok()) return st;
  SetDefaultInstance(std::move(instance));
  return {};
}

GSDK Client() {
  // Loaded once, so a default replaced meanwhile cannot vanish between the check and the use.
  // Without a default the caller gets an empty GSDK.
  std::shared_ptr<Instance> instance = DefaultInstance();
  return instance ? instance->NewClient() : GSDK();
}

}  // namespace korvane::gsdkclient
