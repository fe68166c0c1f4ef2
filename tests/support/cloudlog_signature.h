#pragma once
// The signature check of a loopback cloud log service: the Authorization
// header the real service expects, rebuilt from the request as it arrived.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <map>
#include <string>

namespace korvane::testsupport {

inline std::string Base64HmacSha1(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &n);
  unsigned char out[64];
  int len = EVP_EncodeBlock(out, mac, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

// "LOG <key id>:<base64 HMAC-SHA1>" over the method, the content headers,
// the date, the x-log-/x-acs- headers in name order, the path and the sorted
// query, as the service signs a GET.
inline std::string CloudLogAuthorization(const httplib::Request& req, const std::string& key_id,
                                         const std::string& key) {
  std::map<std::string, std::string> log_headers;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.starts_with("x-log-") || lower.starts_with("x-acs-")) log_headers[lower] = value;
  }
  std::string text = "GET\n" + req.get_header_value("Content-MD5") + "\n" +
                     req.get_header_value("Content-Type") + "\n" + req.get_header_value("Date") + "\n";
  for (const auto& [name, value] : log_headers) text += name + ":" + value + "\n";
  std::map<std::string, std::string> sorted(req.params.begin(), req.params.end());
  text += req.path;
  for (auto it = sorted.begin(); it != sorted.end(); ++it) {
    text += (it == sorted.begin() ? "?" : "&") + it->first + "=" + it->second;
  }
  return "LOG " + key_id + ":" + Base64HmacSha1(key, text);
}

// Answers as the service does a request whose signature does not match
// (401, "SignatureNotMatch"); true when it did, so the fake stops there.
inline bool RefusedUnsigned(const httplib::Request& req, httplib::Response& res, const std::string& key_id,
                            const std::string& key) {
  if (req.get_header_value("Authorization") == CloudLogAuthorization(req, key_id, key)) return false;
  res.status = 401;
  res.set_content(R"({"errorCode":"SignatureNotMatch","errorMessage":"bad signature"})", "application/json");
  return true;
}

}  // namespace korvane::testsupport
