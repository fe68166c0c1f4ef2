// The console relays against a loopback statistics console that checks the
// sign and records the forms it receives.
#include "api/web/reports/console_relays.h"

#include <algorithm>
#include <mutex>

#include "api/web/admin/tools_fixture.h"
#include "support/fake_http_server.h"
#include "tools/dates.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// The sign is the MD5 of the whole key, comma included.
constexpr char kConsoleKey[] = "abcdefghijklm,nopqrstuvwxyz";
// A failed console call answers with an empty text as data, whereas the refusals made before the
// call answer null.
constexpr char kFailed[] = R"({"err":1,"data":"","msg":"请求出错"})";

// Each test sets what the console answers, calls a route through Ask and then reads the forms the
// console recorded. The address and key of the fake reach the routes through Configure. That
// override reads a member of this class, so it has to run after construction: a call from a base
// constructor would not reach it.
class ConsoleRelaysTest : public ToolsTest {
 protected:
  void AddRoutes(router::RouterGroup& web) override {
    web.POST("/propsfriend", jwtauth::AdminLogger, PropsFriend);
    web.POST("/friendMonthAverage", jwtauth::AdminLogger, FriendMonthAverage);
  }
  void Configure(configs::Config& conf) override {
    conf.Brand = "velisk";
    conf.ConsoleApi = console_.Url();
    conf.ConsoleApiKey = kConsoleKey;
  }
  // The console answers `body` on `path` to requests carrying the sign.
  void Console(const std::string& path, const std::string& body, int status = 200) {
    // Body and status are captured by value, because the handler runs after this method has
    // returned. Tests call this repeatedly for one path and count on the newest answer replacing
    // the earlier one.
    console_.On("POST", path, [body, status](const httplib::Request& req, httplib::Response& res) {
      // A wrong sign gets HTTP 200 with status 403 inside the JSON, so the relay can notice it
      // only by reading the body.
      if (req.get_param_value("sign") != utils::Md5Sum(kConsoleKey)) {
        res.set_content(R"({"status":403})", "application/json");
        return;
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // Month averages: each month answered with its own month and the total
  // `totals[date_from]` ("#n": the number n where a text belongs); a month
  // missing there answers status 500.
  void MonthConsole(std::map<std::string, std::string> totals) {
    // The failure is told in the JSON status while HTTP stays at 200. A month that is not in
    // `totals` still carries a total of "1", so a relay that ignored the status would give itself
    // away with an extra entry.
    console_.On("POST", "/propcountApi/friendMonthAverage",
                [totals](const httplib::Request& req, httplib::Response& res) {
                  const std::string from = req.get_param_value("date_from");
                  auto it = totals.find(from);
                  const bool signed_ok = req.get_param_value("sign") == utils::Md5Sum(kConsoleKey);
                  comm::Json body{{"status", signed_ok && it != totals.end() ? 200 : 500},
                                  {"active", it == totals.end() ? "1" : it->second},
                                  {"new_date", from.substr(0, 7)}};
                  // "#30" is sent as the JSON number 30, which the relay cannot decode where it
                  // expects a text.
                  if (it != totals.end() && it->second.starts_with('#')) body["active"] = std::stoi(it->second.substr(1));
                  res.set_content(body.dump(), "application/json");
                });
  }
  // A form POST under a staff token of `type` for staff `id` with `regions`.
  AdminReply Ask(const std::string& route, const httplib::Params& form, int64_t type, int64_t id = 1,
                 std::vector<std::string> regions = {}) {
    // The regions go into the token, not the form, so a test can set what the staff member may see
    // apart from the region asked for.
    const std::string token = AdminStaffToken(type, id, std::move(regions));
    auto res = loopback_->client().Post("/api/web/" + route, {{"token", token}}, form);
    if (!res) return {"no answer", nullptr};
    // Parsing does not throw: a body that is not JSON gives a discarded value, and the raw text
    // stays available for comparison.
    return {res->body, comm::Json::parse(res->body, nullptr, false)};
  }
  // The (date_from, date_to, region) of every month request, by date_from.
  std::vector<std::string> MonthAsks() const {
    // Sorting makes the comparison independent of the order in which the requests arrive. Each
    // text starts with a year-first date, so the sorted order is also the order in time.
    std::vector<std::string> asks;
    for (const auto& r : console_.Requests()) {
      asks.push_back(r.Param("date_from") + ".." + r.Param("date_to") + "@" + r.Param("region"));
    }
    std::sort(asks.begin(), asks.end());
    return asks;
  }
  // The date is turned into a day count for the subtraction, so going back across the end of a
  // month or year comes out right.
  static std::string DaysAgo(int days) {
    return tools::FormatDay(std::chrono::sys_days(tools::LocalToday()) - std::chrono::days(days));
  }

  testsupport::FakeHttpServer console_;
};

// The odd capitals of `Status` and `CONTENT` show that the relay matches key names without regard
// to case. The second day has its fields in another order and holds a text that is no number.
constexpr char kTwoDays[] =
    R"({"Status":200,"CONTENT":[)"
    R"({"active":"10","active_device":"10","count":"10","expend_roomcard":"10","date":"2021-12-02"},)"
    R"({"date":"2021-12-03","expend_roomcard":"x","count":"10","active_device":"12.5","active":"7"}]})";

// Staff 100260 gets the second day at four fifths, cut to whole numbers: 10 gives 8, 12.5 gives
// 10, and 7 gives 5 from 5.6. The unreadable "x" becomes 0. The day before, 2021-12-02, passes
// through untouched. The scaling goes by the date in the answer, as the period asked for starts
// only ten days ago.
TEST_F(ConsoleRelaysTest, PropsFriendScalesTheThreeVeliskStaffFromTheFirstScaledDay) {
  Console("/propcountApi/friendNew", kTwoDays);
  const std::string from = DaysAgo(10);
  const httplib::Params form{{"date_from", from}, {"date_to", "2021-12-31"}, {"region", "110101"}};

  AdminReply scaled = Ask("propsfriend", form, 9999, 100260);
  EXPECT_EQ(scaled.body,
            R"({"err":0,"data":[)"
            R"({"active":"10","active_device":"10","count":"10","expend_roomcard":"10","date":"2021-12-02"},)"
            R"({"active":"5","active_device":"10","count":"8","expend_roomcard":"0","date":"2021-12-03"}],"msg":"ok"})");
  // Staff 100262 gets the values as the console sent them, "x" included. Only the order of the
  // fields is made uniform.
  AdminReply plain = Ask("propsfriend", form, 4, 100262, {"110101"});
  EXPECT_EQ(plain.json["data"][1].dump(),
            R"({"active":"7","active_device":"12.5","count":"10","expend_roomcard":"x","date":"2021-12-03"})");

  const auto sent = console_.Requests();
  // This stops the test before `sent[0]` is read from a list that might be empty.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Param("date_from"), from);
  EXPECT_EQ(sent[0].Param("date_to"), "2021-12-31");
  EXPECT_EQ(sent[0].Param("region"), "110101");
  EXPECT_EQ(sent[0].Param("sign"), utils::Md5Sum(kConsoleKey));
}

// A missing, impossible or malformed start date gets the same message as one that is too old.
// Staff type 4 has the three-month limit and is refused at 120 days, while types 9998 and 9999
// have 180 days.
TEST_F(ConsoleRelaysTest, PropsFriendRefusesBeforeAskingTheConsole) {
  Console("/propcountApi/friendNew", kTwoDays);
  struct Case {
    httplib::Params form;
    int64_t type;
    std::vector<std::string> regions;
    std::string answer;
  };
  const std::string months = "只能查看近3个月的数据", days = "只能查看近180天的数据";
  // Regions are compared whole, so a token with 1201 does not cover 120101. A 9999 token that
  // names regions is bound to them and may not leave the region empty. Type 1 without regions is
  // refused even for a region it names.
  const std::vector<Case> cases = {
      {{{"region", "110101"}}, 4, {}, RefusedNull(months)},
      {{{"region", "110101"}}, 9999, {}, RefusedNull(days)},
      {{{"date_from", "2022-02-30"}}, 9999, {}, RefusedNull(days)},
      {{{"date_from", "2022-03-01' or '1'='1"}}, 4, {}, RefusedNull(months)},
      {{{"date_from", DaysAgo(180)}}, 9998, {}, RefusedNull(days)},
      {{{"date_from", DaysAgo(120)}}, 4, {}, RefusedNull(months)},
      {{{"date_from", DaysAgo(1)}, {"region", "120101"}}, 4, {"110101", "1201"}, RefusedNull("权限不足")},
      {{{"date_from", DaysAgo(1)}, {"region", ""}}, 9999, {"110101"}, RefusedNull("权限不足")},
      {{{"date_from", DaysAgo(1)}, {"region", "110101"}}, 1, {}, RefusedNull("权限不足")},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Ask("propsfriend", test.form, test.type, 1, test.regions).body, test.answer)
        << test.type << " " << (test.form.count("date_from") ? test.form.find("date_from")->second : "");
  }
  // This has to come before the next request, which is accepted and does reach the console. That
  // request also marks the edge: 179 days back is allowed, 180 is not.
  EXPECT_TRUE(console_.Requests().empty());
  EXPECT_EQ(Ask("propsfriend", {{"date_from", DaysAgo(179)}}, 9998).json["err"], 0);
}

// Each case breaks one condition: the HTTP status, the JSON itself, a number where a text belongs,
// a status sent as text, and a status other than 200. One undecodable entry fails the whole
// answer.
TEST_F(ConsoleRelaysTest, PropsFriendConsoleFailuresAnswerRequestError) {
  const httplib::Params form{{"date_from", DaysAgo(1)}, {"region", "110101"}};
  struct Case {
    std::string body;
    int status;
  };
  for (const Case& test : std::vector<Case>{{R"({"status":200,"content":[]})", 500},
                                            {"<html>garbage", 200},
                                            {R"({"status":200,"content":[{"count":10}]})", 200},
                                            {R"({"status":"200","content":[]})", 200},
                                            {R"({"status":201,"content":[]})", 200}}) {
    Console("/propcountApi/friendNew", test.body, test.status);
    EXPECT_EQ(Ask("propsfriend", form, 9999).body, kFailed) << test.body;
  }
  // An empty list under a good status is a success, answered as [] and not as an error.
  Console("/propcountApi/friendNew", R"({"status":200,"content":[]})");
  EXPECT_EQ(Ask("propsfriend", form, 9999).body, R"({"err":0,"data":[],"msg":"ok"})");
}

// Days inside a month do not matter: 01-15 to 03-02 asks for all of January, February and March.
// Each total is divided by the days of its month and cut: 310 / 31 = 10, 57 / 28 = 2 and 99 / 31 =
// 3.
TEST_F(ConsoleRelaysTest, FriendMonthAverageAsksEachMonthAndAnswersNewestFirst) {
  MonthConsole({{"2022-01-01", "310"}, {"2022-02-01", "57"}, {"2022-03-01", "99"}});
  AdminReply r = Ask("friendMonthAverage", {{"date_from", "2022-01-15"}, {"date_to", "2022-03-02"}, {"region", "2201"}},
                     9999);
  EXPECT_EQ(r.body, R"({"err":0,"data":[{"active":"3","date":"2022-03"},{"active":"2","date":"2022-02"},)"
                    R"({"active":"10","date":"2022-01"}],"msg":"ok"})");
  EXPECT_EQ(MonthAsks(), (std::vector<std::string>{"2022-01-01..2022-01-31@2201", "2022-02-01..2022-02-28@2201",
                                                   "2022-03-01..2022-03-31@2201"}));

  // A month the console refuses or answers undecodably is left out; the
  // others still count.
  console_.ClearRequests();
  // February has no entry and is refused, and April's total is a number instead of a text. The
  // other two give 31 / 31 = 1 and 62 / 31 = 2.
  MonthConsole({{"2020-01-01", "31"}, {"2020-03-01", "62"}, {"2020-04-01", "#30"}});
  // Starting on the 31st checks the stepping: adding a month to 01-31 without going to the first
  // day could skip February. The region is not sent, so it reaches the console empty.
  r = Ask("friendMonthAverage", {{"date_from", "2020-01-31"}, {"date_to", "2020-04-01"}}, 9999);
  EXPECT_EQ(r.body, R"({"err":0,"data":[{"active":"2","date":"2020-03"},{"active":"1","date":"2020-01"}],"msg":"ok"})");
  EXPECT_EQ(MonthAsks(), (std::vector<std::string>{"2020-01-01..2020-01-31@", "2020-02-01..2020-02-29@",
                                                   "2020-03-01..2020-03-31@", "2020-04-01..2020-04-30@"}));
}

// The running month is asked up to today and not to its last day, and today is left out of the
// divisor. On the 10th that makes 900 / 9 = 100.
TEST_F(ConsoleRelaysTest, FriendMonthAverageCurrentMonthRunsToTodayOverTheDaysBefore) {
  const std::string today = tools::FormatDay(tools::LocalToday());
  const std::string first = today.substr(0, 8) + "01";
  MonthConsole({{first, "900"}});
  AdminReply r = Ask("friendMonthAverage", {{"date_from", today}, {"date_to", today}}, 9999);
  const unsigned day_of_month = static_cast<unsigned>(tools::LocalToday().day());
  // On the first of a month there are no earlier days, and the answer is "0" instead of a division
  // by zero.
  const std::string average = day_of_month == 1 ? "0" : std::to_string(900 / (day_of_month - 1));
  EXPECT_EQ(r.body, R"({"err":0,"data":[{"active":")" + average + R"(","date":")" + today.substr(0, 7) +
                        R"("}],"msg":"ok"})");
  EXPECT_EQ(MonthAsks(), (std::vector<std::string>{first + ".." + today + "@"}));
}

// The order of the checks can be seen from the answers: each refused case gets its own message,
// and none of them reaches the console.
TEST_F(ConsoleRelaysTest, FriendMonthAverageRefusals) {
  MonthConsole({});
  struct Case {
    httplib::Params form;
    int64_t type;
    std::vector<std::string> regions;
    std::string answer;
  };
  // January 2020 to January 2022 touches 25 months, one too many. A start after the end is no
  // error here: it gives an empty list without a request. Type 9998, which may use the other
  // relay, is refused.
  const std::vector<Case> cases = {
      {{{"date_from", "2022-01-01"}, {"date_to", "2022-02-01"}}, 9998, {}, RefusedNull("没有权限")},
      {{{"date_to", "2022-02-01"}}, 9999, {}, RefusedNull("开始时间不能为空")},
      {{{"date_from", "2022-01-01"}}, 9999, {}, RefusedNull("结束时间不能为空")},
      {{{"date_from", "2022-02-30"}, {"date_to", "2022-03-01"}}, 9999, {}, RefusedNull("参数错误")},
      {{{"date_from", "2022-01"}, {"date_to", "2022-03-01' or '1'='1"}}, 9999, {}, RefusedNull("参数错误")},
      {{{"date_from", "2020-01-01"}, {"date_to", "2022-01-01"}}, 9999, {}, RefusedNull("参数错误")},
      {{{"date_from", "2022-01-01"}, {"date_to", "2022-02-01"}, {"region", "120101"}}, 9999, {"110101"},
       RefusedNull("权限不足")},
      {{{"date_from", "2022-03-02"}, {"date_to", "2022-01-15"}}, 9999, {}, R"({"err":0,"data":[],"msg":"ok"})"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Ask("friendMonthAverage", test.form, test.type, 1, test.regions).body, test.answer)
        << test.form.begin()->second;
  }
  EXPECT_TRUE(console_.Requests().empty());
  // Twenty-four months are still asked.
  EXPECT_EQ(Ask("friendMonthAverage", {{"date_from", "2020-01-31"}, {"date_to", "2021-12-01"}}, 9999).json["err"], 0);
  // The console refuses every month here, yet the answer is still a success. The count proves that
  // all 24 months were asked and that a refused one does not stop the rest.
  EXPECT_EQ(MonthAsks().size(), 24u);
}

}  // namespace
}  // namespace korvane::api::web
