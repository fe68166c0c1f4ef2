// The club-opening funnel over a loopback log service, and the day
// statistics and stock snapshot views over throw-away job tables.
#include <string>
#include <vector>

#include "tools/dates.h"
#include "views_fixture.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// Checks three staff views over HTTP: daily counts taken from a log query, sums of per-club day
// rows, and a paged list of snapshot rows. A test first sets up what the view will read, either a
// canned answer in log_answer_ or rows in the fixture's database, then posts a form and compares
// the JSON answer. Small static helpers build the expected rows, with counts as strings because
// the views return them that way. GoogleTest builds a new fixture for each test, so a dropped
// table or a failing status does not reach the next one.
class OpenSource : public ClubViewsTest {
 protected:
  json Ask(const std::string& form) { return Post("/api/web/friendsgroupopensource", form); }
  // One row as the log service sends it, numbers as strings. `__time__` is the same in all rows,
  // so a view that took the day from it instead of from `day` would put every count on 2024-05-01.
  static json Line(const std::string& source, const std::string& day, const std::string& num) {
    return {{"__source__", ""}, {"__time__", "1714492800"}, {"source", source}, {"day", day}, {"num", num}};
  }
  // The expected row of one day. Counts left out are "0", so Row("2024-05-02") is a day with
  // nothing counted that must still appear.
  static json Row(const std::string& day, const std::string& mgrinvite = "0", const std::string& inviteclub = "0",
                  const std::string& openclub = "0", const std::string& createroom = "0",
                  const std::string& clickapp = "0") {
    return {{"date", day},        {"mgrinvite", mgrinvite},   {"inviteclub", inviteclub},
            {"openclub", openclub}, {"createroom", createroom}, {"clickapp", clickapp}};
  }
};

TEST_F(OpenSource, AsksTheStoreForTheWholeDaysAndFillsEveryDayNewestFirst) {
  // Two of these five lines must leave no trace: "oldkind" has no column in the answer, and
  // 2024-04-30 lies before date_from. 2024-05-02 has only the oldkind line, so it must come out as
  // all zeros.
  log_answer_ = json::array({Line("openclub", "2024-05-01", "3"), Line("clickapp", "2024-05-03", "12"),
                             Line("mgrinvite", "2024-05-03", "1"), Line("oldkind", "2024-05-02", "99"),
                             Line("inviteclub", "2024-04-30", "5")})
                    .dump();
  const std::string text = PostText("/api/web/friendsgroupopensource", "date_from=2024-05-01&date_to=2024-05-03");
  // Each row is a map: its keys come out ascending.
  const std::string first =
      R"({"err":0,"data":[{"clickapp":"12","createroom":"0","date":"2024-05-03","inviteclub":"0","mgrinvite":"1","openclub":"0"})";
  // Compared as raw text because nlohmann::json sorts object keys when it parses, so the parsed
  // comparison below cannot notice a changed key order.
  EXPECT_EQ(text.substr(0, first.size()), first);
  const json answer = json::parse(text);
  EXPECT_EQ(answer["msg"], "ok");
  EXPECT_EQ(answer["data"], json::array({Row("2024-05-03", "1", "0", "0", "0", "12"), Row("2024-05-02"),
                                         Row("2024-05-01", "0", "0", "3")}));

  const auto requests = logs_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Host").rfind("vqlogs.", 0), 0u) << requests[0].Header("Host");
  EXPECT_EQ(requests[0].Param("query"),
            "* | select count(DISTINCT user_id) as num,source,substr(time, 1, 10) as day group by source,day");
  // 2024-05-01 00:00:00 and 2024-05-03 23:59:59 at UTC+8.
  EXPECT_EQ(requests[0].Param("from"), "1714492800");
  // The range includes its last second: 1714492800 + 3 * 86400 - 1 = 1714751999.
  EXPECT_EQ(requests[0].Param("to"), "1714751999");
  EXPECT_EQ(requests[0].Param("line"), "10000");
  EXPECT_EQ(requests[0].Param("offset"), "0");
}

TEST_F(OpenSource, OneDayAndReversedRangesAnswerOneRow) {
  // Both requests get the same canned line, so the two answers are equal and only the recorded
  // `from` and `to` show which days were asked for.
  log_answer_ = json::array({Line("createroom", "2024-05-03", "4")}).dump();
  EXPECT_EQ(Ask("date_from=2024-05-03&date_to=2024-05-03")["data"],
            json::array({Row("2024-05-03", "0", "0", "0", "4")}));
  // Reversed: the row of date_to, and only its own day is asked for.
  const json reversed = Ask("date_from=2024-05-09&date_to=2024-05-03");
  EXPECT_EQ(reversed["err"], 0);
  EXPECT_EQ(reversed["data"], json::array({Row("2024-05-03", "0", "0", "0", "4")}));
  const auto requests = logs_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // 1714492800 + 2 * 86400, the start of 2024-05-03: the later date_from of the reversed range
  // plays no part.
  EXPECT_EQ(requests[1].Param("from"), "1714665600");
  EXPECT_EQ(requests[1].Param("to"), "1714751999");
}

TEST_F(OpenSource, RefusesDaysItCannotWalkAndReportsAFailingService) {
  // In order: an empty day, a day without zero padding, a missing field, a day the calendar does
  // not have, and a range of 400 days (365 in 2023 and 35 in 2024).
  for (const char* form : {"date_from=&date_to=2024-05-03", "date_from=2024-5-1&date_to=2024-05-03",
                           "date_to=2024-05-03", "date_from=2024-05-01&date_to=2024-02-30",
                           "date_from=2023-01-01&date_to=2024-02-04"}) {
    const json answer = Ask(form);
    EXPECT_EQ(answer["err"], 1) << form;
    EXPECT_EQ(answer["msg"], "参数错误") << form;
  }
  // Shows that the days are refused before the log service is asked. It has to stay ahead of the
  // 366-day call, because the fake keeps every request of the test.
  EXPECT_TRUE(logs_.Requests().empty());
  // 366 days are still served.
  EXPECT_EQ(Ask("date_from=2023-02-04&date_to=2024-02-04")["data"].size(), 366u);

  // The fake's handler reads log_status_ and log_answer_ at each request, so setting them here
  // makes a service that has just answered well start to fail.
  log_status_ = 500;
  log_answer_ = R"({"errorCode":"InternalServerError","errorMessage":"down"})";
  const json failed = Ask("date_from=2024-05-01&date_to=2024-05-03");
  EXPECT_EQ(failed["err"], 1);
  EXPECT_EQ(failed["msg"], "查询失败");
  EXPECT_TRUE(failed["data"].is_null());
}

class DayStatistics : public ClubViewsTest {
 protected:
  // Takes the short club number and stores Id(club), the same id AddClub writes, so the totals can
  // be matched with a club's region.
  void Day(const std::string& date, int club, int64_t total) {
    main_.Run("INSERT INTO club_day_statistics (`date`, club_id, total) VALUES ('" + date + "', " + Id(club) +
              ", " + std::to_string(total) + ")");
  }
  void Fill() {
    Day("2024-04-30", 1, 7);
    Day("2024-05-01", 1, 10);
    Day("2024-05-01", 2, 5);
    Day("2024-05-02", 1, 20);
    Day("2024-05-03", 3, 1);
  }
  json Ask(const std::string& form, const ViewStaff& staff = {}) {
    return Post("/api/web/clubstatistics", form, staff);
  }
  // Mind the order of the arguments: the sum comes before the number of distinct clubs.
  static json Group(const std::string& key, const std::string& total, const std::string& clubs) {
    return {{"ctotal", clubs}, {"newDate", key}, {"total", total}};
  }
};

TEST_F(DayStatistics, SumsPerDayOrPerMonthNewestFirst) {
  Fill();
  const json by_day = json::array({Group("2024-05-03", "1", "1"), Group("2024-05-02", "20", "1"),
                                   Group("2024-05-01", "15", "2"), Group("2024-04-30", "7", "1")});
  // A missing, empty or exact "d" type groups by day. The loop further down shows other values,
  // even "D", grouping by month.
  for (const char* form : {"", "type=", "type=d"}) {
    const json answer = Ask(form);
    EXPECT_EQ(answer["err"], 0) << form << answer;
    EXPECT_EQ(answer["data"], by_day) << form;
  }
  // A club of several days counts once in its month; its totals add up.
  const json by_month = json::array({Group("2024-05", "36", "3"), Group("2024-04", "7", "1")});
  // For May, 10 + 5 + 20 + 1 = 36 over clubs 1, 2 and 3, although club 1 has two rows in that
  // month.
  for (const char* form : {"type=D", "type=dd", "type=m"}) EXPECT_EQ(Ask(form)["data"], by_month) << form;
}

TEST_F(DayStatistics, FiltersDaysAndWholeGroupsByTheirSums) {
  Fill();
  struct Case {
    const char* form;
    std::vector<std::string> days;
  };
  // The day sums are 7, 15, 20 and 1. With min_total=15, 2024-05-01 stays although its rows are 10
  // and 5, which a filter on single rows would drop.
  const std::vector<Case> cases = {
      {"max_date=2024-05-01", {"2024-05-01", "2024-04-30"}},
      {"min_date=2024-05-02", {"2024-05-03", "2024-05-02"}},
      {"min_date=2024-05-01&max_date=2024-05-02", {"2024-05-02", "2024-05-01"}},
      {"min_date=2024-05-03&max_date=2024-05-01", {}},
      // Bounds apply to the sums of groups, both ends inclusive.
      {"min_total=15", {"2024-05-02", "2024-05-01"}},
      {"max_total=7", {"2024-05-03", "2024-04-30"}},
      {"min_total=7&max_total=15", {"2024-05-01", "2024-04-30"}},
      {"min_total=21", {}},
      // Bound as given: the database reads "x" as 0.
      {"min_total=x", {"2024-05-03", "2024-05-02", "2024-05-01", "2024-04-30"}},
  };
  for (const Case& test : cases) {
    const json answer = Ask(test.form);
    ASSERT_EQ(answer["err"], 0) << test.form;
    // Needed before the loop: iterating over a null JSON value yields nothing, so a null answer
    // would pass the cases that expect no days.
    ASSERT_TRUE(answer["data"].is_array()) << test.form << answer;
    std::vector<std::string> days;
    for (const json& group : answer["data"]) days.push_back(group["newDate"]);
    EXPECT_EQ(days, test.days) << test.form;
  }
}

TEST_F(DayStatistics, ARegionListSumsOnlyItsOwnClubs) {
  Fill();
  // The region is stored on the club row, not with the totals, so these rows must exist for the
  // filter to work. Club 2 has another region and club 3 no row, which leaves 10 + 20 = 30 for
  // May.
  AddClub(1, "110101");
  AddClub(2, "120101");
  const json answer = Ask("type=m", ViewStaff{.type = 1, .regions = {"110101"}});
  EXPECT_EQ(answer["data"], json::array({Group("2024-05", "30", "1"), Group("2024-04", "7", "1")}));
  // A type-1 account without regions reaches no club.
  EXPECT_EQ(Ask("", ViewStaff{.type = 1})["data"], json::array());
}

TEST_F(DayStatistics, AFailingStoreIsAFailure) {
  main_.Run("DROP TABLE club_day_statistics");
  const json answer = Ask("");
  EXPECT_EQ(answer["err"], 1);
  EXPECT_EQ(answer["msg"], "查询失败");
}

class Snapshots : public ClubViewsTest {
 protected:
  // Unlike Day, this stores the id as given: the tests of this view add no club rows, and the
  // table is in the throw-away database, so 1 and 2 cannot clash with a parallel run.
  void Snapshot(const std::string& date, int64_t id, int64_t cards) {
    main_.Run("INSERT INTO club_friends_snapshot (`date`, id, card_number) VALUES ('" + date + "', " +
              std::to_string(id) + ", " + std::to_string(cards) + ")");
  }
  json Ask(const std::string& form, int64_t type = 9999) {
    return Post("/api/web/friendssnapshot", form, ViewStaff{.type = type});
  }
};

TEST_F(Snapshots, RefusesRegionalStaffAndServesTheOthers) {
  Snapshot("2024-05-01", 1, 3);
  // Type 1 is refused even with a region in its list. The text comparison also fixes the key order
  // and the empty string in `data`.
  EXPECT_EQ(PostText("/api/web/friendssnapshot", "", ViewStaff{.type = 1, .regions = {"110101"}}),
            R"({"err":1,"data":"","msg":"无权限!"})");
  for (int64_t type : {4, 9998, 9999}) {
    const json answer = Ask("", type);
    EXPECT_EQ(answer["err"], 0) << type;
    EXPECT_EQ(answer["data"],
              json({{"total", 1}, {"datas", json::array({{{"card_number", "3"}, {"date", "2024-05-01"}, {"id", "1"}}})}}))
        << type;
  }
}

TEST_F(Snapshots, PagesNewestFirstAndCountsEveryMatch) {
  // Ten rows in all, two of them on 2024-05-03. Three to a page, the days run 09 08 07, then 06 05
  // 04, then 03 03 02, then 01, so page 2 starts at 2024-05-06.
  for (int day = 1; day <= 9; ++day) Snapshot("2024-05-0" + std::to_string(day), 1, day);
  Snapshot("2024-05-03", 2, 30);

  const json page = Ask("p=2&limit=3")["data"];
  EXPECT_EQ(page["total"], 10);
  ASSERT_EQ(page["datas"].size(), 3u);
  EXPECT_EQ(page["datas"][0]["date"], "2024-05-06");
  EXPECT_EQ(page["datas"][2]["date"], "2024-05-04");
  EXPECT_EQ(Ask("")["data"]["datas"].size(), 10u);  // 50 a page
  EXPECT_EQ(Ask("p=x&limit=3")["data"]["datas"][0]["date"], "2024-05-09");  // page 1

  // The only row of club 2 lies on max_date itself, so this also shows that the bound is
  // inclusive.
  const json club = Ask("id=2&max_date=2024-05-03")["data"];
  EXPECT_EQ(club["total"], 1);
  EXPECT_EQ(club["datas"][0]["card_number"], "30");
  EXPECT_EQ(Ask("min_date=2024-05-08")["data"]["total"], 2);
  // Page 5 would start at row 13 of 10. A page past the end keeps the real total and an empty
  // array, while a search without any match gives total 0 and nulls.
  EXPECT_EQ(Ask("p=5&limit=3")["data"], json({{"total", 10}, {"datas", json::array()}}));

  const json none = json({{"total", 0}, {"datas", nullptr}, {"statistics", nullptr}});
  // The second id must match nothing: if only its leading 1 were read, the nine rows of club 1
  // would come back.
  for (const char* form : {"id=3", "id=1 OR 1=1", "min_date=2024-06-01"}) {
    const json answer = Ask(form);
    EXPECT_EQ(answer["err"], 0) << form;
    EXPECT_EQ(answer["data"], none) << form;
  }
}

TEST_F(Snapshots, AFailingStoreIsAFailure) {
  // A missing table must be told apart from a search without matches, which answers err 0.
  main_.Run("DROP TABLE club_friends_snapshot");
  const json answer = Ask("");
  EXPECT_EQ(answer["err"], 1);
  EXPECT_EQ(answer["msg"], "查询失败");
}

}  // namespace
}  // namespace korvane::api::web
