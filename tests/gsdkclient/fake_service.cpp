/*
 * Plays the server side of a framed RPC protocol on a loopback port, so client code can be tested
 * without the real service. An acceptor thread starts one reader thread per connection; each
 * reader parses frames into requests, records them and passes them to the current handler, which
 * answers through the reply methods. mu_ guards the shared state and write_mu_ serializes socket
 * writes. A second class runs the same service in a child process and learns its port through a
 * pipe.
 */
#include "tests/gsdkclient/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "gsdkclient/hprose/codec.h"
#include "gsdkclient/socket.h"

namespace korvane::gsdkclient::testing {

namespace {

// Replies written while the reader thread handles what one read brought are
// sent together when that is done.
thread_local std::string* batch = nullptr;
// Tells which connection the batch belongs to; bytes meant for another connection must not be
// added to it.
thread_local int batch_fd = -1;

int OpenListener(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets Listen bind the same port again while connections from the earlier listener are still
  // winding down.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
    throw std::runtime_error("fake service cannot listen");
  }
  return fd;
}

// Needed after binding to port 0, where the kernel picks the number.
int BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

// "C" s<n>"name" [a<n>{...}] "z"; names are ASCII, so <n> counts bytes.
void ParseCall(std::string_view call, Request& r) {
  // A body that is not a call leaves the name and arguments unset; the request is still recorded
  // and handled with its raw body.
  if (call.size() < 2 || call.front() != 'C' || call.back() != 'z') return;
  call = call.substr(1, call.size() - 2);
  const std::size_t quote = call.find('"');
  if (call.empty() || call[0] != 's' || quote == std::string_view::npos) return;
  const std::size_t length = std::stoul(std::string(call.substr(1, quote - 1)));
  r.name = std::string(call.substr(quote + 1, length));
  // For Cs3"add"a1{...}z the trimmed text has its quote at index 2, the name is the 3 bytes from
  // index 3, and the arguments start at 2 + 1 + 3 + 1 = 7, past the closing quote.
  std::string_view rest = call.substr(quote + 1 + length + 1);
  if (rest.empty()) return;
  auto [args, st] = hprose::Decode(rest);
  if (st.ok() && args.kind() == hprose::Value::Kind::kList) r.args = args.Items();
}

}  // namespace

std::string ResultBody(const hprose::Value& value) { return "R" + hprose::Encode(value) + "z"; }
std::string ErrorBody(const std::string& text) { return "E" + hprose::Encode(text) + "z"; }

FakeService::FakeService(Handler handler) : handler_(std::move(handler)) {
  const int fd = OpenListener(0);
  port_ = BoundPort(fd);
  listener_ = fd;
  acceptor_ = std::thread([this, fd] { AcceptLoop(fd); });
}

// The order matters. Joining the acceptor first means that no reader or descriptor can be added
// later. The shutdowns wake readers blocked on input, and mu_ is released before the joins because
// readers take it. Descriptors are closed last, so their numbers cannot be reused while a reader
// still holds them.
FakeService::~FakeService() {
  StopListening();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : readers_) t.join();
  for (int fd : fds_) ::close(fd);
}

void FakeService::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// Stops new connections only; established ones keep working. The exchange makes a second call
// return at once. Shutting the socket down makes the blocked accept fail, which ends the acceptor
// so that it can be joined before the descriptor is closed.
void FakeService::StopListening() {
  const int fd = listener_.exchange(-1);
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  acceptor_.join();
  ::close(fd);
}

// Reuses the port from construction, so clients can reconnect to the address they already know.
void FakeService::Listen() {
  if (listener_ >= 0) return;
  const int fd = OpenListener(port_);
  listener_ = fd;
  acceptor_ = std::thread([this, fd] { AcceptLoop(fd); });
}

void FakeService::AcceptLoop(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mu_);
    // Replies go to the most recently accepted connection.
    current_fd_ = fd;
    fds_.push_back(fd);
    ++connections_;
    readers_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

void FakeService::ServeConnection(int fd) {
  FrameReader reader(fd);
  ReceivedFrame frame;
  std::string pending;
  batch = &pending;
  batch_fd = fd;
  while (reader.Next(frame).ok()) {
    Request r;
    r.id = frame.id;
    r.body = frame.body;
    // Requests of the connection owner carry the signed header first.
    const std::size_t zero = r.body.find('\0');
    // With a header, the call starts just after the first zero byte: a header of 10 bytes puts the
    // zero at index 10 and the call at 11. Without one, parsing starts at 0.
    if (zero != std::string::npos) r.header = r.body.substr(0, zero);
    ParseCall(std::string_view(r.body).substr(zero == std::string::npos ? 0 : zero + 1), r);
    Handler handler;
    {
      std::lock_guard lock(mu_);
      if (recording_) requests_.push_back(r);
      // The handler is copied and then run without mu_, because the reply and close methods it
      // calls lock mu_ themselves. A replacement set meanwhile takes effect from the next request.
      handler = handler_;
    }
    cv_.notify_all();
    if (handler) handler(*this, r);
    // Flushing waits until no received input is left in the reader, so requests that arrived in
    // one read are answered in one write.
    if (!reader.Buffered() && !pending.empty()) {
      Send(fd, pending);
      pending.clear();
    }
  }
  if (!pending.empty()) Send(fd, pending);
  // pending is a local, so the pointer must not outlive this function.
  batch = nullptr;
}

// CloseConnection calls this while holding mu_, so the lock order is mu_ before write_mu_; taking
// mu_ in here would risk a deadlock.
void FakeService::Send(int fd, const std::string& bytes) {
  std::lock_guard lock(write_mu_);
  WriteFrames(fd, {bytes});
}

void FakeService::WriteRaw(const std::string& bytes) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = current_fd_;
  }
  if (batch != nullptr && batch_fd == fd) {
    batch->append(bytes);
  } else {
    Send(fd, bytes);
  }
}

void FakeService::Reply(uint32_t id, const std::string& body) { WriteRaw(Frame(id, body)); }
void FakeService::ReplyValue(uint32_t id, const hprose::Value& value) { Reply(id, ResultBody(value)); }
void FakeService::ReplyError(uint32_t id, const std::string& text) { Reply(id, ErrorBody(text)); }

void FakeService::CloseConnection() {
  std::lock_guard lock(mu_);
  if (current_fd_ < 0) return;
  // What this handler wrote so far goes out before the close.
  if (batch != nullptr && batch_fd == current_fd_ && !batch->empty()) {
    Send(current_fd_, *batch);
    batch->clear();
  }
  // Only shuts down: the reader sees the end of its input and leaves, while the descriptor stays
  // in fds_ for the destructor to close.
  shutdown(current_fd_, SHUT_RDWR);
}

FakeServiceProcess::FakeServiceProcess(FakeService::Handler handler) {
  int ports[2];
  if (pipe(ports) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with its caller, also one that leaves without its destructors.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ports[0]);
    FakeService fake(std::move(handler));
    // Recorded requests would pile up in the child's memory, where the parent cannot read them.
    fake.SetRecording(false);
    const int port = fake.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    // Serves until the caller ends it.
    ::close(ports[1]);
    for (;;) pause();
  }
  ::close(ports[1]);
  // The parent has closed its own write end by now, so a child that dies early makes read return 0
  // and this throws instead of blocking forever.
  if (pid_ < 0 || read(ports[0], &port_, sizeof port_) != sizeof port_) {
    ::close(ports[0]);
    throw std::runtime_error("the fake service did not start");
  }
  ::close(ports[0]);
}

FakeServiceProcess::~FakeServiceProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Reaps the killed child, which would otherwise remain as a zombie.
  waitpid(pid_, nullptr, 0);
}

std::vector<Request> FakeService::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

// n is the total recorded so far, not the number of new arrivals, so requests that came before the
// call count. Returns false if 20 seconds pass first.
bool FakeService::WaitForRequests(std::size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
}

}  // namespace korvane::gsdkclient::testing
