#pragma once
// Outgoing HTTP requests on libcurl, shared by every outside-service client.
// Each call sends one request, waits for the whole answer and gives the body
// of a 200 answer; anything else (transport failure, time-out, another
// status) is an error. Certificates and host names are always verified.
// Error texts never carry a URL's query or user part, so keys and secrets
// sent as parameters cannot reach a log line through them. Nothing is
// logged and nothing is retried here; redirects are not followed.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace korvane::utils {

using HttpFields = std::map<std::string, std::string>;

struct HttpTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{30000};
};

// The bounds used by calls that pass none. Tests shorten them so that a
// silent fake peer fails quickly; the process keeps the defaults above.
void SetDefaultHttpTimeouts(HttpTimeouts timeouts);
HttpTimeouts DefaultHttpTimeouts();

// A form-encoded query component: letters, digits and "-_.~" kept, space as
// "+", every other byte as "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view text);

// The fields sorted by key in byte order, as key=value joined by "&", both
// sides escaped with QueryEscape; an empty map gives "".
std::string FormEncode(const HttpFields& fields);

// Standard base64 with "=" padding, on one line.
std::string Base64Encode(std::string_view bytes);
// Strict standard base64: the standard alphabet, "=" padding to a multiple
// of four, nothing else (no blanks, no URL-safe letters); anything else is
// refused with the reason.
Result<std::string> Base64Decode(std::string_view text);

// "content-type" -> "Content-Type": the first letter and every letter after
// a "-" upper case, the others lower case.
std::string CanonicalHeaderKey(std::string_view key);

// GET `apiUrl`, with "?" and the encoded `parm` appended when it has
// entries. `isHttps` changes nothing: TLS follows the URL's scheme and is
// verified either way. The error of a non-200 answer is its status line
// after the protocol name ("404 Not Found").
Result<std::string> Get(const std::string& apiUrl, const HttpFields& parm, const HttpFields& header = {},
                        bool isHttps = false, const HttpTimeouts* timeouts = nullptr);

// POST `data` unchanged with its length. No content type is sent unless
// `header` names one, so JSON and XML bodies go through here with the type
// their peer expects.
Result<std::string> Post(const std::string& apiUrl, std::string_view data, const HttpFields& header = {},
                         bool isHttps = false, const HttpTimeouts* timeouts = nullptr);

// PUT `data` unchanged with its length (an object store's upload); no
// content type unless `header` names one.
Result<std::string> Put(const std::string& apiUrl, std::string_view data, const HttpFields& header = {},
                        const HttpTimeouts* timeouts = nullptr);

// Post with "Content-Type: application/json" added to `header`.
Result<std::string> PostJson(const std::string& apiUrl, std::string_view json, HttpFields header = {},
                             const HttpTimeouts* timeouts = nullptr);

// POST the FormEncode of `parm`, in chunked transfer coding without a
// length. No content type unless `header` names one.
Result<std::string> PostMap(const std::string& apiUrl, const HttpFields& parm, const HttpFields& header = {},
                            bool isHttps = false, const HttpTimeouts* timeouts = nullptr);

}  // namespace korvane::utils
