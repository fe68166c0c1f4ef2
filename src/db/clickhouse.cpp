#include "db/clickhouse.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "db/clickhouse_text.h"
#include "db/format.h"
#include "utils/bulkhead.h"

namespace korvane::db {
namespace {

constexpr int kMaxOpen = 10;
constexpr std::chrono::seconds kHandleWait{5};
constexpr size_t kMaxIdle = 10;
constexpr long kConnectTimeoutSeconds = 5;
constexpr size_t kMaxErrorBody = 64 * 1024;
// The server refuses a request whose URL passes 16 KiB.
constexpr size_t kMaxUrl = 16000;

using RowCallback = std::function<bool(const std::vector<std::string>& columns, const RawRow& row)>;

std::string QuoteString(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "'";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (char letter = EscapeLetter(c)) {
      out += '\\';
      out += letter;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xf];
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Copies the SQL text to `out` and puts literals in place of the "?" outside
// quotes and comments.
Result<std::string> RenderStatement(std::string_view query, const Args& args) {
  std::string out;
  out.reserve(query.size() + 16 * args.size());
  size_t placeholders = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    char next = i + 1 < query.size() ? query[i + 1] : '\0';
    size_t end = i;
    if (c == '\'' || c == '"' || c == '`') {
      for (end = i + 1; end < query.size() && query[end] != c; ++end) {
        if (query[end] == '\\') ++end;
      }
    } else if (c == '-' && next == '-') {
      end = query.find('\n', i);
    } else if (c == '/' && next == '*') {
      end = query.find("*/", i + 2);
      if (end != std::string_view::npos) ++end;
    } else if (c == '?') {
      if (++placeholders > args.size()) continue;
      std::string literal = ClickHouseLiteral(args[placeholders - 1]);
      // "a-?" with -5 must not read "a--5", which starts a comment.
      if (literal.front() == '-' && !out.empty() && out.back() == '-') out += ' ';
      out += literal;
      continue;
    }
    end = std::min(end, query.size() - 1);
    out.append(query.substr(i, end - i + 1));
    i = end;
  }
  if (placeholders != args.size()) {
    return Result<std::string>::Fail("sql: expected " + std::to_string(placeholders) + " arguments, got " +
                                     std::to_string(args.size()));
  }
  return {std::move(out), {}};
}

// At most kMaxOpen curl handles in use at once; a caller beyond that waits
// for one to come back, at most kHandleWait. Idle handles keep their
// connections open.
class CurlPool {
 public:
  // A handle and the caller's seat in the server's bulkhead, both given back
  // at its end.
  class Lease {
   public:
    Lease() = default;
    Lease(CurlPool* pool, CURL* curl, utils::Bulkhead::Seat seat)
        : pool_(pool), curl_(curl), seat_(std::move(seat)) {}
    Lease(Lease&& other) noexcept
        : pool_(other.pool_), curl_(std::exchange(other.curl_, nullptr)), seat_(std::move(other.seat_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (curl_) pool_->Release(curl_);
    }
    CURL* get() const { return curl_; }

   private:
    CurlPool* pool_ = nullptr;
    CURL* curl_ = nullptr;
    utils::Bulkhead::Seat seat_;
  };

  explicit CurlPool(utils::Bulkhead& bulkhead) : bulkhead_(bulkhead) {}
  ~CurlPool() { Close(); }

  // Every call starts here: it waits for its seat in the server's bulkhead
  // (a pooled MariaDB connection its task keeps idle goes back first, so a
  // slow ClickHouse holds none), for a handle, and then on the server as
  // long as its time-outs allow. The bulkhead seats no more workers than
  // there are handles; the threads it does not count (jobs) may still find
  // them all taken.
  Result<Lease> Acquire() {
    utils::Bulkhead::Seat seat = bulkhead_.TakeForCall();
    if (!seat) return Result<Lease>::Fail("clickhouse: busy: " + seat.Why());
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kHandleWait, [&] { return closed_ || !idle_.empty() || open_ < kMaxOpen; }))
      return Result<Lease>::Fail("clickhouse: no connection came free within 5 s");
    if (closed_) return Result<Lease>::Fail("clickhouse: database is closed");
    if (!idle_.empty()) {
      CURL* curl = idle_.back();
      idle_.pop_back();
      return {Lease(this, curl, std::move(seat)), {}};
    }
    CURL* curl = curl_easy_init();
    if (!curl) return Result<Lease>::Fail("clickhouse: cannot make an HTTP client");
    ++open_;
    return {Lease(this, curl, std::move(seat)), {}};
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (CURL* curl : idle_) curl_easy_cleanup(curl);
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    cv_.notify_all();
  }

 private:
  void Release(CURL* curl) {
    std::lock_guard lock(mu_);
    if (closed_ || idle_.size() >= kMaxIdle) {
      curl_easy_cleanup(curl);
      --open_;
    } else {
      idle_.push_back(curl);
    }
    cv_.notify_one();
  }

  utils::Bulkhead& bulkhead_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CURL*> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// One HTTP exchange: the bytes of a 200 answer go to `sink`, any other
// answer is kept as the error text.
struct Exchange {
  CURL* curl = nullptr;
  const ClickHouseOptions* options = nullptr;
  std::function<bool(std::string_view)> sink;
  curl_off_t body_size = 0;
  long status = 0;
  std::string error_body;
  bool stopped = false;
  const char* timed_out = nullptr;
  curl_off_t sent = -1, received = -1;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t bytes = size * count;
  if (x->status == 0) curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &x->status);
  if (x->status != 200) {
    x->error_body.append(data,
                         std::min(bytes, kMaxErrorBody - std::min(kMaxErrorBody, x->error_body.size())));
    return bytes;
  }
  if (x->sink(std::string_view(data, bytes))) return bytes;
  x->stopped = true;
  return 0;
}

// The read and write time-outs count from the last byte that moved, the way
// a socket deadline renewed on every read or write would.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t total_sent, curl_off_t sent) {
  auto* x = static_cast<Exchange*>(user);
  auto now = std::chrono::steady_clock::now();
  if (sent != x->sent || received != x->received) {
    x->sent = sent;
    x->received = received;
    x->last_progress = now;
    return 0;
  }
  bool sending = sent < (x->body_size < 0 ? total_sent : x->body_size);
  int limit = sending ? x->options->write_timeout : x->options->read_timeout;
  if (limit <= 0 || now - x->last_progress < std::chrono::seconds(limit)) return 0;
  x->timed_out = sending ? "write" : "read";
  return 1;
}

std::string TrimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string BaseUrl(const ClickHouseOptions& options) { return "http://" + options.host + "/"; }

std::string QueryUrl(CURL* curl, const ClickHouseOptions& options) {
  char* database = curl_easy_escape(curl, options.database.data(), static_cast<int>(options.database.size()));
  // wait_end_of_query makes the server finish the query before it answers,
  // so a failure part way through is a status 500 rather than an error text
  // in the middle of rows that were already sent.
  std::string url = BaseUrl(options) + "?database=" + (database ? database : "") +
                    "&default_format=TabSeparatedWithNamesAndTypes&wait_end_of_query=1";
  curl_free(database);
  return url;
}

// What one request sends: a statement as the POST body; a statement in the
// URL with a table's rows as a multipart body; or nothing (the ping).
struct Request {
  enum class Kind { kStatement, kWithTable, kPing };
  Kind kind = Kind::kStatement;
  std::string_view body{};   // the statement, or the table's TabSeparated rows
  std::string url_tail{};    // parameters after the query URL's own
  std::string_view table{};  // the table's name, with kWithTable
};

// Runs one request on `curl`.
Status Perform(CURL* curl, const ClickHouseOptions& options, const Request& request,
               std::function<bool(std::string_view)> sink) {
  curl_easy_reset(curl);
  Exchange x;
  x.curl = curl;
  x.options = &options;
  x.sink = std::move(sink);
  char error[CURL_ERROR_SIZE] = "";
  const bool ping = request.kind == Request::Kind::kPing;
  std::string url = ping ? BaseUrl(options) + "ping" : QueryUrl(curl, options) + request.url_tail;
  if (url.size() > kMaxUrl) return Status::Fail("clickhouse: statement too long for a request with a table");
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (!options.username.empty())
    headers = curl_slist_append(headers, ("X-ClickHouse-User: " + options.username).c_str());
  if (!options.password.empty())
    headers = curl_slist_append(headers, ("X-ClickHouse-Key: " + options.password).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_mime* form = nullptr;
  if (request.kind == Request::Kind::kStatement) {
    x.body_size = static_cast<curl_off_t>(request.body.size());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, x.body_size);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.kind == Request::Kind::kWithTable) {
    // The server takes a part with a file name as a table of that name.
    const std::string name(request.table);
    form = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, name.c_str());
    curl_mime_filename(part, name.c_str());
    curl_mime_data(part, request.body.data(), request.body.size());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    x.body_size = -1;  // the multipart size, known to curl only
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_mime_free(form);
  if (code == CURLE_WRITE_ERROR && x.stopped) return {};
  if (x.timed_out) return Status::Fail(std::string("clickhouse: ") + x.timed_out + " time-out");
  if (code != CURLE_OK)
    return Status::Fail("clickhouse: " + std::string(*error ? error : curl_easy_strerror(code)));
  if (x.status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &x.status);
  if (x.status == 200) return {};
  std::string message = TrimEnd(std::move(x.error_body));
  return Status::Fail(message.empty() ? "clickhouse: HTTP status " + std::to_string(x.status) : message);
}

// A URL parameter's value, percent-escaped.
std::string UrlValue(CURL* curl, std::string_view text) {
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

bool Identifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The texts as TabSeparated rows of one column: the escapes the server
// reads back, a line feed after each.
std::string TabSeparated(std::span<const std::string> texts) {
  size_t size = 0;
  for (const std::string& text : texts) size += text.size() + 1;
  std::string out;
  out.reserve(size + size / 8);
  for (const std::string& text : texts) {
    for (char c : text) {
      if (char letter = EscapeLetter(c)) {
        out += '\\';
        out += letter;
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  return out;
}

// Rows collected as text maps, NULL as "".
RowCallback RowsInto(Results& rows) {
  return [&rows](const std::vector<std::string>& columns, const RawRow& raw) {
    OneRow& row = rows.emplace_back();
    for (size_t i = 0; i < columns.size(); ++i) row.insert_or_assign(columns[i], raw.values[i].value_or(""));
    return true;
  };
}

class ClickHouseDatabase : public Database {
 public:
  explicit ClickHouseDatabase(const ClickHouseOptions& options)
      : options_(options), pool_(utils::Bulkhead::For("clickhouse " + options.host, kMaxOpen)) {}

  Result<Results> Select(std::string_view query, const Args& args) override {
    Results rows;
    Status st = Query(query, args, RowsInto(rows));
    if (!st.ok()) return {Results{}, st};
    return {std::move(rows), {}};
  }

  Status Query(std::string_view query, const Args& args, const RowCallback& each) override {
    auto [sql, rendered] = RenderStatement(query, args);
    if (!rendered.ok()) return rendered;
    auto [lease, st] = pool_.Acquire();
    if (!st.ok()) return st;
    CURL* curl = lease.get();
    return RunQuery(curl, {.body = sql}, each, [this] { return ServerZone(); });
  }

  Result<Results> SelectWith(std::string_view query, const Args& args, const TextTable& table) {
    if (!Identifier(table.name) || !Identifier(table.column))
      return Result<Results>::Fail("clickhouse: a table beside a statement needs plain names");
    auto [sql, rendered] = RenderStatement(query, args);
    if (!rendered.ok()) return {Results{}, rendered};
    auto [lease, st] = pool_.Acquire();
    if (!st.ok()) return {Results{}, st};
    CURL* curl = lease.get();
    const std::string name(table.name);
    const std::string rows = TabSeparated(table.texts);
    Request request{.kind = Request::Kind::kWithTable,
                    .body = rows,
                    .url_tail = "&query=" + UrlValue(curl, sql) + "&" + name +
                                "_structure=" + UrlValue(curl, std::string(table.column) + " String") + "&" +
                                name + "_format=TabSeparated",
                    .table = table.name};
    Results out;
    st = RunQuery(curl, request, RowsInto(out), [this] { return ServerZone(); });
    if (!st.ok()) return {Results{}, st};
    return {std::move(out), {}};
  }

  Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    auto [sql, rendered] = RenderStatement(query, args);
    if (!rendered.ok()) return {ExecResult{}, rendered};
    auto [lease, st] = pool_.Acquire();
    if (!st.ok()) return {ExecResult{}, st};
    return {ExecResult{},
            Perform(lease.get(), options_, {.body = sql}, [](std::string_view) { return true; })};
  }

  Result<std::unique_ptr<Tx>> Begin() override {
    return Result<std::unique_ptr<Tx>>::Fail("transactions are not supported");
  }

  Status Ping() override {
    auto [lease, st] = pool_.Acquire();
    if (!st.ok()) return st;
    return Perform(lease.get(), options_, {.kind = Request::Kind::kPing},
                   [](std::string_view) { return true; });
  }

  void Close() override { pool_.Close(); }

 private:
  Status RunQuery(CURL* curl, const Request& request, const RowCallback& each,
                  TsvRowReader::ZoneSource zone) {
    TsvRowReader reader(std::move(zone), each);
    Status st =
        Perform(curl, options_, request, [&reader](std::string_view bytes) { return reader.Feed(bytes); });
    if (!reader.status().ok()) return reader.status();
    if (!st.ok()) return st;
    return reader.Finish();
  }

  // DateTime columns without a zone of their own are written in the
  // server's zone. Asked on a client of its own, since the caller already
  // holds one from the pool.
  Result<std::string> ServerZone() {
    std::lock_guard lock(zone_mu_);
    if (!server_zone_.empty()) return {server_zone_, {}};
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Result<std::string>::Fail("clickhouse: cannot make an HTTP client");
    std::string zone;
    Status st = RunQuery(
        curl.get(), {.body = "SELECT timezone()"},
        [&zone](const std::vector<std::string>&, const RawRow& row) {
          zone = row.values.at(0).value_or("");
          return false;
        },
        [] { return Result<std::string>::Fail("clickhouse: no server time zone"); });
    if (!st.ok()) return {std::string(), st};
    server_zone_ = zone;
    return {zone, {}};
  }

  const ClickHouseOptions options_;
  CurlPool pool_;
  std::mutex zone_mu_;
  std::string server_zone_;
};

}  // namespace

std::string ClickHouseLiteral(const Arg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "1" : "0";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          std::string text = FormatFloat(v, false);
          // ClickHouse spells these nan and inf.
          if (text == "NaN") return "nan";
          if (text == "+Inf") return "inf";
          if (text == "-Inf") return "-inf";
          return text;
        } else {
          return QuoteString(v);
        }
      },
      arg.value());
}

Result<Results> SelectWithTable(Database& db, std::string_view query, const Args& args,
                                const TextTable& table) {
  auto* clickhouse = dynamic_cast<ClickHouseDatabase*>(&db);
  if (!clickhouse)
    return Result<Results>::Fail("clickhouse: a table beside a statement needs a ClickHouse handle");
  return clickhouse->SelectWith(query, args, table);
}

std::shared_ptr<Database> OpenClickHouse(const ClickHouseOptions& options) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<ClickHouseDatabase>(options);
}

}  // namespace korvane::db
