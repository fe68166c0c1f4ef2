/*
 * Fetches one URL per call through libcurl and finds the machine's own IPv4 address. Each request
 * builds a fresh curl handle and a body on the stack, so calls share just the settings and the
 * stop flag. While the transfer runs, curl calls back into Collect, which gathers the body within
 * its limit, and into AbortOnStop, which can end it. Request then turns curl's code and the HTTP
 * status into a text or an error.
 */
#include "agollo/http.h"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace korvane::agollo {

namespace {

// The answer's body, as long as it stays within its bound; past it the
// transfer is ended.
struct Body {
  std::string text;
  std::size_t limit;
  bool too_long = false;
};

// Returning 0 for a non-empty chunk makes curl end the transfer with a write error, and too_long
// tells Request why. The subtraction cannot wrap, as the text grows only by chunks that fit: with
// a limit of 10 and 8 bytes held, a chunk of 3 exceeds the 2 left and none of it is kept.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  Body& body = *static_cast<Body*>(out);
  const std::size_t bytes = size * count;
  if (bytes > body.limit - body.text.size()) {
    body.too_long = true;
    return 0;
  }
  body.text.append(data, bytes);
  return bytes;
}

int AbortOnStop(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The stop flag is not owned and must outlive the requester.
Requester::Requester(std::chrono::milliseconds timeout, std::chrono::milliseconds connect_timeout,
                     const std::atomic<bool>* stop, std::size_t max_body)
    : timeout_(timeout), connect_timeout_(connect_timeout), stop_(stop), max_body_(max_body) {
  InitCurlOnce();
}

Result<std::string> Requester::Request(const std::string& url) const {
  // The query (ids, release key) would only make error lines long.
  const std::string where = "GET " + url.substr(0, url.find('?')) + ": ";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Result<std::string>::Fail(where + "cannot create a request");
  Body body{std::string(), max_body_};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Signals act on the whole process, so curl must not use them for time-outs while other threads
  // run.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // An answer that declares a longer body is refused before any of it.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_));
  if (stop_) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortOnStop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, stop_);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode code = curl_easy_perform(h);
  // Comes before the general check, since a refusal by Collect would otherwise read as a plain
  // write error.
  if (body.too_long || code == CURLE_FILESIZE_EXCEEDED) {
    return Result<std::string>::Fail(where + "answer longer than " + std::to_string(max_body_) + " bytes");
  }
  if (code != CURLE_OK) return Result<std::string>::Fail(where + curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return {std::move(body.text), {}};
  if (status == 304) return {"", {}};
  return Result<std::string>::Fail(where + "status " + std::to_string(status));
}

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    const unsigned char* v4 = nullptr;
    if (it->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr.s6_addr;
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) v4 = v6 + 12;
    }
    if (!v4 || v4[0] == 127) continue;
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  return "";
}

}  // namespace korvane::agollo
