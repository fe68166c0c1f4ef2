#include "tools/mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "configs/configs.h"
#include "logs/logs.h"
#include "utils/bulkhead.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::tools {

namespace {

bool IsPlainAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// RFC 2047 encoded words of at most 45 bytes each (60 base64 characters),
// cut only between UTF-8 characters; CR and LF are encoded as well, so a
// header value can never end its header.
std::string EncodeHeaderValue(std::string_view text) {
  if (IsPlainAscii(text)) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(start + 45, text.size());
    while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?b?" + utils::Base64Encode(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

// Base64 in lines of 76 characters (57 bytes each), as MIME bodies are
// written, appended in place: a large attachment is held once more, not
// three times over.
void AppendBase64Lines(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + (bytes.size() + 56) / 57 * 78 + 256);  // room for the closing lines
  for (std::size_t i = 0; i < bytes.size(); i += 57) {
    out += utils::Base64Encode(bytes.substr(i, 57));
    out += "\r\n";
  }
}

std::string AttachmentType(const std::string& name) {
  auto ends = [&](std::string_view suffix) { return name.ends_with(suffix); };
  if (ends(".csv")) return "text/csv; charset=utf-8";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string QuotedFileName(const std::string& name) {
  if (!IsPlainAscii(name)) return "\"" + EncodeHeaderValue(name) + "\"";
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string DateHeader() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S %z", &local);
  return buffer;
}

void AppendHtmlPart(std::string& out, const std::string& body) {
  out += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  AppendBase64Lines(out, body);
}

std::string BuildMessage(const std::string& from, const std::vector<std::string>& to,
                         const std::string& subject, const std::string& body, const std::string& title,
                         const std::string& attachment) {
  std::string to_line;
  for (const auto& address : to) to_line += (to_line.empty() ? "" : ", ") + address;
  std::string message = "From: \"System messages\" <" + from + ">\r\nTo: " + to_line +
                        "\r\nSubject: " + EncodeHeaderValue(subject) + "\r\nDate: " + DateHeader() +
                        "\r\nMIME-Version: 1.0\r\n";
  if (title.empty()) {
    AppendHtmlPart(message, body);
    return message;
  }
  const std::string boundary = "korvane-" + utils::RandString(24);
  message += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  message += "--" + boundary + "\r\n";
  AppendHtmlPart(message, body);
  message += "--" + boundary + "\r\nContent-Type: " + AttachmentType(title) +
             "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=" +
             QuotedFileName(title) + "\r\n\r\n";
  AppendBase64Lines(message, attachment);
  message += "--" + boundary + "--\r\n";
  return message;
}

struct Upload {
  std::string_view rest;
};

std::size_t ReadMessage(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, up->rest.size());
  std::memcpy(buffer, up->rest.data(), n);
  up->rest.remove_prefix(n);
  return n;
}

// What the server said, one line of at most 200 bytes each: libcurl's own
// error text ("Weird server reply", "RCPT failed: 550") does not say why a
// mail was refused, and libcurl may even take a refused message for sent.
// Only the server's replies are looked at, never what is sent to it (the
// log-in line).
struct ServerReplies {
  std::string last;     // the last reply
  std::string refusal;  // the last reply of code 4xx or 5xx
};

bool IsRefusal(std::string_view reply) {
  return !reply.empty() && (reply.front() == '4' || reply.front() == '5');
}

int KeepReply(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return 0;
  auto* replies = static_cast<ServerReplies*>(user);
  replies->last.assign(line.substr(0, 200));
  if (IsRefusal(line)) replies->refusal = replies->last;
  return 0;
}

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

Status Deliver(const std::vector<std::string>& mailTo, const std::string& subject, const std::string& body,
               const std::string& password, const std::string& title, const std::string& attachment) {
  const configs::MailAccount account = configs::Conf()->Mail;
  for (const auto& address : mailTo) {
    if (address.find_first_of("\r\n<>") != std::string::npos) return Status::Fail("mail: invalid address");
  }
  if (mailTo.empty()) return Status::Fail("mail: no recipient");
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Status::Fail("mail: cannot create a connection");
  CURL* h = curl.get();

  const bool implicit_tls = account.Port == 465;
  const std::string url =
      std::string(implicit_tls ? "smtps://" : "smtp://") + account.Host + ":" + std::to_string(account.Port);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(nullptr, curl_slist_free_all);
  for (const auto& address : mailTo)
    rcpt.reset(curl_slist_append(rcpt.release(), ("<" + address + ">").c_str()));
  const std::string message = BuildMessage(account.Account, mailTo, subject, body, title, attachment);
  Upload upload{message};
  const utils::HttpTimeouts bounds = utils::DefaultHttpTimeouts();
  char error[CURL_ERROR_SIZE] = {0};
  ServerReplies replies;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Without implicit TLS the password would cross the network in clear
  // unless the server offers STARTTLS; only a loopback server may decline.
  if (!implicit_tls)
    curl_easy_setopt(h, CURLOPT_USE_SSL, IsLoopback(account.Host) ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERNAME, account.Account.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, ("<" + account.Account + ">").c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadMessage);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bounds.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.total.count()));
  // libcurl waits for the server's answer to the message, then for its
  // answer to the QUIT that closes a connection given up, each under its
  // bound for one reply (two minutes unless set) and outside the total: half
  // the total for each keeps a server that goes silent after the message
  // within the total.
  const auto reply_bound = std::chrono::floor<std::chrono::seconds>(bounds.total / 2);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(std::max<int64_t>(reply_bound.count(), 1)));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, KeepReply);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &replies);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // what feeds KeepReply
  // The session may wait long on the server: it waits in the server's
  // bulkhead, and what the task keeps (a pooled store connection) goes back
  // first.
  utils::Bulkhead::Seat seat = utils::Bulkhead::For("smtp " + url).TakeForCall();
  if (!seat) return Status::Fail("mail: busy: " + seat.Why());
  CURLcode code = curl_easy_perform(h);
  // The connection stays open after the message, so the last reply is the
  // server's answer to it.
  if (code == CURLE_OK && !IsRefusal(replies.last)) return {};
  std::string text = "mail: ";
  text += code != CURLE_OK ? (error[0] ? error : curl_easy_strerror(code)) : "message refused";
  if (!replies.refusal.empty()) text += "; the server said: " + replies.refusal;
  return Status::Fail(std::move(text));
}

Status Send(const std::vector<std::string>& mailTo, const std::string& subject, const std::string& body,
            const std::string& password, const std::string& title, const std::string& attachment) {
  Status st = Deliver(mailTo, subject, body, password, title, attachment);
  if (!st.ok()) logs::Info("SendMail err:", st);
  return st;
}

}  // namespace

Status SendMail(const std::vector<std::string>& mailTo, const std::string& subject, const std::string& body) {
  return Send(mailTo, subject, body, configs::Conf()->Mail.Password, "", "");
}

Status SendMailV2(const std::vector<std::string>& mailTo, const std::string& subject, const std::string& body,
                  const std::string& AttachmentTitle, const std::string& AttachmentBody) {
  return Send(mailTo, subject, body, configs::Conf()->Mail.AttachPassword, AttachmentTitle, AttachmentBody);
}

}  // namespace korvane::tools
