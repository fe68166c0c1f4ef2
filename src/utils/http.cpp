/*
 * Sends one blocking request per call through libcurl and supplies the encoders that such requests
 * need. Get, Post, Put, PostJson and PostMap prepare a URL, headers or a body and then meet in
 * Perform, which sets up a fresh curl handle, takes a seat in the peer's bulkhead and runs the
 * transfer. Meanwhile curl calls OnHeader, OnBody and OnUpload, which share one Exchange on
 * Perform's stack. Afterwards Perform turns that state and the status into a body or an error
 * text. Calls share no curl handle, but they do share the default time-outs, curl's one-time
 * global set-up and the bulkheads.
 */
#include "utils/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "utils/bulkhead.h"

namespace korvane::utils {

namespace {

// Process-wide bounds in milliseconds; being atomic, they can be read by running calls while
// another thread sets them.
std::atomic<int64_t> default_connect_ms{5000};
std::atomic<int64_t> default_total_ms{30000};

// The global set-up has to finish before a handle is used; call_once makes simultaneous first
// requests wait for it.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Scheme, host, port and path only: the query and the user part may hold
// keys ("secret=", "key=") that must not reach an error text.
std::string RedactedUrl(const std::string& url) {
  // The query goes first, so that a "://", '@' or '/' inside a parameter cannot mislead the
  // searches below.
  std::string cut = url.substr(0, url.find_first_of("?#"));
  std::size_t scheme_end = cut.find("://");
  std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t at = cut.find('@', host_start);
  std::size_t slash = cut.find('/', host_start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    cut.erase(host_start, at + 1 - host_start);
  }
  return cut;
}

// HTTP/2 status lines carry no reason phrase; the common ones are filled in
// so that every error reads like "404 Not Found".
std::string ReasonPhrase(long code) {
  switch (code) {
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// State of one transfer. The curl callbacks receive its raw address, so it must outlive
// curl_easy_perform, and `upload` only views bytes that the caller of Perform keeps alive.
struct Exchange {
  CURL* handle = nullptr;
  std::string body;
  std::string status_line;  // after the protocol name, e.g. "404 Not Found"
  std::string_view upload;  // chunked request body still to send
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // One transfer can bring several status lines, for instance an interim 100 before the final
  // answer; each overwrites the one before, so the last stands. The data has no terminating NUL,
  // hence the view with an explicit length.
  if (line.starts_with("HTTP/")) {
    std::size_t space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    ex->status_line.assign(rest);
  }
  // Any other count would make curl abort the transfer.
  return size * count;
}

// The body of any answer but a 200 is dropped unread: returning 0 aborts the
// transfer, and the status decides the error afterwards.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long code = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return 0;
  ex->body.append(data, size * count);
  return size * count;
}

std::size_t OnUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // curl asks again until the body is used up; then n is 0, which tells it that the upload has
  // ended.
  std::size_t n = std::min(size * count, ex->upload.size());
  std::memcpy(buffer, ex->upload.data(), n);
  ex->upload.remove_prefix(n);
  return n;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Keys differing only in case end as one header. An empty value uses curl's
// "Key;" form, which sends the header with no value instead of removing it.
HeaderList BuildHeaders(const HttpFields& header, bool body_method, bool chunked) {
  std::map<std::string, std::string> canonical;
  // The later key in byte order wins: given both "Content-Type" and "content-type", the value of
  // the lower-case spelling is kept.
  for (const auto& [key, value] : header) canonical[CanonicalHeaderKey(key)] = value;
  curl_slist* list = nullptr;
  for (const auto& [key, value] : canonical) {
    std::string line = value.empty() ? key + ";" : key + ": " + value;
    // curl copies the string, so `line` may go out of scope after each round.
    list = curl_slist_append(list, line.c_str());
  }
  // curl would add a form content type to every POST and an Expect header
  // to a chunked or large one; the peers get only what the caller asked for.
  if (body_method && !canonical.contains("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  if (chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
  if (body_method) list = curl_slist_append(list, "Expect:");
  // curl keeps only a pointer to the list, so the caller must hold the returned owner until the
  // transfer is over.
  return HeaderList(list, curl_slist_free_all);
}

enum class Body { kNone, kFixed, kChunked };

// The peer a URL names, for its bulkhead: "http https://host:443".
std::string PeerName(CURLU* url) {
  std::string name = "http ";
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text) name += text;
    curl_free(text);
    name += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
  }
  return name;
}

// Runs one request from start to finish on the calling thread. Everything curl is given by pointer
// (URL, headers, error buffer, Exchange, body) lives in this frame or with the caller, which is
// enough because curl_easy_perform returns only when the transfer is done.
Result<std::string> Perform(const char* method, const std::string& url, const HttpFields& header, Body kind,
                            std::string_view data, const HttpTimeouts* timeouts) {
  InitCurlOnce();
  const std::string where = std::string(method) + " \"" + RedactedUrl(url) + "\": ";
  // Declared before `curl`, so it is destroyed after the handle that points to it.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Result<std::string>::Fail(where + "out of memory");
  // A malformed URL fails here, before a seat is taken or a connection opened.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Result<std::string>::Fail(where + curl_url_strerror(rc));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Result<std::string>::Fail(where + "cannot create a request");
  CURL* h = curl.get();
  Exchange ex;
  ex.handle = h;
  HttpTimeouts bounds = timeouts ? *timeouts : DefaultHttpTimeouts();
  char error[CURL_ERROR_SIZE] = {0};
  HeaderList headers = BuildHeaders(header, kind != Body::kNone, kind == Body::kChunked);

  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bounds.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.total.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (kind == Body::kFixed) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy these bytes. The explicit size on the next line lets the body contain NUL
    // bytes and spares the view a terminator.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    // The same body sent under another verb.
    if (std::strcmp(method, "POST") != 0) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  } else if (kind == Body::kChunked) {
    ex.upload = data;
    // No size is set, since the body goes out in chunks until OnUpload returns 0.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  }

  // The request may wait long on the peer: it waits in the peer's bulkhead,
  // and what the task keeps (a pooled store connection) goes back first.
  Bulkhead::Seat seat = Bulkhead::For(PeerName(parsed.get())).TakeForCall();
  // The seat is a local, so it stays taken until this function returns. Time spent waiting for it
  // does not count towards bounds.total, which curl measures from curl_easy_perform.
  if (!seat) return Result<std::string>::Fail(where + "busy: " + seat.Why());
  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status must be looked at before `code`: OnBody aborts a 404 that has a body, and curl then
  // reports a write error that would hide the real reason. A status of 0 means that no answer
  // arrived.
  if (status != 0 && status != 200) {
    std::string line = ex.status_line;
    // A bare "404" becomes "404 Not Found". A code that ReasonPhrase does not know leaves a
    // trailing space, which the next loop trims.
    if (line.find(' ') == std::string::npos) line = std::to_string(status) + " " + ReasonPhrase(status);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return Result<std::string>::Fail(line);
  }
  // Reached with status 200 or 0, so a 200 answer cut short, say by the time-out, is still an
  // error and its partial body is dropped.
  if (code != CURLE_OK)
    return Result<std::string>::Fail(where + (error[0] ? error : curl_easy_strerror(code)));
  return {std::move(ex.body), {}};
}

}  // namespace

void SetDefaultHttpTimeouts(HttpTimeouts timeouts) {
  default_connect_ms = timeouts.connect.count();
  default_total_ms = timeouts.total.count();
}

HttpTimeouts DefaultHttpTimeouts() {
  return {std::chrono::milliseconds(default_connect_ms.load()),
          std::chrono::milliseconds(default_total_ms.load())};
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // `c` is unsigned, so both indexes stay within 0 to 15; '/' is 0x2F and gives "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string FormEncode(const HttpFields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    // Each pair adds at least a "=", so a non-empty `out` means that a pair came before.
    if (!out.empty()) out += '&';
    out += QueryEscape(key) + "=" + QueryEscape(value);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes. Five bytes need 4 * (7 / 3) + 1 = 9;
  // n is then 8, and the resize cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return Result<std::string>::Fail("illegal base64 data: length " + std::to_string(text.size()));
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // This loop makes the decoder strict, because EVP_DecodeBlock trims blanks at the ends. It also
  // refuses a '=' anywhere before the counted padding.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
      return Result<std::string>::Fail("illegal base64 data at input byte " + std::to_string(i));
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Result<std::string>::Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes: "TWE=" yields n = 3, and taking off one padding
  // character leaves "Ma".
  out.resize(static_cast<std::size_t>(n) - padding);
  return {std::move(out), {}};
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

Result<std::string> Get(const std::string& apiUrl, const HttpFields& parm, const HttpFields& header, bool,
                        const HttpTimeouts* timeouts) {
  // The "?" is added without looking at apiUrl, so with a non-empty `parm` the URL must not have a
  // query of its own.
  std::string url = parm.empty() ? apiUrl : apiUrl + "?" + FormEncode(parm);
  return Perform("GET", url, header, Body::kNone, {}, timeouts);
}

Result<std::string> Post(const std::string& apiUrl, std::string_view data, const HttpFields& header, bool,
                         const HttpTimeouts* timeouts) {
  return Perform("POST", apiUrl, header, Body::kFixed, data, timeouts);
}

Result<std::string> Put(const std::string& apiUrl, std::string_view data, const HttpFields& header,
                        const HttpTimeouts* timeouts) {
  return Perform("PUT", apiUrl, header, Body::kFixed, data, timeouts);
}

Result<std::string> PostJson(const std::string& apiUrl, std::string_view json, HttpFields header,
                             const HttpTimeouts* timeouts) {
  // `header` is taken by value, so the caller's map is not changed.
  header["Content-Type"] = "application/json";
  return Post(apiUrl, json, header, false, timeouts);
}

Result<std::string> PostMap(const std::string& apiUrl, const HttpFields& parm, const HttpFields& header, bool,
                            const HttpTimeouts* timeouts) {
  // The body needs a name here because the Exchange only views it during the transfer.
  std::string body = FormEncode(parm);
  return Perform("POST", apiUrl, header, Body::kChunked, body, timeouts);
}

}  // namespace korvane::utils
