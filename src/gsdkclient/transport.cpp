#include "gsdkclient/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>
#include <unordered_map>

#include "gsdkclient/hprose/codec.h"
#include "gsdkclient/reply_memory.h"
#include "gsdkclient/socket.h"

namespace korvane::gsdkclient {

// A call's one-place mailbox. Whoever takes the call's entry out of
// `responses` (under the limiter's mutex) fills it exactly once; the call
// waits for that before it returns, so the slot can live on its stack. Its
// own mutex keeps woken callers off the limiter's mutex.
struct FullDuplexTCPClient::Slot {
  void Fill(std::string reply, Status failure, ReplyMemory share = {}, bool answer = false) {
    std::lock_guard lock(mu);
    data = std::move(reply);
    error = std::move(failure);
    memory = std::move(share);
    answered = answer;
    done = true;
    cv.notify_one();
  }

  std::chrono::steady_clock::time_point deadline;
  // The reply's frame has come and waits for its share of memory; under
  // the limiter's mutex.
  bool waiting_for_memory = false;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string data;
  Status error;
  ReplyMemory memory;
  bool answered = false;  // the failure is the service's answer
};

struct FullDuplexTCPClient::Connection {
  explicit Connection(int socket) : fd(socket) {}
  // The socket is closed only when both threads are gone, so its number
  // cannot be reused under a thread that still reads or writes it.
  ~Connection() { ::close(fd); }

  void Push(std::string frame) {
    {
      std::lock_guard lock(queue_mu);
      queue.push_back(std::move(frame));
    }
    queue_cv.notify_one();
  }

  void StopSender() {
    {
      std::lock_guard lock(queue_mu);
      stop = true;
    }
    queue_cv.notify_one();
  }

  void Join() {
    if (sender.joinable()) sender.join();
    if (receiver.joinable()) receiver.join();
  }

  const int fd;
  bool closed = false;                            // under the limiter's mutex
  std::atomic<bool> ending{false};                // set with `closed`, read by a memory wait
  std::unordered_map<uint32_t, Slot*> responses;  // under the limiter's mutex
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::vector<std::string> queue;  // frames for the sender
  bool stop = false;
  std::thread sender;
  std::thread receiver;
};

FullDuplexTCPClient::FullDuplexTCPClient() = default;

FullDuplexTCPClient::~FullDuplexTCPClient() {
  std::lock_guard init_lock(init_mu_);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = current_;
  }
  if (!conn) return;
  Close(conn, Status::Fail(kErrClientIsAlreadyClosed));
  conn->Join();
}

Status FullDuplexTCPClient::SetURIList(std::vector<std::string> uris) {
  if (uris.empty()) return Status::Fail("uriList must contain at least one uri");
  auto scheme = [](const std::string& uri) { return uri.substr(0, uri.find("://")); };
  const std::string first = scheme(uris.front());
  for (const std::string& uri : uris) {
    if (scheme(uri) != first) return Status::Fail("Not support multiple protocol");
  }
  if (first != "tcp" && first != "tcp4" && first != "tcp6") {
    return Status::Fail("unsupported scheme: " + first);
  }
  std::shuffle(uris.begin(), uris.end(), std::mt19937(std::random_device{}()));
  uri_ = uris.front();
  return {};
}

Status FullDuplexTCPClient::Init() {
  std::lock_guard init_lock(init_mu_);
  SocketOptions options{ReadBuffer,    WriteBuffer,       Linger,         NoDelay, KeepAlive,
                        KeepAliveIdle, KeepAliveInterval, KeepAliveProbes};
  auto [fd, dialled] = Dial(uri_, options);
  if (!dialled.ok()) return dialled;

  auto conn = std::make_shared<Connection>(fd);
  conn->responses.reserve(static_cast<std::size_t>(std::max(MaxConcurrentRequests, 1)));
  std::shared_ptr<Connection> previous;
  std::unordered_map<uint32_t, Slot*> pending;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(current_, conn);
    if (previous) pending = CloseLocked(previous);
    bound_ = MaxConcurrentRequests;
    request_count_ = 0;
    limiter_cv_.notify_all();
  }
  ReplyBudget::Process().Wake();
  // The owner reconnects with nothing in flight; anything left is failed.
  for (auto& [id, slot] : pending) slot->Fill(std::string(), Status::Fail(kErrClientIsAlreadyClosed));
  if (previous) previous->StopSender();
  conn->sender = std::thread([this, conn] { SendLoop(conn); });
  conn->receiver = std::thread([this, conn] { ReceiveLoop(conn); });
  if (previous) previous->Join();
  return {};
}

Result<std::string> FullDuplexTCPClient::SendAndReceive(std::string_view request,
                                                        hprose::CallContext& context) {
  const uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string frame = Frame(id, request);
  Slot slot;
  slot.deadline = std::chrono::steady_clock::now() + context.timeout;
  std::shared_ptr<Connection> conn;
  {
    std::unique_lock lock(mu_);
    // A closed client (or one never opened) has no bound worth waiting for.
    limiter_cv_.wait(lock, [this] { return request_count_ < bound_ || !current_ || current_->closed; });
    ++request_count_;
    if (!current_ || current_->closed || !current_->responses.emplace(id, &slot).second) {
      --request_count_;
      limiter_cv_.notify_one();
      return Result<std::string>::Fail(kErrClientIsAlreadyClosed);
    }
    conn = current_;
  }
  conn->Push(std::move(frame));

  std::unique_lock slot_lock(slot.mu);
  if (!slot.cv.wait_until(slot_lock, slot.deadline, [&slot] { return slot.done; })) {
    slot_lock.unlock();
    bool removed = false;
    bool waited_for_memory = false;
    {
      // Still pending: take it off the books so that a late reply is dropped.
      std::lock_guard lock(mu_);
      if (auto it = conn->responses.find(id); it != conn->responses.end() && it->second == &slot) {
        conn->responses.erase(it);
        --request_count_;
        limiter_cv_.notify_one();
        removed = true;
        waited_for_memory = slot.waiting_for_memory;
      }
    }
    // Otherwise a reply or a close claimed the slot in the same instant; it
    // is dropped, but the filler must be done with the slot first.
    if (!removed) {
      slot_lock.lock();
      slot.cv.wait(slot_lock, [&slot] { return slot.done; });
      waited_for_memory = slot.answered && !slot.error.ok();
    }
    if (!waited_for_memory) return Result<std::string>::Fail(kErrTimeout);
    context.replied = true;
    return Result<std::string>::Fail(kErrNoReplyMemory);
  }
  if (!slot.error.ok()) {
    context.replied = slot.answered;
    return {std::string(), slot.error};
  }
  context.memory = std::move(slot.memory);
  return {std::move(slot.data), {}};
}

void FullDuplexTCPClient::Close(const std::shared_ptr<Connection>& conn, const Status& error) {
  std::unordered_map<uint32_t, Slot*> pending;
  {
    std::lock_guard lock(mu_);
    pending = CloseLocked(conn);
  }
  ReplyBudget::Process().Wake();
  for (auto& [id, slot] : pending) slot->Fill(std::string(), error);
  conn->StopSender();
}

std::unordered_map<uint32_t, FullDuplexTCPClient::Slot*> FullDuplexTCPClient::CloseLocked(
    const std::shared_ptr<Connection>& conn) {
  if (conn->closed) return {};
  conn->closed = true;
  conn->ending = true;
  // Wakes the receiver out of its blocking read; the socket itself is closed
  // once the threads are gone.
  ::shutdown(conn->fd, SHUT_RDWR);
  if (conn == current_) {
    request_count_ = 0;
    limiter_cv_.notify_all();
  }
  return std::exchange(conn->responses, {});
}

void FullDuplexTCPClient::SendLoop(const std::shared_ptr<Connection>& conn) {
  std::vector<std::string> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(conn->queue_mu);
      conn->queue_cv.wait(lock, [&conn] { return conn->stop || !conn->queue.empty(); });
      if (conn->stop) return;
      batch.swap(conn->queue);
    }
    if (Status st = WriteFrames(conn->fd, batch); !st.ok()) {
      Close(conn, st);
      return;
    }
  }
}

void FullDuplexTCPClient::ReceiveLoop(const std::shared_ptr<Connection>& conn) {
  FrameReader reader(conn->fd);
  for (;;) {
    FrameHeader header;
    Status st = reader.NextHeader(header);
    if (st.ok()) st = Receive(conn, reader, header);
    if (!st.ok()) {
      Close(conn, st);
      return;
    }
  }
}

FullDuplexTCPClient::Slot* FullDuplexTCPClient::Claim(const std::shared_ptr<Connection>& conn, uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = conn->responses.find(id);
  if (it == conn->responses.end()) return nullptr;
  Slot* slot = it->second;
  conn->responses.erase(it);
  --request_count_;
  limiter_cv_.notify_one();
  return slot;
}

Status FullDuplexTCPClient::Receive(const std::shared_ptr<Connection>& conn, FrameReader& reader,
                                    const FrameHeader& header) {
  // A frame without the flag carries no id and so matches no call; a reply
  // whose call has given up is not kept either.
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(mu_);
    auto it = header.full_duplex ? conn->responses.find(header.id) : conn->responses.end();
    if (it == conn->responses.end()) return reader.SkipBody(header.length);
    it->second->waiting_for_memory = true;
    deadline = it->second->deadline;
  }
  // The bytes, and what decoding and converting them may build; a reply
  // that would need more than the bound takes the whole bound and decodes
  // within it, or fails at once when even its bytes would not fit.
  const std::size_t need = header.length + hprose::ReplyBudgetFor(header.length);
  ReplyBudget& budget = ReplyBudget::Process();
  if (budget.Limit() < header.length + hprose::kMinReplyBudget) {
    if (Slot* slot = Claim(conn, header.id)) {
      slot->Fill(std::string(),
                 Status::Fail("gsdk: a reply of " + std::to_string(header.length) +
                              " bytes, more than all replies in flight may hold (gsdk.max_reply_memory " +
                              std::to_string(budget.Limit()) + ")"),
                 {}, true);
    }
    return reader.SkipBody(header.length);
  }
  ReplyMemory memory = budget.Take(need, deadline, &conn->ending);
  if (!memory) {
    if (Slot* slot = Claim(conn, header.id))
      slot->Fill(std::string(), Status::Fail(kErrNoReplyMemory), {}, true);
    return reader.SkipBody(header.length);
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = conn->responses.find(header.id); it != conn->responses.end()) {
      it->second->waiting_for_memory = false;
    }
  }
  std::string body;
  if (Status st = reader.ReadBody(header.length, body); !st.ok()) return st;
  if (Slot* slot = Claim(conn, header.id)) slot->Fill(std::move(body), {}, std::move(memory), true);
  return {};
}

Result<std::unique_ptr<FullDuplexTCPClient>> NewFullDuplexTCPClient(std::vector<std::string> uris) {
  auto client = std::make_unique<FullDuplexTCPClient>();
  if (Status st = client->SetURIList(std::move(uris)); !st.ok()) return {nullptr, st};
  return {std::move(client), {}};
}

}  // namespace korvane::gsdkclient
