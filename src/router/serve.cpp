#include "router/serve.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "logs/logs.h"
#include "router/body_reader.h"
#include "router/idle_list.h"
#include "router/worker_pool.h"

namespace korvane::router {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// Streams and sockets bound to their I/O context's own executor type: no
// type-erased executor to copy on every operation.
using Stream = beast::basic_stream<tcp, net::io_context::executor_type, beast::unlimited_rate_policy>;
using Socket = Stream::socket_type;

namespace {

bool CarriesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The media type without parameters, lower case.
std::string MediaType(const std::string& content_type) {
  std::string type = Lower(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  size_t start = type.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : type.substr(start);
}

// The head of an answer: the handlers' headers in the order they set them,
// then type, framing and connection.
void AppendHead(std::string& out, const Answer& a, bool close, bool chunked, size_t length) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(a.status));
  char number[24];
  out += "HTTP/1.1 ";
  out.append(number, std::to_chars(number, number + sizeof number, a.status).ptr - number);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : a.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!a.content_type.empty()) {
    out += "Content-Type: ";
    out += a.content_type;
    out += "\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (a.status != 204 && a.status != 304 && a.status >= 200) {
    out += "Content-Length: ";
    out.append(number, std::to_chars(number, number + sizeof number, length).ptr - number);
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
}

std::string Head(const Answer& a, bool close, bool chunked, size_t length) {
  std::string out;
  AppendHead(out, a, close, chunked, length);
  return out;
}

std::string Chunk(std::string_view bytes) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string out = size;
  out.append(bytes);
  out += "\r\n";
  return out;
}

// Whether a header block holds a line folded onto the previous one (a line
// break followed by white space).
bool Folded(std::string_view head) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
       at = head.find("\r\n", at + 2)) {
    if (head[at + 2] == ' ' || head[at + 2] == '\t') return true;
  }
  return false;
}

// The cores this process may run on (its affinity, which a container or
// taskset narrows), for one I/O thread per core at most.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, int(std::thread::hardware_concurrency()));
}

}  // namespace

struct Server::Impl {
  Impl(const EngineOptions& o, Routing r)
      : options(o),
        routing(std::move(r)),
        io_threads(o.io_threads > 0 ? o.io_threads : UsableCores()),
        budget(o.max_body_memory, [this] { ReturnMemorySoon(); }),
        pool(o.workers, o.queue, o.worker_idle, {}, o.max_threads) {
    for (int i = 0; i < io_threads; ++i) {
      idle.push_back(std::make_unique<IdleList>());
      ios.push_back(std::make_unique<net::io_context>(1));
      keep.push_back(net::make_work_guard(*ios.back()));
      acceptors.push_back(std::make_unique<Acceptor>(ios.back()->get_executor()));
      accept_retry.push_back(std::make_unique<net::steady_timer>(*ios.back()));
    }
    trim_timer.emplace(*ios.front());
  }

  class Session;

  void Accept(size_t io);
  void Admit(Socket socket, size_t io);
  bool MakeRoom();
  void CloseLongestIdle(size_t io);
  size_t LongestIdleThread() const;

  // Above nine tenths of the connection limit, waiting for a request's
  // first byte or for its headers is cut short.
  bool UnderPressure() const {
    return int64_t{connections.load(std::memory_order_relaxed)} * 10 > int64_t{options.max_connections} * 9;
  }
  std::chrono::milliseconds Deadline(std::chrono::milliseconds normal) const {
    return UnderPressure() ? std::min(normal, options.pressure_timeout) : normal;
  }

  // After a large body is freed, the allocator's free blocks go back to the
  // system a moment later (once for a burst), so the process shrinks back
  // to its idle size instead of keeping its peak.
  void ReturnMemorySoon() {
    if (stopping || trim_pending.exchange(true)) return;
    net::post(*ios.front(), [this] {
      trim_timer->expires_after(std::chrono::seconds(1));
      trim_timer->async_wait([this](beast::error_code ec) {
        trim_pending = false;
        if (!ec) malloc_trim(0);
      });
    });
  }

  // Sessions that outlive Stop go with the I/O contexts and still count
  // themselves out: everything they touch is declared before them.
  const EngineOptions options;
  const Routing routing;
  const int io_threads;
  std::atomic<int> connections{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> trim_pending{false};
  BodyBudget budget;
  // Per I/O thread, beside `ios`.
  std::vector<std::unique_ptr<IdleList>> idle;
  // Connections to close for newcomers at the limit, and whether a run of
  // CloseLongestIdle is on its way to close them.
  std::atomic<int> closes_owed{0};
  std::atomic<bool> closing{false};
  WorkerPool pool;
  // One context per I/O thread, each run by its thread alone: a connection
  // lives on one of them, so its steps need no strand, and the threads never
  // contend for one event queue.
  std::vector<std::unique_ptr<net::io_context>> ios;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  // Every I/O thread accepts from the one listening socket (each through a
  // descriptor of its own) and keeps what it accepted: a burst of new
  // connections is taken by all threads at once, and the one after it does
  // not wait behind the whole burst on a single thread.
  using Acceptor = net::basic_socket_acceptor<tcp, net::io_context::executor_type>;
  static constexpr int kAcceptBurst = 16;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::vector<std::unique_ptr<net::steady_timer>> accept_retry;
  std::optional<net::steady_timer> trim_timer;
  std::vector<std::thread> threads;
};

// One connection. Every step on the socket runs on the session's I/O thread,
// and the request being read (its parser, its body's rate timer) is that
// thread's alone; a worker that made an answer writes what the socket takes
// at once and hands the rest to the I/O thread. A worker that streams an
// answer hands each chunk to that thread and waits until it is written, so
// a slow reader holds back its producer.
class Server::Impl::Session : public std::enable_shared_from_this<Session>, public IdleList::Link {
 public:
  Session(Impl& server, Socket socket, size_t io)
      : server_(server), io_(io), stream_(std::move(socket)), rate_timer_(stream_.get_executor()) {
    ++server_.connections;
  }
  ~Session() {
    server_.idle[io_]->Remove(*this);
    --server_.connections;
  }

  // On the session's own I/O thread.
  void Start() {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
    stream_.socket().non_blocking(true, ec);
    WaitForRequest();
  }

  // At the connection limit, on the session's thread: the connection waited
  // longest for a request of all, and is the cheapest to lose.
  void CloseIdle() {
    server_.idle[io_]->Remove(*this);
    Close();
  }

 private:
  using Clock = std::chrono::steady_clock;

  const EngineOptions& options() const { return server_.options; }

  bool OnItsThread() { return stream_.get_executor().running_in_this_thread(); }

  // Between requests: nothing is held but the socket until the first byte.
  // On the I/O thread.
  void WaitForRequest() {
    if (buffer_.size() > 0) return ReadHeader();
    server_.idle[io_]->Push(*this, Clock::now().time_since_epoch().count());
    stream_.expires_after(server_.Deadline(options().idle_timeout));
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->server_.idle[self->io_]->Remove(*self);
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    ++request_number_;
    too_slow_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(options().max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    stream_.expires_after(server_.Deadline(options().header_timeout));
    ParseHeader();
  }

  // The header is parsed in the session's buffer as its bytes arrive, and
  // what the parser took is looked at before it goes: a line folded onto
  // the previous one is refused, where the parser would join it silently
  // and a proxy in front may have read it as a header of its own. The
  // parser takes a header line only once it has seen that the next one
  // does not continue it, so a fold never spans two takes.
  void ParseHeader() {
    beast::error_code ec;
    size_t used = parser_->put(buffer_.data(), ec);
    bool folded = Folded(std::string_view(static_cast<const char*>(buffer_.data().data()), used));
    buffer_.consume(used);
    if (folded) return OnHeader(http::error::bad_field);
    if (ec == http::error::need_more) {
      stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
        if (ec) return self->Close();
        self->buffer_.commit(n);
        self->ParseHeader();
      });
      return;
    }
    OnHeader(ec);
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return Refuse(431);
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec) return IsParseError(ec) ? Refuse(400) : Close();
    const auto& msg = parser_->get();
    int lengths = 0;
    for (const auto& field : msg) lengths += field.name() == http::field::content_length ? 1 : 0;
    bool chunked = parser_->chunked();
    if (lengths > 1 || (lengths == 1 && (chunked || msg.count(http::field::transfer_encoding) > 0))) {
      return Refuse(400);
    }
    if (msg.count(http::field::transfer_encoding) > 0 && !chunked) return Refuse(400);
    // A request names one host, in one Host header, which HTTP/1.1 requires
    // and HTTP/1.0 clients may leave out (RFC 9112, section 3.2): a list of
    // hosts is two answers to where the request goes.
    size_t hosts = msg.count(http::field::host);
    if (hosts > 1 || (msg.version() >= 11 && hosts == 0)) return Refuse(400);
    if (hosts == 1 && msg[http::field::host].find_first_of(", \t") != std::string_view::npos) return Refuse(400);

    request_ = Request{};
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    std::string raw_path = request_.target.substr(0, request_.target.find('?'));
    if (!Unescape(raw_path, false, request_.path)) request_.path = raw_path;
    for (const auto& field : msg) request_.headers.emplace_back(field.name_string(), field.value());
    request_.remote_addr = remote_;

    size_t limit = server_.routing.body_limit(request_.method, request_.path);
    boost::optional<std::uint64_t> length = parser_->content_length();
    if (length && *length > limit) return Refuse(413);
    keep_alive_ = msg.keep_alive();
    head_only_ = request_.method == "HEAD";
    request_.received = Clock::now();
    Answer first = server_.routing.dispatch(request_, !parser_->is_done());
    if (!first.with_body) return AnswerUnread(std::move(first), length);
    with_body_ = std::move(first.with_body);

    BudgetedBody::value_type& body = parser_->get().body();
    body.charge = BodyCharge(server_.budget);
    body.declared = length.has_value();
    body.ceiling = length ? static_cast<size_t>(*length) : limit;
    if (length && ArrivedWhole(static_cast<size_t>(*length))) body.charge.Complete();
    body_started_ = Clock::now();
    body_reads_ = 0;
    watched_ = request_number_;
    parser_->body_limit(limit);
    if (beast::iequals(msg[http::field::expect], "100-continue") && !parser_->is_done()) {
      auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(options().write_timeout);
      net::async_write(stream_, net::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  // The chain decided on the headers alone (a refused token, say), so the
  // body is never read nor held. One that came whole with its header is
  // passed over and the connection goes on; after any other the connection
  // ends, since where the next request would start is unknown.
  void AnswerUnread(Answer answer, boost::optional<std::uint64_t> length) {
    if (!parser_->is_done()) {
      if (length && buffer_.size() >= *length) {
        buffer_.consume(static_cast<size_t>(*length));
      } else {
        keep_alive_ = false;
      }
    }
    parser_.reset();
    Deliver(std::move(answer));
  }

  // A body that came whole with its header is complete from its first
  // byte, so it may take from the share kept for complete bodies.
  bool ArrivedWhole(size_t length) {
    if (buffer_.size() >= length) return true;
    beast::error_code ec;
    size_t waiting = stream_.socket().available(ec);
    return !ec && buffer_.size() + waiting >= length;
  }

  void ReadBody() {
    if (parser_->is_done()) return Hand();
    // The first read parses what came with the header, which is most often
    // the whole body: only a body still unfinished after it is watched.
    if (body_reads_++ == 1) WatchRate();
    if (too_slow_) return Refuse(408);
    stream_.expires_after(options().body_timeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (self->too_slow_) return self->Refuse(408);
                            if (ec == http::error::body_limit) return self->Refuse(413);
                            if (ec == net::error::no_memory) return self->Refuse(503);
                            if (ec) return IsParseError(ec) ? self->Refuse(400) : self->Close();
                            self->ReadBody();
                          });
  }

  // Besides making progress, a body keeps up a minimum average rate once
  // the grace after its header has passed, or it is cut: a trickle holds
  // its connection for no longer than the grace whatever it declared.
  void WatchRate() {
    const double rate = static_cast<double>(options().body_min_rate);
    if (rate <= 0) return;
    // When the bytes received so far fall behind the rate.
    size_t received = parser_->get().body().bytes.size();
    auto behind = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(received / rate));
    Clock::time_point check = body_started_ + std::max<Clock::duration>(options().body_rate_grace, behind);
    Clock::time_point now = Clock::now();
    if (check <= now) {
      if (now - body_started_ > options().body_rate_grace) {
        too_slow_ = true;
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
        return;
      }
      check = now + std::chrono::milliseconds(1);
    }
    // A completion already queued when the body ends still runs: it finds
    // another request's number, or none, and leaves that request alone.
    rate_timer_.expires_at(check);
    rate_timer_.async_wait([self = shared_from_this(), number = request_number_](beast::error_code ec) {
      if (!ec && number == self->watched_) self->WatchRate();
    });
  }

  // The body is read, refused or dropped: its timer has nothing left to watch.
  void StopWatching() {
    watched_ = 0;
    rate_timer_.cancel();
  }

  // What the client sent is no HTTP; a client that closed or went quiet
  // mid-request gets no answer.
  static bool IsParseError(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  // The body as the chain sees it; false when the budget had no room for
  // what its parsing copies.
  bool TakeBody(BudgetedBody::value_type& read, Body& body) {
    read.charge.Complete();
    std::string type = request_.HeaderValue("Content-Type");
    std::string media = MediaType(type);
    if (media == "multipart/form-data") {
      PartsRead parts = ReadMultipart(type, std::move(read.bytes), std::move(read.charge), body);
      if (parts == PartsRead::kMalformed) body.error = "http: malformed request body";
      return parts != PartsRead::kNoMemory;
    }
    // The form's values are copies of the text.
    if (media == "application/x-www-form-urlencoded" && !read.charge.Take(read.bytes.size())) return false;
    body.raw = std::move(read.bytes);
    if (media == "application/x-www-form-urlencoded") body.form = ParseQuery(body.raw);
    body.held = std::make_shared<BodyCharge>(std::move(read.charge));
    return true;
  }

  // The request is complete: the rest of its chain runs, from its first
  // step that may block on a worker.
  void Hand() {
    stream_.expires_never();
    StopWatching();
    auto& msg = parser_->get();
    Body body;
    if (CarriesBody(request_.method) && !msg.body().bytes.empty() && !TakeBody(msg.body(), body)) {
      return Refuse(503);
    }
    parser_.reset();
    request_.received = Clock::now();
    Deliver(std::exchange(with_body_, nullptr)(std::move(body)));
  }

  // On the I/O thread: an answer the chain made, or the rest of the chain.
  void Deliver(Answer answer) {
    if (!answer.rest) {
      // A stream's steps read stores and wait for the reader: a worker's work.
      if (!answer.stream || head_only_) return WriteAnswer(std::move(answer));
      answer.rest = [a = std::make_shared<Answer>(std::move(answer))] { return std::move(*a); };
    }
    auto self = shared_from_this();
    bool queued = server_.pool.TrySubmit([self, rest = std::move(answer.rest)]() mutable {
      // The chain goes with its last step, and with it the request and its
      // body's share of the budget, before the answer is written: the next
      // body, of this client or another, finds that share free.
      // A run put aside unwinds from here to its worker, or, where a step
      // swallowed its unwinding, returns as one: the pool keeps the task and
      // runs it again.
      Answer answer = rest();
      if (utils::Rerun::Aside()) return;
      rest = nullptr;
      if (answer.stream && !self->head_only_) return self->StreamAnswer(std::move(answer));
      self->WriteAnswer(std::move(answer));
    });
    if (!queued) {
      Answer busy;
      busy.status = 503;
      busy.content_type = "application/json; charset=utf-8";
      busy.body = R"({"err":1,"data":null,"msg":"服务繁忙"})";
      WriteAnswer(std::move(busy));
    }
  }

  // Runs on the I/O thread or on the worker that made the answer: at that
  // point the socket has nothing in progress, so the worker writes what it
  // takes at once itself (the socket is non-blocking), sparing the bytes a
  // hand-over. What does not fit the socket's buffer, the next request and
  // the close go on on the I/O thread. The session's buffer keeps its
  // capacity from one answer to the next.
  void WriteAnswer(Answer answer) {
    bool close = !keep_alive_ || server_.stopping;
    out_.clear();
    AppendHead(out_, answer, close, false, answer.body.size());
    if (!head_only_) out_ += answer.body;
    size_t done = 0;
    beast::error_code ec;
    while (done < out_.size()) {
      done += stream_.socket().write_some(net::buffer(out_.data() + done, out_.size() - done), ec);
      if (ec) break;
    }
    bool failed = ec && ec != net::error::would_block && ec != net::error::try_again;
    if (OnItsThread()) return AfterWrite(done, failed, close);
    net::post(stream_.get_executor(),
              [self = shared_from_this(), done, failed, close] { self->AfterWrite(done, failed, close); });
  }

  // On the I/O thread: what the socket did not take at once, then the next
  // request or the end.
  void AfterWrite(size_t done, bool failed, bool close) {
    if (failed) return Close();
    if (done == out_.size()) return AfterAnswer(close);
    stream_.expires_after(options().write_timeout);
    net::async_write(stream_, net::buffer(out_.data() + done, out_.size() - done),
                     [self = shared_from_this(), close](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->AfterAnswer(close);
                     });
  }

  void AfterAnswer(bool close) {
    if (close) return Linger();
    WaitForRequest();
  }

  // On the worker: the head, then one chunk per write of the step, each
  // written before the next is made.
  void StreamAnswer(Answer answer) {
    bool close = !keep_alive_ || server_.stopping;
    class WireSink : public Sink {
     public:
      explicit WireSink(Session& s) : s_(s) {}
      bool Write(std::string_view bytes) override {
        if (s_.left_) failed_ = lost_ = true;
        if (failed_) return false;
        if (bytes.empty()) return true;
        if (!s_.WriteAndWait(Chunk(bytes))) failed_ = lost_ = true;
        return !failed_;
      }
      void Fail() override { failed_ = true; }
      void WhenLeft(std::function<void()> left) override {
        std::lock_guard lock(s_.leave_mu_);
        s_.when_left_ = std::move(left);
        if (s_.left_ && s_.when_left_) s_.when_left_();
      }
      bool failed_ = false;
      bool lost_ = false;  // the reader, not the producer, failed

     private:
      Session& s_;
    } sink(*this);
    if (answer.content_type.empty()) answer.content_type = "application/octet-stream";
    // While the answer streams, a close (the write deadline's included)
    // resets the connection: a reader that stopped is cut off at once, and
    // what the kernel still holds for it is dropped, not sent at its pace.
    left_ = false;
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->SetLinger(true);
      self->streaming_ = self->request_number_;
      self->WatchClient(self->streaming_);
    });
    bool ok = WriteAndWait(Head(answer, close, true, 0));
    sink.lost_ = !ok;
    while (ok) {
      bool more = false;
      try {
        more = answer.stream(sink);
      } catch (const std::exception& e) {
        logs::Error("[Recovery] stream failed:", e.what());
        sink.failed_ = true;
      } catch (...) {
        logs::Error("[Recovery] stream failed: unknown exception");
        sink.failed_ = true;
      }
      if (sink.failed_) ok = false;
      if (!more) break;
    }
    sink.WhenLeft(nullptr);
    answer.stream = nullptr;  // the cursor it holds goes now, not with the session
    if (ok) sink.lost_ = !(ok = WriteAndWait("0\r\n\r\n"));
    auto self = shared_from_this();
    net::post(stream_.get_executor(), [self, ok, close, lost = sink.lost_] {
      self->streaming_ = 0;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);  // the watch on the client
      // A cut answer ends the connection without its last chunk, so the
      // client sees a broken download instead of a short file.
      if (lost) return self->Close();
      self->SetLinger(false);
      if (!ok) return self->Close();
      if (close) return self->Linger();
      self->WaitForRequest();
    });
  }

  // On the I/O thread, while answer `number` streams: a client that
  // closes, or whose connection fails, has left, and its stream is told at
  // once (see Sink::WhenLeft), though the stream may not write for a long
  // while. Bytes it sends meanwhile are its next request, read once the
  // answer is done; it has not left, and the watch ends.
  void WatchClient(std::uint64_t number) {
    stream_.socket().async_wait(Socket::wait_read, [self = shared_from_this(), number](beast::error_code ec) {
      if (ec || number != self->streaming_) return;
      char byte;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return self->WatchClient(number);
      std::lock_guard lock(self->leave_mu_);
      self->left_ = true;
      if (self->when_left_) self->when_left_();
    });
  }

  // From a worker: writes on the session's I/O thread and waits. A write the loop never
  // runs (the server stopped) counts as failed.
  bool WriteAndWait(std::string bytes) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    auto text = std::make_shared<std::string>(std::move(bytes));
    net::post(stream_.get_executor(), [self = shared_from_this(), done, text] {
      self->stream_.expires_after(self->options().write_timeout);
      net::async_write(self->stream_, net::buffer(*text), [done, text](beast::error_code ec, size_t) {
        done->set_value(!ec);
      });
    });
    {
      // A slow reader is waited on, not worked for: the worker may be handed
      // off meanwhile (utils/bulkhead.h), as in a statement.
      utils::Bulkhead::Blocking blocked;
      while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (server_.stopping) return false;
      }
    }
    try {
      return result.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

  // An answer that cannot wait for a worker, after which the connection
  // closes: what is left unread of the request cannot be trusted.
  void Refuse(int status) {
    StopWatching();
    parser_.reset();
    with_body_ = nullptr;
    keep_alive_ = false;
    head_only_ = false;
    Answer a;
    a.status = status;
    if (status == 503) {
      a.content_type = "application/json; charset=utf-8";
      a.body = R"({"err":1,"data":null,"msg":"服务繁忙"})";
    }
    WriteAnswer(std::move(a));
  }

  // Ends our side and reads what the client still sends for a moment, so
  // the last answer is not lost to a reset. The moment is fixed: a client
  // that keeps sending does not keep the connection.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(Socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    buffer_.consume(buffer_.size());
    Drain();
  }
  void Drain() {
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  void SetLinger(bool reset_on_close) {
    beast::error_code ec;
    stream_.socket().set_option(net::socket_base::linger(reset_on_close, 0), ec);
  }

  // What the request held goes before the client can see the close. On the
  // I/O thread.
  void Close() {
    beast::error_code ec;
    StopWatching();
    parser_.reset();
    with_body_ = nullptr;
    stream_.socket().shutdown(Socket::shutdown_both, ec);
    stream_.close();
  }

  Impl& server_;
  const size_t io_;  // the I/O thread the session lives on
  Stream stream_;
  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, net::io_context::executor_type> rate_timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<BudgetedBody>> parser_;
  Request request_;
  // The rest of the request's chain, waiting for its body.
  std::function<Answer(Body)> with_body_;
  std::string remote_;
  std::string out_;
  Clock::time_point body_started_;
  int body_reads_ = 0;
  // The requests of the connection are numbered as they start; `watched_`
  // is the one whose body the rate timer watches, 0 while none.
  std::uint64_t request_number_ = 0;
  std::uint64_t watched_ = 0;
  bool too_slow_ = false;
  bool keep_alive_ = true;
  bool head_only_ = false;
  // The request whose answer streams, 0 while none does (on the I/O
  // thread); whether its client has left, and the stream's call for that.
  std::uint64_t streaming_ = 0;
  std::atomic<bool> left_{false};
  std::mutex leave_mu_;
  std::function<void()> when_left_;
};

void Server::Impl::Accept(size_t io) {
  acceptors[io]->async_accept(ios[io]->get_executor(), [this, io](beast::error_code ec, Socket socket) {
    if (ec == net::error::operation_aborted || stopping) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      logs::Error("accept:", ec.message());
      accept_retry[io]->expires_after(std::chrono::milliseconds(50));
      accept_retry[io]->async_wait([this, io](beast::error_code) { Accept(io); });
      return;
    }
    Admit(std::move(socket), io);
    // What queued meanwhile is taken without a round through the event
    // loop each.
    for (int taken = 0; taken < kAcceptBurst; ++taken) {
      Socket more(ios[io]->get_executor());
      if (acceptors[io]->accept(more, ec); ec) break;
      Admit(std::move(more), io);
    }
    Accept(io);
  });
}

// On the accepting thread, which the session then lives on.
void Server::Impl::Admit(Socket socket, size_t io) {
  if (connections >= options.max_connections && !MakeRoom()) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  std::make_shared<Session>(*this, std::move(socket), io)->Start();
}

// At the connection limit a new client still gets in: the connection that
// has waited longest between requests, on whichever thread, makes room.
// False when every connection has a request in progress.
//
// The closes that newcomers are owed are made one after the other, by one
// run of CloseLongestIdle at a time that goes from thread to thread: each
// thread's list is exact only on its own thread. Picked here, on the
// accepting thread, a burst of newcomers would pick the same thread again
// and again before its closes ran, and close its second and third oldest
// while another thread held older ones.
bool Server::Impl::MakeRoom() {
  const size_t pick = LongestIdleThread();
  if (pick == idle.size()) return false;
  ++closes_owed;
  if (!closing.exchange(true)) net::post(*ios[pick], [this, pick] { CloseLongestIdle(pick); });
  return true;
}

// The I/O thread whose longest-idle connection became idle first, as the
// threads last published it; idle.size() when no connection is idle.
size_t Server::Impl::LongestIdleThread() const {
  size_t pick = idle.size();
  std::int64_t oldest = IdleList::kNone;
  for (size_t i = 0; i < idle.size(); ++i) {
    if (std::int64_t since = idle[i]->OldestSince(); since < oldest) {
      oldest = since;
      pick = i;
    }
  }
  return pick;
}

// On thread `io`, as the one run that makes the room owed: closes this
// thread's longest-idle connections while none idles longer elsewhere, then
// goes on to the thread that holds it. This thread's entry is exact here;
// another's is at most older than what it holds now (its oldest went, or
// got a request), which only sends the run there to look again.
void Server::Impl::CloseLongestIdle(size_t io) {
  for (;;) {
    if (closes_owed == 0) {
      closing = false;
      // A newcomer that came meanwhile saw the run going and left its close to it.
      if (closes_owed == 0 || closing.exchange(true)) return;
      continue;
    }
    const size_t pick = LongestIdleThread();
    if (pick == idle.size()) {
      // Every connection has a request in progress: the newcomers stay.
      closes_owed = 0;
      continue;
    }
    if (pick != io) {
      net::post(*ios[pick], [this, pick] { CloseLongestIdle(pick); });
      return;
    }
    static_cast<Session*>(idle[io]->Oldest())->CloseIdle();
    --closes_owed;
  }
}

Server::Server(const EngineOptions& options, Routing routing)
    : impl_(std::make_unique<Impl>(options, std::move(routing))) {}

Server::~Server() { Stop(); }

Result<int> Server::Bind(const std::string& host, int port) {
  beast::error_code ec;
  tcp::resolver resolver(*impl_->ios.front());
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return Result<int>::Fail(ec ? ec.message() : "no address");
  tcp::endpoint where = found.begin()->endpoint();
  Impl::Acceptor& a = *impl_->acceptors.front();
  // SO_REUSEADDR only: a port another server holds is an error, never shared.
  if (a.open(where.protocol(), ec); ec) return Result<int>::Fail(ec.message());
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.bind(where, ec); ec) return Result<int>::Fail(ec.message());
  if (a.listen(net::socket_base::max_listen_connections, ec); ec) return Result<int>::Fail(ec.message());
  for (size_t i = 1; i < impl_->acceptors.size(); ++i) {
    int copy = ::dup(a.native_handle());
    if (copy < 0) return Result<int>::Fail(std::strerror(errno));
    if (impl_->acceptors[i]->assign(where.protocol(), copy, ec); ec) {
      ::close(copy);
      return Result<int>::Fail(ec.message());
    }
  }
  // Taking what queued never waits once the queue is empty.
  for (auto& acceptor : impl_->acceptors) acceptor->non_blocking(true, ec);
  return {a.local_endpoint().port(), {}};
}

void Server::Run() {
  for (size_t i = 0; i < impl_->acceptors.size(); ++i) impl_->Accept(i);
  for (int i = 1; i < impl_->io_threads; ++i) {
    impl_->threads.emplace_back([io = impl_->ios[i].get()] { io->run(); });
  }
  impl_->ios.front()->run();
  for (std::thread& t : impl_->threads) t.join();
  impl_->threads.clear();
  beast::error_code ec;
  for (auto& a : impl_->acceptors) a->close(ec);
}

void Server::Stop() {
  if (impl_->stopping.exchange(true)) return;
  for (auto& io : impl_->ios) io->stop();
  impl_->pool.Shutdown();
}

}  // namespace korvane::router
