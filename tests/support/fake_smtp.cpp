/*
 * Plays the server side of an SMTP dialogue on a background thread and takes recorded mail apart.
 * Serve accepts one connection at a time and hands it to Talk, which gathers a Session and
 * publishes it under mu_ once a message is complete. The test steers the thread through atomic
 * flags and reads results with last and count. ReadReportMail then works on a copied Session:
 * ParseMailPart splits headers from body, ParseMultipart cuts the body at its boundary, and
 * DecodeBase64Lines restores the bytes.
 */
#include "support/fake_smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

namespace korvane::testsupport {
namespace {

using namespace std::chrono_literals;

// Lines of one connection, read in blocks: a large message costs a few
// reads rather than one per byte.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Returns false once the peer closes or the read fails; an unfinished line is then dropped. With
  // "A\r\nB\r\nC" buffered, two calls give A and B and move pos_ to 6; the third erases those 6
  // bytes and reads on after C.
  bool Next(std::string& line) {
    for (;;) {
      const size_t end = buffer_.find("\r\n", pos_);
      if (end != std::string::npos) {
        line.assign(buffer_, pos_, end - pos_);
        pos_ = end + 2;
        return true;
      }
      buffer_.erase(0, pos_);  // keep only the unfinished line
      pos_ = 0;
      char block[65536];
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n <= 0) return false;
      buffer_.append(block, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t pos_ = 0;  // start of the next line in buffer_
};

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// kill the test process.
void Say(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace

FakeSmtp::FakeSmtp(bool silent) : silent_(silent) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one; getsockname reads it back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve uses listener_ at once.
  thread_ = std::thread([this] { Serve(); });
}

FakeSmtp::~FakeSmtp() {
  stop_ = true;
  // Serve sees stop_ within one 50 ms poll, but a dialogue waiting in recv ends only when the
  // client closes or sends more, so clients should be gone by now.
  thread_.join();
  ::close(listener_);
}

FakeSmtp::Session FakeSmtp::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

int FakeSmtp::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void FakeSmtp::Serve() {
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

void FakeSmtp::Talk(int fd) {
  Session s;
  Say(fd, "220 fake ESMTP\r\n");
  std::string line;
  LineReader reader(fd);
  while (reader.Next(line)) {
    if (line.starts_with("EHLO")) {
      Say(fd, "250-fake\r\n250 AUTH PLAIN\r\n");
    } else if (line.starts_with("AUTH PLAIN")) {
      // "AUTH PLAIN " is 11 characters; what follows is the optional initial response. Without it
      // the client waits for a 334 and sends the credentials on the next line.
      std::string initial = line.size() > 11 ? line.substr(11) : "";
      if (initial.empty()) {
        Say(fd, "334 \r\n");
        reader.Next(initial);
      }
      s.auth = DecodeBase64Lines(initial);
      Say(fd, "235 ok\r\n");
    } else if (line.starts_with("MAIL FROM:")) {
      // For "MAIL FROM:<a@b> SIZE=100" the space is at 15, so 5 characters are taken: <a@b>.
      // Without a space the length exceeds the rest and the whole tail is kept.
      s.from = line.substr(10, line.find(' ', 10) - 10);
      Say(fd, "250 ok\r\n");
    } else if (line.starts_with("RCPT TO:") && refuse_rcpt_) {
      Say(fd, "550 no such user\r\n");
    } else if (line.starts_with("RCPT TO:")) {
      s.rcpt.push_back(line.substr(8));
      Say(fd, "250 ok\r\n");
    } else if (line == "DATA") {
      Say(fd, "354 go on\r\n");
      while (reader.Next(line) && line != ".")
        s.data += (line.starts_with("..") ? line.substr(1) : line) + "\r\n";
      if (refuse_data_) {
        Say(fd, "554 5.7.1 message refused as spam\r\n");
        continue;
      }
      {
        // Published before the 250 goes out, so a client that was told "queued" finds its message
        // in last and count.
        std::lock_guard lock(mu_);
        last_ = s;
        ++count_;
      }
      if (stall_after_data_) {
        while (!stop_) std::this_thread::sleep_for(10ms);
        return;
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

std::string DecodeBase64Lines(std::string text) {
  std::erase(text, '\r');
  std::erase(text, '\n');
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes: "YWI=" gives n = 3, and one "=" leaves the 2
  // bytes "ab". Bad input gives a negative n and an empty result.
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

MailPart ParseMailPart(const std::string& text) {
  MailPart part;
  std::size_t split = text.find("\r\n\r\n");
  std::string head = text.substr(0, split);
  part.body = split == std::string::npos ? "" : text.substr(split + 4);
  // Unfolding comes before the split into lines, or a continuation line would be taken for a
  // header.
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
    // The optional space after a word is swallowed, so neighbouring encoded words join without a
    // gap: "=?UTF-8?b?YQ==?= =?UTF-8?b?Yg==?=" becomes "ab".
    static const std::regex kWord(R"(=\?UTF-8\?b\?([A-Za-z0-9+/=]*)\?= ?)");
    while (std::regex_search(value, m, kWord)) {
      decoded += m.prefix().str() + DecodeBase64Lines(m[1].str());
      // The match points into value, so prefix and word are read before this assignment.
      value = m.suffix().str();
    }
    part.headers[line.substr(0, colon)] = decoded + value;
    start = end + 2;
  }
  return part;
}

std::vector<MailPart> ParseMultipart(const MailPart& message) {
  std::smatch m;
  // Kept in a named string because m refers into it. A message without Content-Type makes at()
  // throw std::out_of_range.
  std::string type = message.headers.at("Content-Type");
  std::regex_search(type, m, std::regex(R"(boundary="([^"]+)\")"));
  const std::string boundary = "--" + m[1].str();
  std::vector<MailPart> parts;
  std::size_t at = message.body.find(boundary);
  while (at != std::string::npos) {
    std::size_t begin = at + boundary.size();
    // A boundary followed by "--" closes the multipart body.
    if (message.body.compare(begin, 2, "--") == 0) break;
    std::size_t next = message.body.find(boundary, begin);
    // Skips the CR LF after the boundary; the one before the next boundary stays at the end of the
    // part's body.
    parts.push_back(ParseMailPart(message.body.substr(begin + 2, next - begin - 2)));
    at = next;
  }
  return parts;
}

ReadMail ReadReportMail(const FakeSmtp::Session& session) {
  ReadMail out;
  out.rcpt = session.rcpt;
  MailPart message = ParseMailPart(session.data);
  out.subject = message.headers["Subject"];
  for (const auto& part : ParseMultipart(message)) {
    auto disposition = part.headers.find("Content-Disposition");
    auto encoding = part.headers.find("Content-Transfer-Encoding");
    const bool base64 = encoding != part.headers.end() && encoding->second.find("base64") != std::string::npos;
    if (disposition != part.headers.end() && disposition->second.find("attachment") != std::string::npos) {
      // With several attachments the last one wins, while the text of other parts is appended in
      // order.
      out.disposition = disposition->second;
      out.attachment = DecodeBase64Lines(part.body);
    } else {
      out.body += base64 ? DecodeBase64Lines(part.body) : part.body;
    }
  }
  return out;
}

}  // namespace korvane::testsupport
