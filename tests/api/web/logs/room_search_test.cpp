// The room search over scripted log rows and real `zhanji` and `club` rows.
#include <ctime>
#include <string>
#include <vector>

#include "crontab/games.h"
#include "rooms_fixture.h"
#include "tools/dates.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// `text` inside a single-quoted SQL literal of the fixture.
std::string Quoted(std::string text) {
  // Doubles each quote and resumes two places on, behind the pair; resuming any earlier would find
  // the inserted quote again and never end. For o'k the quote is at 1, the text becomes o''k and
  // the search goes on from 3.
  for (size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2))
    text.insert(at, "'");
  return text;
}

std::string HoursAgo(int hours) { return tools::FormatLocalMoment(std::time(nullptr) - hours * 3600); }

class RoomSearch : public RoomsTest {
 protected:
  // Relies on keys ending in a dash and the process id: one pattern removes whatever this process
  // inserted, and rows of a parallel run stay.
  ~RoomSearch() override {
    const std::string like = " LIKE '%-" + std::to_string(getpid()) + "'";
    testsupport::RunMysql("zhanji", "DELETE FROM create_room WHERE createkey" + like +
                                        "; DELETE FROM game_friend WHERE hashcode" + like);
    testsupport::RunMysql("club", "DELETE FROM pre_authorization_info WHERE uuid" + like +
                                      "; DELETE FROM game_dissolve_reason WHERE uuid" + like);
  }

  // One creation entry as the log service writes it.
  json Entry(const std::string& name, const std::string& gameid) const {
    // createkey ties the entry to its record, pre-authorisation and dissolution rows, and hashcode
    // to its player rows. Player therefore builds its key with the same "h" prefix.
    return {{"__source__", ""},       {"__time__", "1709280000"},    {"gameid", gameid},
            {"roomkey", "123456"},    {"creater", "1001"},           {"clubid", "88"},
            {"createkey", Key(name)}, {"hashcode", Key("h" + name)}, {"rule", "{\"round\":8}"}};
  }
  void Answer(const std::vector<json>& entries) { log_answer_ = json(entries).dump(); }

  // The three tm columns are the same in every row, so topictime alone makes a record recent or
  // old.
  void Record(const std::string& name, const std::string& topictime, const std::string& recordid = "") {
    testsupport::RunMysql(
        "zhanji",
        "INSERT INTO create_room (recordid, createkey, topictime, tmCreate, tmstart, tmEnd) VALUES ('" +
            recordid + "', '" + Key(name) + "', '" + topictime +
            "', '2024-03-01 10:00:00', '2024-03-01 10:01:00', '2024-03-01 10:30:00')");
  }
  // The count is fixed at 4; type "-1" makes the answer show it as 4(未扣卡).
  void Authority(const std::string& name, const std::string& type, const std::string& time) {
    testsupport::RunMysql(
        "club",
        "INSERT INTO pre_authorization_info (uuid, club_friends_id, type, switch, count, game_name, "
        "persons, time) VALUES ('" +
            Key(name) + "', 88, " + type + ", 1, 4, '亲友圈跑得快', 3, '" + time + "')");
  }
  // Offline player 1002 and 75 seconds are fixed and reappear in the labels. `playerid` and
  // `reason` go in as bare numbers, while `uuid` is escaped because one test puts a quote in it.
  void Dissolved(const std::string& uuid, const std::string& playerid, const std::string& reason,
                 const std::string& room_number = "", const std::string& create_at = "2024-03-01 10:30:00") {
    testsupport::RunMysql("club",
                          "INSERT INTO game_dissolve_reason (uuid, room_number, club_friend_id, playerid, "
                          "offline_userid, offline_time, reason, create_at) VALUES ('" +
                              Quoted(uuid) + "', '" + room_number + "', 88, " + playerid + ", 1002, 75, " +
                              reason + ", '" + create_at + "')");
  }
  void Player(const std::string& name, int userid, int score, const std::string& topictime) {
    testsupport::RunMysql(
        "zhanji", "INSERT INTO game_friend (hashcode, userid, endscore, topictime) VALUES ('" +
                      Key("h" + name) + "', " + std::to_string(userid) + ", " + std::to_string(score) +
                      ", '" + topictime + "')");
  }

  json Search(const std::string& form, int64_t staff_type = 9998) {
    return Post("/api/web/searchview", form, staff_type);
  }
  // The query text of the last log request, "" when none was sent.
  std::string SentQuery() const {
    const auto requests = logs_.Requests();
    return requests.empty() ? "" : requests.back().Param("query");
  }
};

TEST_F(RoomSearch, CompletesEachRoomFromEverySourceInTheServiceOrder) {
  Record("a", HoursAgo(1));
  Authority("a", "-1", HoursAgo(1));
  Dissolved(Key("a"), "1001", "-1");
  Player("a", 1001, 12, HoursAgo(2));
  Player("a", 1002, -12, HoursAgo(1));
  // Older than the three-day window: its record and pre-authorisation are not read.
  Record("old", HoursAgo(24 * 5));
  Authority("old", "0", HoursAgo(24 * 5));
  // Three degrees of completeness: "a" has rows in every source, "none" has only its log entry,
  // and "old" has rows that are five days old.
  Answer({Entry("a", "1"), Entry("none", "238"), Entry("old", "725")});

  // The searched day lies in 2024 while the rows of "a" are hours old and still get merged, so the
  // searched period does not bound these look-ups.
  const json answer = Search("date_from=2024-03-01 00:00:00&date_to=2024-03-01 23:59:59");
  ASSERT_EQ(answer["err"], 0) << answer;
  EXPECT_EQ(answer["msg"], "ok");
  const json& rooms = answer["data"];
  ASSERT_EQ(rooms.size(), 3u) << answer;

  // Starting from the log entry checks that its own fields pass through unchanged. The empty
  // recordid comes from the record row itself; a room without a row gets "-" instead.
  json first = Entry("a", "1");
  first.update({{"tmCreate", "2024-03-01 10:00:00"},
                {"tmstart", "2024-03-01 10:01:00"},
                {"tmEnd", "2024-03-01 10:30:00"},
                {"recordid", ""},
                {"game_name", "亲友圈跑得快"},
                {"count", "4(未扣卡)"},
                {"switch", "1"},
                {"persons", "3"},
                {"dissolve", "ID:1001人为解散;离线最长ID:1002;离线时长:75秒"},
                {"create_at", "2024-03-01 10:30:00"},
                {"game_user_info", "玩家id：1001对局分数：12/玩家id：1002对局分数：-12"}});
  EXPECT_EQ(rooms[0], first);

  const auto games = crontab::GetGames();
  const std::pair<const char*, const char*> defaults[] = {
      {"tmCreate", "-"}, {"tmstart", "-"}, {"tmEnd", "-"},   {"recordid", "-"}, {"count", "0"},
      {"switch", "0"},   {"persons", "-"}, {"dissolve", ""}, {"create_at", ""}, {"game_user_info", "-"}};
  // Rooms 1 and 2 must look alike: rows outside the window count the same as no rows.
  for (int i : {1, 2}) {
    for (const auto& [key, value] : defaults) EXPECT_EQ(rooms[i][key], value) << i << " " << key;
  }
  EXPECT_EQ(rooms[1]["game_name"], "");  // no such game
  // Without a pre-authorisation row the name comes from the game table by gameid; room "a" took
  // its name from that row.
  EXPECT_EQ(rooms[2]["game_name"], games.at("725"));
  EXPECT_EQ(rooms[1]["createkey"], Key("none"));
}

TEST_F(RoomSearch, DissolutionLabels) {
  struct Case {
    const char* playerid;
    const char* reason;
    std::optional<std::string> label;  // nothing: no "dissolve" key at all
  };
  // Reason -1 names the player even when the id is 0. Reason -4 is a system dissolution for player
  // 0, but a manual one before the start for a real player. An unlisted reason such as 5 falls
  // back to the system label only for player 0.
  const std::vector<Case> cases = {
      {"1001", "-1", "ID:1001人为解散;离线最长ID:1002;离线时长:75秒"},
      {"0", "-2", "超时解散"},
      {"1001", "-3", "ID:1001管理员解散;离线最长ID:1002;离线时长:75秒"},
      {"0", "-4", "系统解散"},
      {"0", "-1", "ID:0人为解散;离线最长ID:1002;离线时长:75秒"},
      {"1001", "-4", "ID:1001未开始游戏人为解散;"},
      {"0", "5", "系统解散"},
      {"1001", "5", std::nullopt},
  };
  std::vector<json> entries;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The names d0 to d7 tie each case to its entry, and as rooms keep the order of the entries,
    // index i serves both.
    const std::string name = "d" + std::to_string(i);
    Dissolved(Key(name), cases[i].playerid, cases[i].reason);
    entries.push_back(Entry(name, "1"));
  }
  Answer(entries);

  const json rooms = Search("")["data"];
  ASSERT_EQ(rooms.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The time is filled in even for the case that gets no label.
    EXPECT_EQ(rooms[i]["create_at"], "2024-03-01 10:30:00") << i;
    if (c.label) {
      EXPECT_EQ(rooms[i]["dissolve"], *c.label) << c.playerid << " " << c.reason;
    } else {
      EXPECT_FALSE(rooms[i].contains("dissolve")) << rooms[i];
    }
  }
}

TEST_F(RoomSearch, QueryQuotesEveryValueAndCarriesThePeriod) {
  Answer({Entry("a", "1")});
  // The quote and the backslash must come out escaped, and "or x" must stay inside the quoted
  // value, where it cannot act as an operator of the query.
  ASSERT_EQ(Search(R"(roomkey=12"3\4*&club_friends_id=88 or x&date_from=2024-03-01 00:00:00&date_to=)"
                   R"(2024-03-02 23:59:59)")["err"],
            0);
  const auto requests = logs_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.Header("Host"), "vqlogs." + logs_.HostPort());
  EXPECT_EQ(req.Param("query"),
            R"(* and roomkey: "12\"3\\4*" and clubid: "88 or x" | select gameid, roomkey, creater, clubid, )"
            R"(createkey, hashcode, rule limit 10000)");
  // Form dates are read as local time, here eight hours ahead of UTC: 2024-03-01 00:00:00 becomes
  // 1709222400. The end lies 172799 seconds later, two days less one second.
  EXPECT_EQ(req.Param("from"), "1709222400");
  EXPECT_EQ(req.Param("to"), "1709395199");
  EXPECT_EQ(req.Param("topic"), "");
  EXPECT_EQ(req.Param("line"), "10000");
  EXPECT_EQ(req.Param("offset"), "0");

  // Without dates (or with unreadable ones) the period is the three days up to now.
  for (const char* form : {"", "date_from=yesterday&date_to=2024-13-01 00:00:00"}) {
    logs_.ClearRequests();
    // Clock readings before and after the search bracket `to`, so the check holds even if a second
    // passes in between.
    const int64_t before = std::time(nullptr);
    Search(form);
    ASSERT_EQ(logs_.Requests().size(), 1u);
    const int64_t to = std::stoll(logs_.Requests()[0].Param("to"));
    EXPECT_GE(to, before);
    EXPECT_LE(to, std::time(nullptr));
    EXPECT_EQ(to - std::stoll(logs_.Requests()[0].Param("from")), 3 * 24 * 3600) << form;
  }
}

TEST_F(RoomSearch, DissolvedFilterLimitsToTheDissolvedRoomsWhenThereAreAny) {
  const std::string room = Key("r");
  // All three share a room number and differ in time. The clause names the 09:00 row before the
  // 08:00 one, and the February row falls out once a start date is given.
  Dissolved(Key("u1"), "0", "-2", room, "2024-03-01 08:00:00");
  Dissolved(Key("o'k"), "0", "-2", room, "2024-03-01 09:00:00");
  Dissolved(Key("early"), "0", "-2", room, "2024-02-01 09:00:00");
  Answer({Entry("u1", "1")});
  // The quote in o'k is doubled inside the query's literal. The clause must also close the query,
  // together with the limit.
  const std::string limited = " where createkey in ('" + Key("o''k") + "','" + Key("u1") + "') limit 10000";

  struct Case {
    std::string form;
    bool limited;
  };
  // The filter needs exactly "true" in lower case and a room number with dissolved rows. In the
  // other cases the search runs without a where clause instead of returning nothing.
  const Case cases[] = {
      {"dissolve=true&roomkey=" + room + "&date_from=2024-03-01 00:00:00", true},
      {"dissolve=true&roomkey=" + room + "&date_from=2024-03-01 00:00:00&date_to=2024-03-01 23:59:59", true},
      {"dissolve=true&roomkey=" + Key("never"), false},
      {"dissolve=true", false},
      {"dissolve=TRUE&roomkey=" + room + "&date_from=2024-03-01 00:00:00", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Search(c.form)["err"], 0) << c.form;
    EXPECT_EQ(SentQuery().ends_with(limited), c.limited) << c.form << "\n" << SentQuery();
    EXPECT_EQ(SentQuery().find(" where ") != std::string::npos, c.limited) << c.form;
  }
  // With no start given, the early dissolution counts as well.
  Search("dissolve=true&roomkey=" + room + "&date_to=2024-03-01 23:59:59");
  EXPECT_NE(SentQuery().find("'" + Key("early") + "'"), std::string::npos) << SentQuery();
}

TEST_F(RoomSearch, RecordIdNarrowsToItsRoomWithinTheGivenDates) {
  // The record's topictime is the edge for the cases: a start of 10:00:00 still finds it and
  // 10:00:01 does not. Without dates it is found despite its age, so the three-day window does not
  // apply to this look-up.
  Record("rec", "2024-03-01 10:00:00", Key("9"));
  Answer({Entry("rec", "1")});
  struct Case {
    std::string form;
    bool found;
  };
  const Case cases[] = {
      {"recordid=" + Key("9"), true},
      {"recordid=" + Key("9") + "&date_from=2024-03-01 00:00:00&date_to=2024-03-01 23:59:59", true},
      {"recordid=" + Key("9") + "&date_from=2024-03-01 10:00:00", true},
      {"recordid=" + Key("9") + "&date_from=2024-03-01 10:00:01", false},
      {"recordid=" + Key("9") + "&date_to=2024-03-01 09:59:59", false},
      {"recordid=" + Key("8"), false},
      {"recordid=' or '1'='1", false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that a miss can prove no request went out.
    logs_.ClearRequests();
    const json answer = Search(c.form);
    if (c.found) {
      EXPECT_EQ(answer["err"], 0) << c.form;
      EXPECT_NE(SentQuery().find(" and createkey: \"" + Key("rec") + "\" |"), std::string::npos)
          << SentQuery();
    } else {
      // An unknown record id ends the search before the log service is asked; the quoted one must
      // be taken as a plain value and match nothing.
      EXPECT_EQ(answer, json::parse(R"({"err":1,"data":null,"msg":"暂无数据"})")) << c.form;
      EXPECT_TRUE(logs_.Requests().empty()) << c.form;
    }
  }
}

TEST_F(RoomSearch, RefusalsAndEmptyResults) {
  // Types 9997 and 4 lack the right to search, while a request without a staff type fails earlier
  // with err 2. Type 9999 gets through and merely finds no entries.
  EXPECT_EQ(Search("", 9997), json::parse(R"({"err":1,"data":null,"msg":"没有权限"})"));
  EXPECT_EQ(Search("", 4)["msg"], "没有权限");
  EXPECT_EQ(Post("/api/web/searchview", "", std::nullopt)["err"], 2);
  EXPECT_EQ(Search("", 9999), json::parse(R"({"err":1,"data":null,"msg":"暂无数据"})"));

  // A JSON number where the field expects text fails to bind. Only the start of the message is
  // checked, as the rest is the parser's wording.
  const json bad = Post("/api/web/searchview", R"({"roomkey":123456})", 9999, "application/json");
  EXPECT_EQ(bad["err"], 1);
  EXPECT_TRUE(bad["msg"].get<std::string>().starts_with("参数错误 err:")) << bad;

  // A log service that refuses (here: a signature it does not accept) is a failure.
  Configure([](configs::Config& conf) { conf.Logs.AccessKey = "wrong"; });
  Answer({Entry("a", "1")});
  // The closing full stop alone tells this failure from the empty result above.
  EXPECT_EQ(Search(""), json::parse(R"({"err":1,"data":null,"msg":"暂无数据。"})"));
}

TEST_F(RoomSearch, FailedLookUpsLeaveTheDefaults) {
  // With both databases out of reach the search still succeeds. The dissolved filter finds no
  // rooms and drops out, and the game name survives because it comes from the game table.
  Configure([](configs::Config& conf) { conf.ZhanJi.Addr = conf.Mysql.Addr = "127.0.0.1:1"; });
  Answer({Entry("a", "1")});
  const json answer = Search("dissolve=true&roomkey=1");
  ASSERT_EQ(answer["err"], 0) << answer;
  EXPECT_EQ(answer["data"][0]["tmCreate"], "-");
  EXPECT_EQ(answer["data"][0]["count"], "0");
  EXPECT_EQ(answer["data"][0]["game_user_info"], "-");
  EXPECT_EQ(answer["data"][0]["game_name"], crontab::GetGames().at("1"));
}

}  // namespace
}  // namespace korvane::api::web
