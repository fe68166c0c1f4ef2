// The game-rule log over a ClickHouse database of its own.
#include <string>

#include "views_fixture.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// Writes rule-log entries into the store, asks the log route, and checks how each stored tag is
// unpacked and which entries a filter or page returns. Entries come back newest first by their
// stored time, so the tests give them distinct times and can address rows by position. Most checks
// identify a row by its type. The refusals at the end separate a bad club id, a club out of reach
// and a failing query.
class RuleLog : public ClubViewsTest {
 protected:
  // One entry; `tag` must hold no single quote or backslash.
  void Entry(int club, int type, const std::string& tag, const std::string& cktime) {
    ck_.Run("INSERT INTO op_gamerule (friend_id, type, tag_data, cktime) VALUES (" + Id(club) + ", " +
            std::to_string(type) + ", '" + tag + "', '" + cktime + "')");
  }
  json Ask(const std::string& form, const ViewStaff& staff = {}) {
    return Post("/api/web/friendsrulelog", form, staff);
  }
  // The `type` of each row, in order.
  std::vector<std::string> Types(const std::string& form) {
    std::vector<std::string> types;
    const json answer = Ask(form);
    EXPECT_EQ(answer["err"], 0) << form << answer;
    // An empty page answers null instead of a list; the result is then an empty vector.
    if (answer["data"].is_array())
      for (const json& row : answer["data"]) types.push_back(row["type"]);
    return types;
  }
};

TEST_F(RuleLog, UnpacksEachTagIntoTheElevenKeysAndTheTime) {
  // This tag tests how numbers are rewritten: 4.0 becomes 4, and the long clubid loses its last
  // digits because it passes through a double. The inner permission keys come back sorted and
  // "extra" is dropped. The createTime loses its fraction and is shown at UTC+8, so 1714492800
  // reads as midnight on 2024-05-01.
  Entry(1,
        3,
        R"({"shortname":"跑得快","gameid":238,"playerCnt":4.0,"playerCntEx":[2,3.5],"gameCnt":8,)"
        R"("jointGameName":"","realTimeVoiceRule":true,"permission":{"b":1,"a":1e21},"gameVer":"1.2",)"
        R"("clubid":12345678901234567890,"ruleStrArr":["a"],"createTime":1714492800.9,"extra":1})",
        "2024-05-01 08:00:00");
  Entry(1, 4, R"({"gameid":5,"permission":null,"createTime":1714492800})", "2024-05-01 07:00:00");
  // These four tags give no usable time: broken JSON, a JSON null, a createTime that is text, and
  // an array. Their rows must still appear.
  Entry(1, 5, "not json", "2024-05-01 06:00:00");
  Entry(1, 6, "null", "2024-05-01 05:00:00");
  Entry(1, 7, R"({"createTime":"soon"})", "2024-05-01 04:00:00");
  Entry(1, 8, "[1,2]", "2024-05-01 03:00:00");

  const std::string text = PostText("/api/web/friendsrulelog", "friend_id=" + Id(1));
  const json answer = json::parse(text);
  ASSERT_EQ(answer["err"], 0) << text;
  ASSERT_EQ(answer["data"].size(), 6u) << text;
  // Numbers as the game side's readers write them, keys in the row's order.
  EXPECT_NE(text.find(R"({"type":"3","shortname":"跑得快","gameid":238,"playerCnt":4,"playerCntEx":[2,3.5],)"
                      R"("gameCnt":8,"jointGameName":"","realTimeVoiceRule":true,"permission":{"a":1e+21,"b":1},)"
                      R"("gameVer":"1.2","clubid":12345678901234567000,"ruleStrArr":["a"],)"
                      R"("time":"2024-05-01 00:00:00"})"),
            std::string::npos)
      << text;

  const char* keys[] = {"shortname",         "gameid",     "playerCnt", "playerCntEx", "gameCnt", "jointGameName",
                        "realTimeVoiceRule", "permission", "gameVer",   "clubid",      "ruleStrArr"};
  // Missing keys are written as null instead of being left out, and a permission stored as null
  // looks the same as a missing one.
  json partial = {{"type", "4"}};
  for (const char* key : keys) partial[key] = nullptr;
  partial["gameid"] = 5;
  partial["time"] = "2024-05-01 00:00:00";  // 1.9 and 1 alike
  EXPECT_EQ(answer["data"][1], partial);
  for (int i : {2, 3, 4, 5}) {
    EXPECT_FALSE(answer["data"][i].contains("time")) << i;
    // Twelve is the type plus the eleven keys, with no time.
    EXPECT_EQ(answer["data"][i].size(), 12u) << i;
    for (const char* key : keys) EXPECT_TRUE(answer["data"][i][key].is_null()) << i << key;
  }
}

TEST_F(RuleLog, FiltersPagesAndAnswersNullForAnEmptyPage) {
  Entry(1, 1, "{}", "2024-04-30 23:59:59");
  Entry(1, 2, "{}", "2024-05-01 00:00:00");
  Entry(1, 1, "{}", "2024-05-02 12:00:00");
  Entry(1, 2, "{}", "2024-05-03 00:00:00");
  Entry(2, 2, "{}", "2024-05-02 00:00:00");
  const std::string club = "friend_id=" + Id(1);
  EXPECT_EQ(Types(club), (std::vector<std::string>{"2", "1", "2", "1"}));
  // The last day counts in full: the entry at noon on the 2nd stays and the one at midnight on the
  // 3rd goes.
  EXPECT_EQ(Types(club + "&max_date=2024-05-02"), (std::vector<std::string>{"1", "2", "1"}));
  // The first day includes its midnight. Of the club's two entries in this range, one has type 2.
  EXPECT_EQ(Types(club + "&min_date=2024-05-01&max_date=2024-05-02&type=2"), (std::vector<std::string>{"2"}));
  // Page 2 skips three of the four entries and leaves the oldest.
  EXPECT_EQ(Types(club + "&p=2&limit=3"), (std::vector<std::string>{"1"}));
  // Page 0 is treated as the first page.
  EXPECT_EQ(Types(club + "&p=0&limit=1"), (std::vector<std::string>{"2"}));
  const json past = Ask(club + "&p=3&limit=3");
  EXPECT_EQ(past["err"], 0);
  // Page 3 starts after six rows, past the end, which is a success with null and not an error.
  EXPECT_TRUE(past["data"].is_null());
}

TEST_F(RuleLog, RefusesAMissingClubAClubOutOfReachAndReportsAFailingStore) {
  for (const char* form : {"", "friend_id=", "friend_id=abc", "friend_id=1.5"}) {
    EXPECT_EQ(PostText("/api/web/friendsrulelog", form), R"({"err":1,"data":"","msg":"必须填写亲友圈ID"})")
        << form;
  }
  AddClub(1, "110101");
  AddClub(2, "120101");
  Entry(1, 1, "{}", "2024-05-01 00:00:00");
  const ViewStaff regional{.type = 1, .regions = {"110101"}};
  EXPECT_EQ(Ask("friend_id=" + Id(1), regional)["data"].size(), 1u);
  // Club 2 lies in another region and club 3 was not added; both get the same answer.
  for (int club : {2, 3}) {
    const json refused = Ask("friend_id=" + Id(club), regional);
    EXPECT_EQ(refused["err"], 1) << club;
    EXPECT_EQ(refused["msg"], "没有权限") << club;
  }

  // A type that is no whole number matches no entry.
  const json bad_type = Ask("friend_id=" + Id(1) + "&type=D");
  EXPECT_EQ(bad_type["err"], 0);
  EXPECT_TRUE(bad_type["data"].is_null());

  // A date the store cannot read fails the query.
  const json bad_date = Ask("friend_id=" + Id(1) + "&min_date=yesterday");
  // The date is well placed but unreadable, so it is reported as an error, unlike the unknown type
  // above, which just matches nothing.
  EXPECT_EQ(bad_date["err"], 1);
  EXPECT_EQ(bad_date["msg"], "查询失败");
}

}  // namespace
}  // namespace korvane::api::web
