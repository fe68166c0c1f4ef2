// The region room-card reports on a main database of their own, mailed to
// a loopback SMTP sink; without a game-service client phones looked up stay
// empty, and a loopback game service fills them.
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "agents/lists_fixture.h"
#include "api/web/reports/region_roomcard.h"
#include "gsdkclient/gsdkclient.h"
#include "gsdkclient/hprose/convert.h"
#include "support/fake_smtp.h"
#include "tests/gsdkclient/fake_service.h"

namespace korvane::api::web {
namespace {

class RegionRoomcardTest : public ListsTest {
 protected:
  void AddRoutes(router::RouterGroup& web) override {
    web.POST("/getRegionRoomcard", jwtauth::AdminLogger, GetRegionRoomcard);
    web.POST("/getRegionRoomcard30Days", jwtauth::AdminLogger, GetRegionRoomcard30Days);
  }

  void SetUp() override {
    ListsTest::SetUp();
    Mail([](configs::Config&) {});
  }

  template <class Edit>
  void Mail(Edit edit) {
    const int port = smtp_.port();
    Settings([&](configs::Config& conf) {
      conf.Mail.Host = "127.0.0.1";
      conf.Mail.Port = port;
      conf.Mail.Account = "system@example.com";
      conf.Mail.AttachPassword = "attach-password";
      conf.MailTo = {{"region_roomcard", {"a@example.com", "b@example.com"}},
                     {"region_roomcard_30days", {"c@example.com"}}};
      edit(conf);
    });
  }

  void Snap(const std::string& day, int64_t club, int total, const std::string& region = "110101",
            const std::string& manager = "0", const std::string& name = "俱乐部") {
    Run("INSERT INTO club_friends_expend_snapshot (`date`, total, club_id, region, manage_game_user_id, name) "
        "VALUES ('" + day + "', " + std::to_string(total) + ", " + std::to_string(club) + ", '" + region + "', '" +
        manager + "', '" + name + "')");
  }

  struct Mailed {
    std::vector<std::string> rcpt;
    std::string subject;
    std::string file_name;
    std::string body;
    // club id -> the line's cells
    std::map<std::string, std::vector<std::string>> lines;
    std::string header;
  };

  Mailed LastMail() const {
    testsupport::ReadMail mail = testsupport::ReadReportMail(smtp_.last());
    Mailed out;
    out.rcpt = mail.rcpt;
    out.subject = mail.subject;
    out.file_name = mail.disposition;
    out.body = mail.body;
    const std::string& csv = mail.attachment;
    size_t pos = 0;
    bool first = true;
    while (pos < csv.size()) {
      size_t end = csv.find("\r\n", pos);
      std::string line = csv.substr(pos, end - pos);
      pos = end == std::string::npos ? csv.size() : end + 2;
      if (first) {
        out.header = line;
        first = false;
        continue;
      }
      std::vector<std::string> cells;
      size_t s = 0;
      while (true) {
        size_t comma = line.find(',', s);
        cells.push_back(line.substr(s, comma - s));
        if (comma == std::string::npos) break;
        s = comma + 1;
      }
      out.lines[cells[0]] = cells;
    }
    return out;
  }

  testsupport::FakeSmtp smtp_;
};

TEST_F(RegionRoomcardTest, DayReportComparesWithTheDayBeforeAndLastMonth) {
  // Report day 1 March 2024: the day before is 29 February, last month has 29 days.
  Snap("2024-02-29", 1, 4, "110101", "0", "😀欢乐亲友圈");
  Snap("2024-03-01", 1, 6);
  Snap("2024-02-29", 2, 8, "110102", "555", "abc!");
  Snap("2024-02-29", 3, 5, "120101", "0");  // another province
  for (int day = 1; day <= 29; ++day) {
    Snap("2024-02-" + std::string(day < 10 ? "0" : "") + std::to_string(day), 4, 8, "110101", "777");
  }
  Snap("2024-03-01", 4, 6, "110101");
  Run("INSERT INTO `user` (id, phone, region2) VALUES (31, '13800000031', '110102'), (32, '13800000032', 0)");
  Run("INSERT INTO card_log (user_id, customer) VALUES (31, '777'), (32, '777'), (31, '777'), (40, '555')");

  Reply r = Post("getRegionRoomcard", {{"date_to", "2024-03-01"}, {"regions", "11"}, {"region_name", "北京"}});
  ASSERT_EQ(r.json["err"], 0) << r.body;
  EXPECT_EQ(r.json["msg"], "ok");
  Mailed m = LastMail();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<a@example.com>", "<b@example.com>"}));
  EXPECT_EQ(m.subject, "北京-各地区亲友圈数据2024-03-01");
  EXPECT_NE(m.file_name.find("csv"), std::string::npos);
  EXPECT_EQ(m.header,
            "亲友圈id,圈主id,圈主电话,亲友圈名称,亲友圈地区,2024-03-01日耗卡,2024-02-29日耗卡,月均耗卡,"
            "较2024-03-01下降百分比,较上月下降百分比,分销商信息");
  ASSERT_EQ(m.lines.size(), 3u);
  // Use 6 against 4: 50.00; February holds a single 4, which averages to 0 over 29 days.
  EXPECT_EQ(m.lines["1"], (std::vector<std::string>{"1", "0", "", "欢乐亲友圈", "北京市-市辖区-东城区", "6", "4", "0",
                                                    "50.00", "-", "未知"}));
  // No use on the report day: the phone is looked up (no client: empty).
  EXPECT_EQ(m.lines["2"], (std::vector<std::string>{"2", "555", "", "未知", "北京市-市辖区-西城区", "0", "8", "0",
                                                    "-100.00", "0", "分销商id 40 电话号  地区  "}));
  // Against an average of 8: -25.00; two agents sold to the manager.
  EXPECT_EQ(m.lines["4"][7], "8");
  EXPECT_EQ(m.lines["4"][9], "-25.00");
  EXPECT_EQ(m.lines["4"][10],
            "分销商id 31 电话号 13800000031 地区 北京市-市辖区-西城区 分销商id 32 电话号 13800000032 地区  ");
}

TEST_F(RegionRoomcardTest, ManagerZeroAndThreeProvinces) {
  Snap("2024-05-09", 10, 3, "210101", "0", "a");
  Snap("2024-05-09", 11, 3, "220101", "0", "b");
  Snap("2024-05-09", 12, 3, "230101", "0", "c");
  Snap("2024-05-09", 13, 3, "240101", "0", "d");
  Reply r = Post("getRegionRoomcard", {{"date_to", "2024-05-10"}, {"regions", "21,22,23"}, {"region_name", "东北"}});
  ASSERT_EQ(r.json["msg"], "ok") << r.body;
  Mailed m = LastMail();
  ASSERT_EQ(m.lines.size(), 3u);
  EXPECT_EQ(m.lines["10"], (std::vector<std::string>{"10", "0", "0", "a", "未知", "0", "3", "0", "-100.00", "0",
                                                     "未知"}));
  // A prefix "21,22" is not a region.
  EXPECT_EQ(Post("getRegionRoomcard", {{"date_to", "2024-05-10"}, {"regions", "21,22"}}).json["msg"], "参数错误");
}

TEST_F(RegionRoomcardTest, ThirtyDayReportTakesTheDailyAverage) {
  Snap("2024-04-01", 20, 30, "110101", "0", "");
  Snap("2024-04-30", 20, 15, "110101", "0", "");
  Snap("2024-05-01", 20, 9);
  Reply r = Post("getRegionRoomcard30Days", {{"date_to", "2024-05-01"}, {"regions", "1101"}, {"region_name", "x"}});
  ASSERT_EQ(r.json["msg"], "ok") << r.body;
  Mailed m = LastMail();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<c@example.com>"}));
  EXPECT_EQ(m.subject, "x-各地区亲友圈数据2024-05-01和近30日");
  EXPECT_EQ(m.header,
            "亲友圈id,圈主id,圈主电话,亲友圈名称,亲友圈地区,2024-05-01日耗卡,近30日日均耗卡,上月月均耗卡,"
            "较近30日下降百分比,较上月下降百分比,分销商信息");
  // 45 / 30 = 1.5 rounds to 2; April's 45 / 30 likewise; 9 against 2: 350.00.
  EXPECT_EQ(m.lines["20"], (std::vector<std::string>{"20", "0", "", "未知", "北京市-市辖区-东城区", "9", "2", "2",
                                                     "350.00", "350.00", "未知"}));
}

// The shared club store, with a club id of this process alone.
TEST_F(RegionRoomcardTest, ThirtyDayReportCompletesFromTheClubStore) {
  const int64_t club = 880000000 + ::getpid();
  const std::string id = std::to_string(club);
  Run("DELETE FROM club.club_friends WHERE id = " + id);
  Run("INSERT INTO club.club_friends (id, manage_game_user_id, name, region) VALUES (" + id + ", 123, '#店名ok', '')");
  Snap("2024-04-20", club, 0, "110101", "0", "");
  Run("INSERT INTO `user` (id, phone, region2) VALUES (9, '139', 110101)");
  Run("INSERT INTO card_log (user_id, customer) VALUES (9, '123')");
  Reply r = Post("getRegionRoomcard30Days", {{"date_to", "2024-05-01"}, {"regions", "110101"}});
  Run("DELETE FROM club.club_friends WHERE id = " + id);
  ASSERT_EQ(r.json["msg"], "ok") << r.body;
  Mailed m = LastMail();
  EXPECT_EQ(m.lines[id], (std::vector<std::string>{id, "123", "", "店名ok", "北京市-市辖区-东城区", "0", "0", "0", "0",
                                                   "0", "分销商id 9 电话号 139 地区 北京市-市辖区-东城区 "}));
}

TEST_F(RegionRoomcardTest, RefusalsAndFailuresAreAnswered) {
  struct Case {
    std::string regions, date_to, msg;
  } cases[] = {
      {"", "2024-03-01", "无法导出全国数据"}, {"%", "2024-03-01", "参数错误"},
      {"2_", "2024-03-01", "参数错误"},      {"abc", "2024-03-01", "参数错误"},
      {"11", "", "参数错误"},                {"11", "2024-3-1", "参数错误"},
      {"11", "2024-02-30", "参数错误"},      {"11", "2024-03-01", "数据为空"},
  };
  for (const auto& tc : cases) {
    Reply r = Post("getRegionRoomcard", {{"date_to", tc.date_to}, {"regions", tc.regions}});
    EXPECT_EQ(r.json["err"], 1) << tc.regions << " " << tc.date_to;
    EXPECT_EQ(r.json["msg"], tc.msg) << tc.regions << " " << tc.date_to;
  }
  EXPECT_EQ(smtp_.count(), 0);

  Snap("2024-02-29", 1, 4);
  // A mail_to without the report's key: nobody to send to.
  Mail([](configs::Config& conf) { conf.MailTo.erase("region_roomcard"); });
  Reply r = Post("getRegionRoomcard", {{"date_to", "2024-03-01"}, {"regions", "11"}});
  EXPECT_EQ(r.json["msg"], "邮件发送失败");
  EXPECT_EQ(smtp_.count(), 0);

  // A name with CR LF stays inside the encoded subject.
  Mail([](configs::Config&) {});
  r = Post("getRegionRoomcard", {{"date_to", "2024-03-01"}, {"regions", "11"}, {"region_name", "a\r\nBcc: x@y"}});
  EXPECT_EQ(r.json["msg"], "ok");
  auto session = smtp_.last();
  EXPECT_EQ(session.data.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(session.rcpt, (std::vector<std::string>{"<a@example.com>", "<b@example.com>"}));
}

// A loopback game service answering UserInfo with the record of the
// manager asked for; no reconnect pauses, so a dead service fails at once.
class RegionRoomcardPhonesTest : public RegionRoomcardTest {
 protected:
  void SetUp() override {
    RegionRoomcardTest::SetUp();
    game_.SetHandler([this](gsdkclient::testing::FakeService& f, const gsdkclient::testing::Request& r) {
      int64_t manager = -1;
      if (r.name != "UserInfo" || r.args.size() != 1 || !gsdkclient::hprose::FromInt64(r.args[0], manager).ok()) {
        return f.ReplyError(r.id, "unexpected call");
      }
      std::lock_guard lock(mu_);
      asked_.push_back(manager);
      if (silent_) return;  // the call times out
      if (refused_.count(manager)) return f.ReplyError(r.id, "user not found");
      auto it = records_.find(manager);
      f.ReplyValue(r.id, it == records_.end() ? std::string("{}") : it->second);
    });
    gsdkclient::Option option{.IP = "127.0.0.1", .Port = game_.port(), .AppID = "app", .AuthKey = "game-key",
                              .RetryInterval = -1, .RetryCount = -1};
    auto [instance, st] = gsdkclient::NewInstance(option);
    ASSERT_TRUE(st.ok()) << st.message();
    instance_ = instance;
    configs::SetGSdkCli(std::make_shared<gsdkclient::GSDK>(instance->NewClient()));
  }
  void TearDown() override {
    configs::SetGSdkCli(nullptr);
    instance_.reset();
    RegionRoomcardTest::TearDown();
  }
  std::vector<int64_t> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // club id -> the phone cell of its line
  static std::map<std::string, std::string> Phones(const Mailed& m) {
    std::map<std::string, std::string> phones;
    for (const auto& [id, cells] : m.lines) phones[id] = cells[2];
    return phones;
  }

  gsdkclient::testing::FakeService game_;
  std::mutex mu_;
  std::map<int64_t, std::string> records_ = {
      {555, R"({"id":555,"mobilephone":"13800000555","firstmobilephone":"13900000555"})"},
      {777, R"({"id":777,"mobilephone":"","firstmobilephone":"13900000777"})"},
      {888, "<html>not a record"},
  };
  std::set<int64_t> refused_;  // answered with an error reply
  std::vector<int64_t> asked_;
  bool silent_ = false;  // no reply at all
  std::shared_ptr<gsdkclient::Instance> instance_;
};

TEST_F(RegionRoomcardPhonesTest, ZeroUseClubsGetTheirManagersPhones) {
  Snap("2024-02-29", 1, 4, "110101", "555");
  Snap("2024-02-29", 2, 4, "110101", "777");
  Snap("2024-02-29", 3, 4, "110101", "888");
  Snap("2024-02-29", 4, 4, "110101", "999");  // the service knows no such player
  Snap("2024-02-29", 5, 4, "110101", "0");
  Snap("2024-02-29", 6, 4, "110101", "666");
  Snap("2024-03-01", 6, 1);  // used cards on the day: not looked up
  Reply r = Post("getRegionRoomcard", {{"date_to", "2024-03-01"}, {"regions", "11"}});
  ASSERT_EQ(r.json["msg"], "ok") << r.body;
  EXPECT_EQ(Phones(LastMail()), (std::map<std::string, std::string>{{"1", "13800000555"},
                                                                    {"2", "13900000777"},
                                                                    {"3", ""},
                                                                    {"4", ""},
                                                                    {"5", "0"},
                                                                    {"6", ""}}));
  std::vector<int64_t> asked = Asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<int64_t>{555, 777, 888, 999}));
}

// Phones are typed by players: in the mailed file none runs as a formula,
// and a plain number stays as it is.
TEST_F(RegionRoomcardPhonesTest, PhonesInTheMailedFileAreInert) {
  {
    std::lock_guard lock(mu_);
    records_[901] = R"({"id":901,"mobilephone":"@SUM(1)14512345678"})";
    records_[902] = R"({"id":902,"mobilephone":"+8613800000902"})";
    records_[903] = R"({"id":903,"mobilephone":"","firstmobilephone":"=1+1"})";
  }
  for (int club = 1; club <= 3; ++club) Snap("2024-02-29", club, 4, "110101", std::to_string(900 + club));
  Reply r = Post("getRegionRoomcard", {{"date_to", "2024-03-01"}, {"regions", "11"}});
  ASSERT_EQ(r.json["msg"], "ok") << r.body;
  Mailed m = LastMail();
  EXPECT_EQ(Phones(m), (std::map<std::string, std::string>{
                           {"1", "'@SUM(1)14512345678"}, {"2", "+8613800000902"}, {"3", "'=1+1"}}));
  // The change against the day before is a plain negative number.
  EXPECT_EQ(m.lines["1"][8], "-100.00");
}

// An error reply ("user not found") or a record that does not decode costs
// only that club's phone: the service answered, and is asked for the next.
TEST_F(RegionRoomcardPhonesTest, AnAnsweredFailureEmptiesOnlyThatClubsPhone) {
  {
    std::lock_guard lock(mu_);
    refused_ = {404, 405};
  }
  // Clubs in the order the rows come: the refused manager first.
  Snap("2024-02-29", 1, 4, "110101", "404");
  Snap("2024-02-29", 2, 4, "110101", "555");
  Snap("2024-02-29", 3, 4, "110101", "888");
  Snap("2024-02-29", 4, 4, "110101", "777");
  Snap("2024-02-29", 5, 4, "110101", "405");
  Snap("2024-02-29", 6, 4, "110101", "555");
  for (const char* route : {"getRegionRoomcard", "getRegionRoomcard30Days"}) {
    {
      std::lock_guard lock(mu_);
      asked_.clear();
    }
    Reply r = Post(route, {{"date_to", "2024-03-01"}, {"regions", "11"}});
    ASSERT_EQ(r.json["msg"], "ok") << route << " " << r.body;
    EXPECT_EQ(Phones(LastMail()), (std::map<std::string, std::string>{{"1", ""},
                                                                      {"2", "13800000555"},
                                                                      {"3", ""},
                                                                      {"4", "13900000777"},
                                                                      {"5", ""},
                                                                      {"6", "13800000555"}}))
        << route;
    std::vector<int64_t> asked = Asked();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<int64_t>{404, 405, 555, 555, 777, 888})) << route;
  }
}

// A service that cannot be reached costs one call: the rest of the report
// leaves the phones empty instead of waiting on each.
TEST_F(RegionRoomcardPhonesTest, AnUnreachableServiceCostsOneCall) {
  for (int club = 1; club <= 5; ++club) Snap("2024-02-29", club, 4, "110101", "555");
  const std::map<std::string, std::string> empty = {{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}};

  // No reply within the client's time-out.
  instance_->Transport().SetTimeout(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mu_);
    silent_ = true;
  }
  Reply r = Post("getRegionRoomcard30Days", {{"date_to", "2024-03-01"}, {"regions", "11"}});
  ASSERT_EQ(r.json["msg"], "ok") << r.body;
  EXPECT_EQ(Phones(LastMail()), empty);
  EXPECT_EQ(Asked().size(), 1u);

  // A service gone altogether: no connection, and the report still goes out.
  game_.StopListening();
  game_.CloseConnection();
  r = Post("getRegionRoomcard", {{"date_to", "2024-03-01"}, {"regions", "11"}});
  ASSERT_EQ(r.json["msg"], "ok") << r.body;
  EXPECT_EQ(Phones(LastMail()), empty);
  EXPECT_EQ(Asked().size(), 1u);
}

}  // namespace
}  // namespace korvane::api::web
