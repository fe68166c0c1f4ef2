// The club page on real stores: its texts (rules, closure, manager change),
// its members, its running rooms, yesterday's stock and its refusals.
#include <string>

#include "clubs/list_views_fixture.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// Fills the club, main and room stores with rows that belong on the club page next to near misses
// that do not, then compares the complete answer. The near misses differ in one respect each, such
// as another club, a finished room or a later row of the wrong type, so a dropped filter shows up
// as a changed text. This one answer serves missing clubs, clubs out of reach and malformed ids
// alike.
const json kNoClub = {{"err", 1}, {"data", nullptr}, {"msg", "亲友圈不存在"}};

class ClubPage : public ClubListViewsTest {
 protected:
  static std::string Manager() { return std::to_string(ClubId(201)); }
  json Page(const std::string& id, const ClubStaff& staff = Mine()) {
    return Post("/api/web/friendsinfo", "id=" + id, staff);
  }
  // The data goes into the statement between single quotes, so it must hold none itself.
  void Tag(int n, const std::string& data) {
    testsupport::RunMysql("club", "INSERT INTO t_group_tags (FriendID, TagData) VALUES (" + Id(n) + ", '" + data + "')");
  }
  // `complete` as SQL: 0 (open) or a quoted time.
  void Room(const std::string& uuid, int club, int type, const std::string& complete, const std::string& game,
            const std::string& cktime) {
    // The completion time is inserted without quotes so that a bare 0 works; a real time must
    // bring its own. Customer and room code are built from the uuid, which lets the expected rooms
    // be derived from it too.
    ck_.Run("INSERT INTO pre_authorization (uuid, club_friends_id, type, customer, time, complete_time, game_name, "
            "count, roomcode, cktime) VALUES ('" + uuid + "', " + Id(club) + ", " + std::to_string(type) +
            ", 'c-" + uuid + "', '" + cktime + "', " + complete + ", '" + game + "', 2, 'rc-" + uuid + "', '" +
            cktime + "')");
  }
};

constexpr char kOpen[] = "0";  // the zero DateTime: not completed

TEST_F(ClubPage, ShowsEverythingKnownAboutAClub) {
  const std::string cols = "manage_game_user_id, region, name, is_closure, ban_status, rule_opened";
  Club(1, cols, Manager() + ", '710101', 'page club', 1, 1, 1");
  Club(2, cols, "5, '710102', 'other', 0, 0, 0");
  // The answer shows 77, the row of 2026-03-09, the day before the latest rooms below. Club 2 has
  // a row for the 10th alone and therefore shows an empty card number.
  Main("INSERT INTO club_friends_snapshot (date, id, card_number) VALUES ('2026-03-09', " + Id(1) +
       ", 77), ('2026-03-08', " + Id(1) + ", 5), ('2026-03-10', " + Id(2) + ", 9)");
  // Each tag row gives one rule text. Voice rule 1 adds the voice words and 0 leaves a gap;
  // permission 0 reads as unlimited and 2 as limited.
  Tag(1, R"({"realTimeVoiceRule":1,"permission":0,"convenientTag":3,"jointGameName":"X","playerCnt":4,"ruleStrArr":["a","b"],"gameCnt":8})");
  Tag(1, R"({"realTimeVoiceRule":0,"permission":2,"convenientTag":1,"jointGameName":"Y","playerCnt":3,"ruleStrArr":[],"gameCnt":1,"other":true})");
  // An unreadable tag is not skipped: it yields a line with zeros and empty names.
  Tag(1, "not json {");
  // One field of the wrong type falls back to 0 without spoiling the rest, so the tag is 0 while
  // the 4 players remain.
  Tag(1, R"({"convenientTag":"x","playerCnt":4})");
  Member(1, 11, "", 0, 0, 1);
  Member(1, 12, "", 0, 1, 0);  // black-listed
  Member(1, 13, "", 0, 0, 0);
  // The text uses the latest row with ban status 1, so 'new' wins over 'old', and the still later
  // reopening is passed over.
  testsupport::RunMysql(
      "club", "INSERT INTO op_closure_log (club_friends_id, ban_status, ban_time, ban_promoter, ban_reason) VALUES (" +
                  Id(1) + ", 1, '2026-03-01 10:00:00', 7, 'old'), (" + Id(1) + ", 1, '2026-03-02 11:00:00', 8, 'new'), (" +
                  Id(1) + ", 0, '2026-03-03 12:00:00', 9, 'reopened')");
  Main("INSERT INTO admin (id, username, nickname) VALUES (8, 'boss', 'Boss')");
  const std::string ext = "更改群管理(" + Id(1) + ") old-manage(5) new-manage(" + Manager() + ")";
  // The second row wins as the later of the two matching ones. Its former manager, 6, comes from
  // the before column, since the ext text says 5. The last two rows are newer still but belong to
  // another club and another type, so either would replace it if its filter were lost.
  Main("INSERT INTO ctl_log (type, promoter, mark, ext, `before`, `after`) VALUES "
       "(29, 7, 'm1', '" + ext + "', '5', '" + Manager() + "'), "
       "(29, 8, 'm2', '" + ext + "', '6', '" + Manager() + "'), "
       "(29, 9, 'elsewhere', '更改群管理(" + Id(2) + ") old-manage(1) new-manage(" + Manager() + ")', '1', '" +
       Manager() + "'), (28, 9, 'other type', '" + ext + "', '2', '" + Manager() + "')");
  // Rooms count from 2026-03-07 00:00:00 on: u6 sits exactly on that edge and u5 one second before
  // it. A later row of type 1 removes u4, although its first row is still open.
  Room("u1", 1, 0, kOpen, "G1", "2026-03-10 09:00:00");
  Room("u2", 1, 0, "'2026-03-10 10:00:00'", "G1", "2026-03-10 09:30:00");  // completed
  Room("u3", 3, 0, kOpen, "G1", "2026-03-10 09:00:00");                  // another club
  Room("u4", 1, 0, kOpen, "G1", "2026-03-08 09:00:00");
  Room("u4", 1, 1, kOpen, "G1", "2026-03-08 09:05:00");                  // moved on
  Room("u5", 1, 0, kOpen, "G1", "2026-03-06 23:59:59");                  // before the window
  Room("u6", 1, 0, kOpen, "G1", "2026-03-07 00:00:00");
  Room("u7", 1, 0, kOpen, "G2", "2026-03-10 23:59:59");

  auto room = [](const std::string& uuid, const std::string& time) {
    return json{{"uuid", uuid}, {"customer", "c-" + uuid}, {"time", time}, {"count", "2"}, {"roomcode", "rc-" + uuid}};
  };
  const json want = {
      {"ban_msg", "于 2026-03-02 11:00:00 被 8 封停 原因 :new"},
      {"ban_status", "1"},
      {"card_number", "77"},
      {"change_manage_reason", "更改过管理 前管理:6, 更改原因:m2, 更改人:Boss[8]"},
      {"current_room",
       {{"G1", {room("u1", "2026-03-10 09:00:00"), room("u6", "2026-03-07 00:00:00")}},
        {"G2", {room("u7", "2026-03-10 23:59:59")}}}},
      {"game_user_ids", {{{"game_user_id", "11"}, {"is_manage", "1"}}, {{"game_user_id", "13"}, {"is_manage", "0"}}}},
      {"id", Id(1)},
      {"is_closure", "1"},
      {"manage_game_user_id", Manager()},
      {"name", "page club"},
      {"region", "710101"},
      {"region_name", "区710101"},
      {"rule_opened", "开启"},
      {"rule_str",
       {"Tag:3,游戏:X, 规则:a,b, 语音聊天, 不限, 4人,8局", "Tag:1,游戏:Y, 规则:,  限, 3人,1局",
        "Tag:0,游戏:, 规则:,  不限, 0人,0局", "Tag:0,游戏:, 规则:,  不限, 4人,0局"}},
  };
  // The comparison covers the whole object, so an unexpected key fails as well. Numbers are
  // expected as texts.
  EXPECT_EQ(Page(Id(1)), json({{"err", 0}, {"data", want}, {"msg", "ok"}}));

  // A plain club: the conditional keys are absent, the lists empty.
  const json plain = {{"ban_status", "0"},  {"card_number", ""},   {"game_user_ids", json::array()},
                      {"id", Id(2)},        {"is_closure", "0"},   {"manage_game_user_id", "5"},
                      {"name", "other"},    {"region", "710102"},  {"region_name", "区710102"},
                      {"rule_opened", "关闭"}};
  // Absent are ban_msg, change_manage_reason, current_room and rule_str. The log does hold a
  // manager change for this club, but its new manager is not the current one, 5.
  EXPECT_EQ(Page(Id(2)), json({{"err", 0}, {"data", plain}, {"msg", "ok"}}));
}

TEST_F(ClubPage, ClosureTextAndRefusals) {
  const std::string cols = "manage_game_user_id, region, name, is_closure";
  Club(1, cols, "0, '710101', 'closed', 1");
  // A closed club without a closure row still gets the sentence, with time, person and reason left
  // blank.
  EXPECT_EQ(Page(Id(1))["data"]["ban_msg"], "于  被  封停 原因 :");
  // A region list limits even type 9999, and type 1 without regions reaches nothing. With a
  // fitting region the same type 1 sees the club.
  EXPECT_EQ(Page(Id(1), ClubStaff(9999, 7, {kCountyB})), kNoClub);
  EXPECT_EQ(Page(Id(1), ClubStaff(1, 7)), kNoClub);
  EXPECT_EQ(Page(Id(1), ClubStaff(1, 7, {kCountyA}))["err"], 0);
  for (const std::string& id : std::vector<std::string>{"abc", "", Id(9), "-1", "1e3"}) EXPECT_EQ(Page(id), kNoClub) << id;
}

}  // namespace
}  // namespace korvane::api::web
