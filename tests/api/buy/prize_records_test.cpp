/*
 * Checks what happens to draws after they are made: an agent's own list, the public board of wins
 * and the redemption of a code. Each test starts from the same five log rows, inserted directly,
 * so no draw has to run. Replies are compared with the table afterwards, because a refusal must
 * also leave the row as it was. Redemption depends on Redis keys besides the table, so these are
 * cleared around each test.
 */
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "prize_fixture.h"

namespace korvane::api::buy {
namespace {

using namespace std::chrono_literals;

class PrizeRecordsTest : public PrizeTest {
 protected:
  void SetUp() override {
    PrizeTest::SetUp();
    // Agent 50: a bag with a code, a consolation draw, a redeemed code, a bag
    // of another activity; agent 51: a bag with a code.
    Run("SET SESSION sql_mode = ''; "
        "INSERT INTO activity_trophy_log (id, activity_id, trophy_id, user_id, create_time, sn, trophy_type, "
        "wingoods, "
        "end_time, phone, address) VALUES "
        "(1, 7, 1, 50, '2021-01-05 10:00:00', 'a1', 1, 'bag', NULL, '', ''),"
        "(2, 7, 2, 50, '2021-01-05 11:00:00', '', 3, 'thanks', NULL, '', ''),"
        "(3, 7, 1, 50, '2021-01-05 12:00:00', 'a3', 1, 'bag', '2021-01-06 09:00:00', '139', 'street 1'),"
        "(4, 8, 1, 50, '2021-01-05 13:00:00', 'a4', 1, 'bag', NULL, '', ''),"
        "(5, 7, 1, 51, '2021-01-05 14:00:00', 'b5', 1, 'bag', '0000-00-00 00:00:00', '', '')");
    // Cleared before the test too, in case an earlier run ended without its TearDown.
    ForgetKeys();
  }
  void TearDown() override {
    ForgetKeys();
    PrizeTest::TearDown();
  }

  // A key is agent, code and activity, as in 50_a1_7. The same agents and codes return in each
  // test while Redis outlives the database, so a leftover key would turn a first redemption into a
  // repeat.
  void ForgetKeys() {
    for (const char* key : {"50_a1_7", "51_b5_7", "50_b5_7", "50_a4_7", "50_a3_7"}) configs::Rds()->Del(key);
  }

  Reply Exchange(const std::string& sn, int64_t agent = 50, const std::string& phone = "13900000000",
                 const std::string& address = "Road 2", const std::string& activity = "7") {
    return Call("trophyexchange",
                {{"sn", sn}, {"activity_id", activity}, {"phone", phone}, {"address", address}}, agent);
  }

  // Gives phone, address and 1 or 0 for redeemed, as in "13900000000|Road 2|1". NULL and the zero
  // date both give 0. The row must exist.
  std::string Redeemed(int id) const {
    auto rows = Query(
        "SELECT phone, address, end_time IS NOT NULL AND end_time <> '0000-00-00 00:00:00' "
        "FROM activity_trophy_log WHERE id = " +
        std::to_string(id));
    return rows[0][0] + "|" + rows[0][1] + "|" + rows[0][2];
  }
};

constexpr char kNoCode[] = R"({"err":1,"data":null,"msg":"兑换码不存在!"})";

TEST_F(PrizeRecordsTest, OwnDrawsIncludeConsolationAndCodes) {
  Reply own = Call("acttrophylog", {{"activity_id", "7"}});
  // Rows 1, 2 and 3 remain of the five: row 4 is of activity 8 and row 5 of agent 51.
  ASSERT_EQ(own.json["data"].size(), 3u) << own.body;
  EXPECT_EQ(own.json["data"][0].dump(),
            R"({"activity_id":"7","address":"","create_time":"2021-01-05 10:00:00","end_time":"","id":"1",)"
            R"("nickname":"agent-50","phone":"","sn":"a1","trophy_id":"1","trophy_type":"1","user_id":"50",)"
            R"("wingoods":"bag"})");
  EXPECT_EQ(own.json["data"][1]["trophy_type"], "3");
  EXPECT_EQ(own.json["data"][2]["phone"], "139");
  EXPECT_EQ(Call("acttrophylog", {{"activity_id", "8"}}).json["data"].size(), 1u);
  // Text that is no activity id finds nothing and is still a success with an empty list; only a
  // missing id is an error.
  EXPECT_EQ(Call("acttrophylog", {{"activity_id", "' OR '1'='1"}}).body, R"({"err":0,"data":[],"msg":"ok"})");
  EXPECT_EQ(Call("acttrophylog", {}).body, R"({"err":1,"data":null,"msg":"参数活动id错误"})");
}

// Of the 110 rows, odd i has type 1 and counts as a win, while even i has type 3 and must stay off
// the board. The times rise by a second, i = 75 giving 10:01:15, so the order can be checked.
TEST_F(PrizeRecordsTest, BoardOfTheLatestHundredWins) {
  std::string values;
  for (int i = 0; i < 110; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "2022-02-01 10:%02d:%02d", i / 60, i % 60);
    if (!values.empty()) values += ",";
    values += "(7, 1, 52, '" + std::string(time) + "', 'c" + std::to_string(i) + "', " + (i % 2 ? "1" : "3") +
              ", 'x')";
  }
  Run("INSERT INTO activity_trophy_log (activity_id, trophy_id, user_id, create_time, sn, trophy_type, "
      "wingoods) "
      "VALUES " +
      values);
  Reply board = Call("trophytoplist", {{"activity_id", "7"}});
  const auto& rows = board.json["data"];
  ASSERT_EQ(rows.size(), 58u) << board.body;  // 55 new wins and 3 of the fixture
  // Sorts after any date of the test as text. The times have a fixed width, so comparing them as
  // strings compares them as moments.
  std::string previous = "9999";
  for (const auto& row : rows) {
    EXPECT_NE(row["trophy_type"], "3");
    EXPECT_FALSE(row.contains("sn") || row.contains("phone") || row.contains("address")) << row.dump();
    EXPECT_TRUE(row.contains("nickname"));
    EXPECT_LE(row["create_time"].get<std::string>(), previous);
    previous = row["create_time"];
  }
  // The oldest win comes last: row 1 of agent 50.
  EXPECT_EQ(rows[rows.size() - 1]["nickname"], "agent-50");
  EXPECT_EQ(rows[0]["nickname"], "");  // agent 52 has no row

  // Copies the 110 rows as type 2, which makes 168 wins in all, so the board has to cut at 100.
  Run("INSERT INTO activity_trophy_log (activity_id, trophy_id, user_id, trophy_type) SELECT activity_id, "
      "trophy_id, user_id, 2 FROM activity_trophy_log WHERE user_id = 52");
  EXPECT_EQ(Call("trophytoplist", {{"activity_id", "7"}}).json["data"].size(), 100u);
}

TEST_F(PrizeRecordsTest, CodeRedeemedOnce) {
  EXPECT_EQ(Exchange("a1").body, R"({"err":0,"data":"","msg":"兑换成功!"})");
  EXPECT_EQ(Redeemed(1), "13900000000|Road 2|1");
  EXPECT_EQ(Exchange("a1").body, R"({"err":1,"data":null,"msg":"请求重复,请在5秒后重试"})");
  // Removing the key stands for the five seconds' wait. The next refusal then comes from the
  // stored row and not from the repeat check.
  configs::Rds()->Del("50_a1_7");
  EXPECT_EQ(Exchange("a1", 50, "1", "other").body, R"({"err":1,"data":null,"msg":"兑换码已经使用!"})");
  // The second phone and address must not replace the first.
  EXPECT_EQ(Redeemed(1), "13900000000|Road 2|1");
  // A zero date counts as unredeemed.
  EXPECT_EQ(Exchange("b5", 51).json["msg"], "兑换成功!");
  EXPECT_EQ(Redeemed(5), "13900000000|Road 2|1");
  EXPECT_EQ(Exchange("a3").json["msg"], "兑换码已经使用!");
}

TEST_F(PrizeRecordsTest, BadRedemptionsWriteNothing) {
  const std::string long_address(256, 'a');
  std::string wide_address;
  // The character takes three bytes in UTF-8, so the address is 255 characters but 765 bytes.
  for (int i = 0; i < 255; ++i) wide_address += "路";
  // Each case spoils one thing in an otherwise good request. b5 belongs to agent 51 and a4 to
  // activity 8, and both get the same answer as a code that does not exist.
  struct Case {
    std::string sn, phone, address, activity;
    int64_t agent;
    std::string msg;
  } cases[] = {
      {"a1", "139", "Road", "", 50, "参数活动id错误"},
      {"", "139", "Road", "7", 50, "参数兑换码错误"},
      {"a1", "", "Road", "7", 50, "参数电话错误"},
      {"a1", std::string(21, '1'), "Road", "7", 50, "参数电话错误"},
      {"a1", "139", "", "7", 50, "参数地址错误"},
      {"a1", "139", long_address, "7", 50, "参数地址错误"},
      {"b5", "139", "Road", "7", 50, "兑换码不存在!"},
      {"a4", "139", "Road", "7", 50, "兑换码不存在!"},
      {"a1", "139", "Road", "8", 50, "兑换码不存在!"},
      {"a1", "139", "Road", "x", 50, "兑换码不存在!"},
      {"' OR '1'='1", "139", "Road", "7", 50, "兑换码不存在!"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Exchange(c.sn, c.agent, c.phone, c.address, c.activity).json["msg"], c.msg) << c.sn << c.phone;
  // The one match is row 3, which the fixture filled. Its end_time equals the bound and is not
  // above it, so its phone alone makes it count.
  EXPECT_EQ(
      One("SELECT COUNT(*) FROM activity_trophy_log WHERE phone <> '' OR end_time > '2021-01-06 09:00:00'"),
      "1");
  // Twenty characters and 255 of them are the widths, whatever their bytes.
  EXPECT_EQ(Exchange("a1", 50, std::string(20, '1'), wide_address).json["msg"], "兑换成功!");
  EXPECT_EQ(One("SELECT CHAR_LENGTH(address) FROM activity_trophy_log WHERE id = 1"), "255");
}

TEST_F(PrizeRecordsTest, TwoRedemptionsAtOnceRedeemOnce) {
  // Sized before the threads start, so each writes its own slot and no lock is needed.
  std::vector<Reply> replies(4);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      // Each thread has a client of its own, so that the requests can overlap.
      httplib::Client client("127.0.0.1", loopback_->port());
      replies[i] = Read(client.Post(
          "/api/buy/trophyexchange", httplib::Headers{{"token", ShopToken(50)}},
          httplib::Params{
              {"sn", "a1"}, {"activity_id", "7"}, {"phone", "7" + std::to_string(i)}, {"address", "R"}}));
    });
  }
  for (auto& t : clients) t.join();
  int redeemed = 0;
  for (const Reply& r : replies) redeemed += r.json["msg"] == "兑换成功!";
  // Just the number of successes is fixed; which of the four wins is open.
  EXPECT_EQ(redeemed, 1);
  EXPECT_EQ(One("SELECT COUNT(*) FROM activity_trophy_log WHERE phone LIKE '7%'"), "1");
}

}  // namespace
}  // namespace korvane::api::buy
