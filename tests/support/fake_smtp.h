#pragma once
// A plain-SMTP peer on a loopback port for tests of code that sends mail: it
// offers AUTH PLAIN (and no STARTTLS), accepts every step and records what
// the client sent; and the reading of the recorded message (headers with
// their encoded words decoded, base64 bodies, multipart parts).
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testsupport {

class FakeSmtp {
 public:
  // `silent`: accepts connections and never says a word.
  explicit FakeSmtp(bool silent = false);
  ~FakeSmtp();
  FakeSmtp(const FakeSmtp&) = delete;
  FakeSmtp& operator=(const FakeSmtp&) = delete;

  int port() const { return port_; }
  // Answers every RCPT TO with 550 from now on, so no message is taken.
  void RefuseRecipients() { refuse_rcpt_ = true; }
  // Answers the end of every message with 554 from now on, so none is taken.
  void RefuseMessages() { refuse_data_ = true; }
  // Takes every message from now on and then never says another word.
  void StallAfterMessages() { stall_after_data_ = true; }

  struct Session {
    std::string auth;  // "\0user\0password" as sent in AUTH PLAIN
    std::string from;
    std::vector<std::string> rcpt;
    std::string data;  // the message with dot-stuffing undone, lines ended by CR LF
  };
  // The last message received; empty before any.
  Session last() const;
  // How many messages were received.
  int count() const;

 private:
  void Serve();
  void Talk(int fd);

  bool silent_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_rcpt_{false};
  std::atomic<bool> refuse_data_{false};
  std::atomic<bool> stall_after_data_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  Session last_;
  int count_ = 0;
};

// Base64 text, line breaks ignored.
std::string DecodeBase64Lines(std::string text);

// Headers (folded lines joined, encoded words decoded) and body of one part.
struct MailPart {
  std::map<std::string, std::string> headers;
  std::string body;
};
MailPart ParseMailPart(const std::string& text);
std::vector<MailPart> ParseMultipart(const MailPart& message);

// A received report mail taken apart: recipients, decoded subject, the
// attachment's Content-Disposition and bytes, and the text of the other
// parts (base64 decoded).
struct ReadMail {
  std::vector<std::string> rcpt;
  std::string subject, disposition, attachment, body;
};
ReadMail ReadReportMail(const FakeSmtp::Session& session);

}  // namespace korvane::testsupport
