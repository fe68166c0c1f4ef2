// The region tree and the room tool over a main and a record database of
// their own.
#include "api/web/admin/region_tool.h"

#include <chrono>

#include "api/web/admin/tools_fixture.h"
#include "configs/region.h"
#include "tools/dates.h"

namespace korvane::api::web {
namespace {

// Rooms live in the record database (zhanji_), authorisations and dissolve reasons in the main one
// (main_). The tool finds rooms by number and then looks up their createkey as the uuid of the
// other two tables, so a test links rows by passing the same key to Room and Authorisation.
class RegionToolTest : public ToolsTest {
 protected:
  void AddRoutes(router::RouterGroup& web) override {
    web.POST("/area", Area);
    web.POST("/tool/room", jwtauth::AdminLogger, RoomInfo);
  }

  // A local moment `days` before today at `clock`.
  static std::string DaysAgo(int days, const std::string& clock) {
    // Subtracting on sys_days carries over month and year ends: two days before 1 March 2024 is 28
    // February.
    const tools::Day day{std::chrono::sys_days{tools::LocalToday()} - std::chrono::days{days}};
    return tools::FormatDay(day) + " " + clock;
  }

  void Room(const std::string& key, const std::string& number, const std::string& record,
            const std::string& ended) const {
    zhanji_->Run("INSERT INTO create_room (hashcode, gameid, createkey, roomkey, recordid, tmEnd) VALUES ('h-" +
                 key + "', 7, '" + key + "', '" + number + "', '" + record + "', '" + ended + "')");
  }
  // The dates are fixed and long past on purpose: the window is judged by the room's tmEnd, not by
  // these.
  void Authorisation(const std::string& uuid, int64_t count) const {
    main_->Run(
        "INSERT INTO pre_authorization (uuid, time, end_time, customer, switch, game_id, count, type, "
        "club_friends_id) VALUES ('" +
        uuid + "', '2024-01-01 10:00:00', '2024-01-01 11:00:00', 'c1', 1, 7, " + std::to_string(count) +
        ", 2, 55)");
  }
};

TEST_F(RegionToolTest, AreaIsTheRegionTree) {
  auto reply = Post("area", {}, 0);
  ASSERT_EQ(reply.json["err"], 0) << reply.body;
  const auto& data = reply.json["data"];
  EXPECT_EQ(data["110000"]["name"], "[110000]北京市");
  EXPECT_EQ(data["110000"]["children"]["110100"]["children"]["110101"]["name"], "[110101]东城区");
  // Only the top level is counted; the levels below hang under "children".
  EXPECT_EQ(data.size(), configs::RegionMap()->size());
  EXPECT_EQ(data.begin().key(), "110000");
}

TEST_F(RegionToolTest, RoomsOfOneNumberInTheWindowWithTheirOwnRecords) {
  // The window opens at midnight two days ago, and that first second belongs to it. k3 ended one
  // second earlier and stays out, although it has an authorisation.
  Room("k1", "123456", "r1", DaysAgo(2, "00:00:00"));
  Room("k2", "123456", "r2", DaysAgo(0, "08:00:00"));
  Room("k3", "123456", "r3", DaysAgo(3, "23:59:59"));  // before the window
  Room("", "123456", "r4", DaysAgo(0, "09:00:00"));    // no key
  Authorisation("k1", 3);
  Authorisation("k2", 4);
  Authorisation("k3", 5);
  // Only k2 was dissolved. k1 must still be listed, with empty strings for the player and the
  // reason.
  main_->Run("INSERT INTO game_dissolve_reason (uuid, playerid, reason) VALUES ('k2', 901, 3)");

  auto reply = Post("tool/room", {{"room_number", "123456"}});
  ASSERT_EQ(reply.json["err"], 0) << reply.body;
  ASSERT_EQ(reply.json["data"].size(), 2u) << reply.body;
  // Looked up by uuid, since the order of the rows is not part of what is checked.
  std::map<std::string, comm::Json> by_uuid;
  for (const auto& row : reply.json["data"]) by_uuid[row["uuid"]] = row;
  EXPECT_EQ(by_uuid["k1"]["recordid"], "r1");
  EXPECT_EQ(by_uuid["k1"]["playerid"], "");
  EXPECT_EQ(by_uuid["k1"]["reason"], "");
  EXPECT_EQ(by_uuid["k1"]["count"], "3");
  EXPECT_EQ(by_uuid["k2"]["recordid"], "r2");
  EXPECT_EQ(by_uuid["k2"]["playerid"], "901");
  EXPECT_EQ(by_uuid["k2"]["reason"], "3");
  EXPECT_EQ(by_uuid["k2"]["room_number"], "123456");
  EXPECT_EQ(by_uuid["k2"]["club_friends_id"], "55");
}

TEST_F(RegionToolTest, RoomWithoutAuthorisationAndNoRoom) {
  Room("k9", "654321", "r9", DaysAgo(1, "12:00:00"));
  // The room exists but nothing is authorised for it, which gives an empty array and "ok"; a
  // number without a room gives null and its own message.
  EXPECT_EQ(Post("tool/room", {{"room_number", "654321"}}).body, R"({"err":0,"data":[],"msg":"ok"})");
  EXPECT_EQ(Post("tool/room", {{"room_number", "111111"}}).body, R"({"err":0,"data":null,"msg":"无记录"})");
  // Six letters pass the length check and simply match no room.
  EXPECT_EQ(Post("tool/room", {{"room_number", "abcdef"}}).body, R"({"err":0,"data":null,"msg":"无记录"})");
}

TEST_F(RegionToolTest, RefusalsAndBadNumbers) {
  // One digit short, one too many, and none.
  for (const char* number : {"12345", "1234567", ""}) {
    EXPECT_EQ(Post("tool/room", {{"room_number", number}}).body, RefusedNull("参数错误房间号为六位数字")) << number;
  }
  for (int64_t type : {4, 1}) {
    EXPECT_EQ(Post("tool/room", {{"room_number", "123456"}}, type).body, RefusedNull("权限不足")) << type;
  }
  // Type 9998 may use the tool; with no rooms stored the answer is still err 0.
  EXPECT_EQ(Post("tool/room", {{"room_number", "123456"}}, 9998).json["err"], 0);
}

TEST_F(RegionToolTest, FailedAuthorisationQueryIsAFailureWithoutTheDatabaseText) {
  Room("k1", "123456", "r1", DaysAgo(0, "08:00:00"));
  // The room lookup runs on the other database and still succeeds, so it is the second query that
  // fails. The answer must be the fixed text alone.
  main_->Run("DROP TABLE game_dissolve_reason");
  EXPECT_EQ(Post("tool/room", {{"room_number", "123456"}}).body, RefusedNull("查询失败"));
}

}  // namespace
}  // namespace korvane::api::web
