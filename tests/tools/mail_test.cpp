/*
 * Sends real mail through SendMail and SendMailV2 to an SMTP server on loopback and reads back
 * what that server received. Each test starts the fake server, publishes an account that points at
 * its port, sends, and then parses the recorded session or the returned status. The account and
 * the timeouts are process-wide, so the fixture resets both after each test. SendMail and
 * SendMailV2 share the account name but log in with different passwords.
 */
#include "tools/mail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "logs/logs.h"
#include "support/fake_smtp.h"
#include "utils/fd_capture.h"
#include "utils/http.h"

namespace korvane::tools {
namespace {

using namespace std::chrono_literals;

using testsupport::DecodeBase64Lines;
using testsupport::FakeSmtp;
using testsupport::MailPart;
using testsupport::ParseMailPart;
using testsupport::ParseMultipart;

class Mail : public ::testing::Test {
 protected:
  // Publishes a whole new configuration, so it has to run after the server has its port and before
  // the send. The two passwords differ so that a test can tell which one was used.
  void Account(int port) {
    configs::Config conf;
    conf.Mail.Host = "127.0.0.1";
    conf.Mail.Port = port;
    conf.Mail.Account = "report@example.com";
    conf.Mail.Password = "plainPassword016";
    conf.Mail.AttachPassword = "attachPassword16";
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
  }
  // Later tests in the same process would otherwise keep this account and the shortened timeouts.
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
  // The PLAIN log-in is an empty identity, the account and the password, with a NUL before each of
  // the last two: 1 + 18 + 1 + 16 = 36 bytes. The length is passed because a plain C string would
  // end at the first NUL.
  EXPECT_EQ(s.auth, std::string("\0report@example.com\0plainPassword016", 36));
  EXPECT_EQ(s.from, "<report@example.com>");
  EXPECT_EQ(s.rcpt, (std::vector<std::string>{"<a@example.com>", "<b@example.com>"}));
  MailPart message = ParseMailPart(s.data);
  EXPECT_EQ(message.headers["From"], "\"System messages\" <report@example.com>");
  EXPECT_EQ(message.headers["To"], "a@example.com, b@example.com");
  EXPECT_EQ(message.headers["Subject"], "Password reset");
  EXPECT_EQ(message.headers["Content-Type"], "text/html; charset=UTF-8");
  EXPECT_EQ(DecodeBase64Lines(message.body), html);
}

TEST_F(Mail, ReportWithAttachmentAndAChineseSubject) {
  FakeSmtp smtp;
  Account(smtp.port());
  // Longer than the 75 characters RFC 2047 allows one encoded word, so a conforming header has to
  // split it.
  const std::string subject = "代理日报表（2021-05-31）：充值、消耗与返利汇总，请查收附件中的明细数据";
  // The CRLF line ends and the quoted comma must arrive byte for byte.
  const std::string csv = "代理ID,姓名,金额\r\n1001,\"张,三\",12.50\r\n";
  Status st = SendMailV2({"boss@example.com"}, subject, "", "日报表.csv", csv);
  ASSERT_TRUE(st.ok()) << st.message();
  auto s = smtp.last();
  EXPECT_EQ(s.auth, std::string("\0report@example.com\0attachPassword16", 36));
  MailPart message = ParseMailPart(s.data);
  EXPECT_EQ(message.headers["Subject"], subject);
  EXPECT_EQ(s.data.find("代理"), std::string::npos) << "headers and bodies travel as ASCII";
  auto parts = ParseMultipart(message);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers["Content-Type"], "text/html; charset=UTF-8");
  // An empty body still takes the first part, which keeps the attachment second.
  EXPECT_EQ(DecodeBase64Lines(parts[0].body), "");
  EXPECT_EQ(parts[1].headers["Content-Disposition"], "attachment; filename=\"日报表.csv\"");
  EXPECT_EQ(DecodeBase64Lines(parts[1].body), csv);
}

TEST_F(Mail, NoTitleMeansNoAttachment) {
  FakeSmtp smtp;
  Account(smtp.port());
  // The fourth argument is the attachment's file name. When it is empty the content after it is
  // dropped and the mail is a single HTML part, not a multipart.
  ASSERT_TRUE(SendMailV2({"boss@example.com"}, "s", "<p>x</p>", "", "ignored,text").ok());
  MailPart message = ParseMailPart(smtp.last().data);
  EXPECT_EQ(message.headers["Content-Type"], "text/html; charset=UTF-8");
  EXPECT_EQ(DecodeBase64Lines(message.body), "<p>x</p>");
}

TEST_F(Mail, UnreachableOrSilentServersFailAfterOneAttempt) {
  int closed_port;
  {
    FakeSmtp gone;
    // The server is gone at the end of this block, which leaves a port number where nothing
    // listens.
    closed_port = gone.port();
  }
  Account(closed_port);
  Status st = SendMail({"a@example.com"}, "s", "b");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("plainPassword016"), std::string::npos);

  FakeSmtp silent(true);
  Account(silent.port());
  // The second value bounds the whole send: 200 ms here, with the 2 s below leaving room for a
  // slow machine.
  utils::SetDefaultHttpTimeouts({1000ms, 200ms});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendMail({"a@example.com"}, "s", "b").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A server that takes the whole message and never answers it: the send
// fails at the total bound (two seconds here), not after libcurl's own two
// minutes for a reply.
TEST_F(Mail, AServerSilentAfterTheMessageFailsTheSendAtTheBound) {
  FakeSmtp smtp;
  smtp.StallAfterMessages();
  Account(smtp.port());
  utils::SetDefaultHttpTimeouts({1000ms, 2000ms});
  const auto started = std::chrono::steady_clock::now();
  Status st = SendMail({"a@example.com"}, "s", "b");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(st.ok());
  // Exactly one also shows that the message was not sent again after the missing reply.
  EXPECT_EQ(smtp.count(), 1) << "the whole message reached the server";
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A refusal is logged and returned with the server's own code and text,
// never with the password or the log-in line.
TEST_F(Mail, RefusalsCarryTheServersReply) {
  struct Case {
    const char* name;
    void (FakeSmtp::*refuse)();
    const char* reply;
  };
  const Case cases[] = {
      {"recipient", &FakeSmtp::RefuseRecipients, "550 no such user"},
      {"message", &FakeSmtp::RefuseMessages, "554 5.7.1 message refused as spam"},
  };
  logs::Init("", "", logs::kInf, false);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSmtp smtp;
    (smtp.*tc.refuse)();
    Account(smtp.port());
    // Descriptor 1 is standard output, where the log lines are expected. The capture has to start
    // before the sends and stop before the text is searched.
    testsupport::FdCapture out(1);
    Status plain = SendMail({"a@example.com"}, "s", "b");
    Status attached = SendMailV2({"a@example.com"}, "s", "b", "f.csv", "x");
    const std::string log = out.Stop();
    for (const Status& st : {plain, attached}) {
      EXPECT_FALSE(st.ok()) << log;
      EXPECT_NE(st.message().find(tc.reply), std::string::npos) << st.message();
    }
    EXPECT_NE(log.find(std::string("SendMail err:mail: ")), std::string::npos) << log;
    EXPECT_NE(log.find(tc.reply), std::string::npos) << log;
    for (const char* secret : {"plainPassword016", "attachPassword16", "AUTH", "AHManP5guLFltXNkmMew"})
      EXPECT_EQ((log + plain.message() + attached.message()).find(secret), std::string::npos) << secret;
  }
}

TEST_F(Mail, AddressesThatWouldBreakTheEnvelopeAreRefused) {
  FakeSmtp smtp;
  Account(smtp.port());
  // The line break would end the RCPT command and start a second one, so the address is refused
  // outright.
  EXPECT_FALSE(SendMail({"a@example.com\r\nRCPT TO:<x@evil>"}, "s", "b").ok());
  EXPECT_FALSE(SendMail({}, "s", "b").ok());
  // A subject is treated differently from an address: the line break is accepted but encoded, so
  // it comes back as part of the Subject and never starts a Bcc header.
  Status st = SendMail({"a@example.com"}, "line\r\nBcc: x@evil", "b");
  ASSERT_TRUE(st.ok()) << st.message();
  MailPart message = ParseMailPart(smtp.last().data);
  EXPECT_FALSE(message.headers.contains("Bcc"));
  EXPECT_EQ(message.headers["Subject"], "line\r\nBcc: x@evil");
}

}  // namespace
}  // namespace korvane::tools
