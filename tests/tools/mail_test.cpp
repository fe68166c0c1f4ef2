#include "tools/mail.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "configs/configs.h"
#include "utils/http.h"

namespace korvane::tools {
namespace {

using namespace std::chrono_literals;

// A plain-SMTP peer on a loopback port: it offers AUTH PLAIN (and no
// STARTTLS), accepts every step and records what the client sent.
class FakeSmtp {
 public:
  explicit FakeSmtp(bool silent = false) : silent_(silent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeSmtp() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  struct Session {
    std::string auth;  // "\0user\0password" as sent in AUTH PLAIN
    std::string from;
    std::vector<std::string> rcpt;
    std::string data;
  };
  Session last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      if (silent_) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      } else {
        Talk(fd);
      }
      ::close(fd);
    }
  }

  bool ReadLine(int fd, std::string& line) {
    line.clear();
    char ch;
    while (::recv(fd, &ch, 1, 0) == 1) {
      line += ch;
      if (line.ends_with("\r\n")) {
        line.resize(line.size() - 2);
        return true;
      }
    }
    return false;
  }

  static void Say(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  static std::string DecodeBase64(const std::string& text) {
    std::string out(text.size(), '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
    return out;
  }

  void Talk(int fd) {
    Session s;
    Say(fd, "220 fake ESMTP\r\n");
    std::string line;
    while (ReadLine(fd, line)) {
      if (line.starts_with("EHLO")) {
        Say(fd, "250-fake\r\n250 AUTH PLAIN\r\n");
      } else if (line.starts_with("AUTH PLAIN")) {
        std::string initial = line.size() > 11 ? line.substr(11) : "";
        if (initial.empty()) {
          Say(fd, "334 \r\n");
          ReadLine(fd, initial);
        }
        s.auth = DecodeBase64(initial);
        Say(fd, "235 ok\r\n");
      } else if (line.starts_with("MAIL FROM:")) {
        s.from = line.substr(10, line.find(' ', 10) - 10);
        Say(fd, "250 ok\r\n");
      } else if (line.starts_with("RCPT TO:")) {
        s.rcpt.push_back(line.substr(8));
        Say(fd, "250 ok\r\n");
      } else if (line == "DATA") {
        Say(fd, "354 go on\r\n");
        while (ReadLine(fd, line) && line != ".")
          s.data += (line.starts_with("..") ? line.substr(1) : line) + "\r\n";
        {
          std::lock_guard lock(mu_);
          last_ = s;
        }
        Say(fd, "250 queued\r\n");
      } else if (line == "QUIT") {
        Say(fd, "221 bye\r\n");
        return;
      } else {
        Say(fd, "250 ok\r\n");
      }
    }
  }

  bool silent_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  Session last_;
};

std::string DecodeBase64Lines(std::string text) {
  std::erase(text, '\r');
  std::erase(text, '\n');
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

// Headers (folded lines joined, encoded words decoded) and body of one part.
struct Part {
  std::map<std::string, std::string> headers;
  std::string body;
};

Part ParsePart(const std::string& text) {
  Part part;
  std::size_t split = text.find("\r\n\r\n");
  std::string head = text.substr(0, split);
  part.body = split == std::string::npos ? "" : text.substr(split + 4);
  head = std::regex_replace(head, std::regex("\r\n[ \t]"), " ");
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 2);
    std::smatch m;
    std::string decoded;
    static const std::regex kWord(R"(=\?UTF-8\?b\?([A-Za-z0-9+/=]*)\?= ?)");
    while (std::regex_search(value, m, kWord)) {
      decoded += m.prefix().str() + DecodeBase64Lines(m[1].str());
      value = m.suffix().str();
    }
    part.headers[line.substr(0, colon)] = decoded + value;
    start = end + 2;
  }
  return part;
}

std::vector<Part> ParseMultipart(const Part& message) {
  std::smatch m;
  std::string type = message.headers.at("Content-Type");
  std::regex_search(type, m, std::regex(R"(boundary="([^"]+)\")"));
  const std::string boundary = "--" + m[1].str();
  std::vector<Part> parts;
  std::size_t at = message.body.find(boundary);
  while (at != std::string::npos) {
    std::size_t begin = at + boundary.size();
    if (message.body.compare(begin, 2, "--") == 0) break;
    std::size_t next = message.body.find(boundary, begin);
    parts.push_back(ParsePart(message.body.substr(begin + 2, next - begin - 2)));
    at = next;
  }
  return parts;
}

class Mail : public ::testing::Test {
 protected:
  void Account(int port) {
    configs::Config conf;
    conf.Mail.Host = "127.0.0.1";
    conf.Mail.Port = port;
    conf.Mail.Account = "report@example.com";
    conf.Mail.Password = "plainPassword016";
    conf.Mail.AttachPassword = "attachPassword16";
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
  }
  void TearDown() override {
    configs::ReplaceConf(std::make_shared<const configs::Config>());
    utils::SetDefaultHttpTimeouts({});
  }
};

TEST_F(Mail, PlainMailToSeveralAddresses) {
  FakeSmtp smtp;
  Account(smtp.port());
  const std::string html = "<p>新密码：<b>a1b2c3</b></p>";
  Status st = SendMail({"a@example.com", "b@example.com"}, "Password reset", html);
  ASSERT_TRUE(st.ok()) << st.message();
  auto s = smtp.last();
  EXPECT_EQ(s.auth, std::string("\0report@example.com\0plainPassword016", 36));
  EXPECT_EQ(s.from, "<report@example.com>");
  EXPECT_EQ(s.rcpt, (std::vector<std::string>{"<a@example.com>", "<b@example.com>"}));
  Part message = ParsePart(s.data);
  EXPECT_EQ(message.headers["From"], "\"System messages\" <report@example.com>");
  EXPECT_EQ(message.headers["To"], "a@example.com, b@example.com");
  EXPECT_EQ(message.headers["Subject"], "Password reset");
  EXPECT_EQ(message.headers["Content-Type"], "text/html; charset=UTF-8");
  EXPECT_EQ(DecodeBase64Lines(message.body), html);
}

TEST_F(Mail, ReportWithAttachmentAndAChineseSubject) {
  FakeSmtp smtp;
  Account(smtp.port());
  const std::string subject = "代理日报表（2021-05-31）：充值、消耗与返利汇总，请查收附件中的明细数据";
  const std::string csv = "代理ID,姓名,金额\r\n1001,\"张,三\",12.50\r\n";
  Status st = SendMailV2({"boss@example.com"}, subject, "", "日报表.csv", csv);
  ASSERT_TRUE(st.ok()) << st.message();
  auto s = smtp.last();
  EXPECT_EQ(s.auth, std::string("\0report@example.com\0attachPassword16", 36));
  Part message = ParsePart(s.data);
  EXPECT_EQ(message.headers["Subject"], subject);
  EXPECT_EQ(s.data.find("代理"), std::string::npos) << "headers and bodies travel as ASCII";
  auto parts = ParseMultipart(message);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers["Content-Type"], "text/html; charset=UTF-8");
  EXPECT_EQ(DecodeBase64Lines(parts[0].body), "");
  EXPECT_EQ(parts[1].headers["Content-Disposition"], "attachment; filename=\"日报表.csv\"");
  EXPECT_EQ(DecodeBase64Lines(parts[1].body), csv);
}

TEST_F(Mail, NoTitleMeansNoAttachment) {
  FakeSmtp smtp;
  Account(smtp.port());
  ASSERT_TRUE(SendMailV2({"boss@example.com"}, "s", "<p>x</p>", "", "ignored,text").ok());
  Part message = ParsePart(smtp.last().data);
  EXPECT_EQ(message.headers["Content-Type"], "text/html; charset=UTF-8");
  EXPECT_EQ(DecodeBase64Lines(message.body), "<p>x</p>");
}

TEST_F(Mail, UnreachableOrSilentServersFailAfterOneAttempt) {
  int closed_port;
  {
    FakeSmtp gone;
    closed_port = gone.port();
  }
  Account(closed_port);
  Status st = SendMail({"a@example.com"}, "s", "b");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("plainPassword016"), std::string::npos);

  FakeSmtp silent(true);
  Account(silent.port());
  utils::SetDefaultHttpTimeouts({1000ms, 200ms});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendMail({"a@example.com"}, "s", "b").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(Mail, AddressesThatWouldBreakTheEnvelopeAreRefused) {
  FakeSmtp smtp;
  Account(smtp.port());
  EXPECT_FALSE(SendMail({"a@example.com\r\nRCPT TO:<x@evil>"}, "s", "b").ok());
  EXPECT_FALSE(SendMail({}, "s", "b").ok());
  Status st = SendMail({"a@example.com"}, "line\r\nBcc: x@evil", "b");
  ASSERT_TRUE(st.ok()) << st.message();
  Part message = ParsePart(smtp.last().data);
  EXPECT_FALSE(message.headers.contains("Bcc"));
  EXPECT_EQ(message.headers["Subject"], "line\r\nBcc: x@evil");
}

}  // namespace
}  // namespace korvane::tools
