// The club downloads on real stores: byte-exact small files, their
// refusals and empty answers, the figures of each column, and the cleaned
// club names.
#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "api/web/clubs/club_exports.h"
#include "clubs/list_views_fixture.h"
#include "tools/lists.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// Line ends are CRLF, and the names run in the same order as the fields of each row below. The
// sixth field packs two figures as a|b: members who may open rooms, then auto-sale members.
constexpr char kListHeader[] =
    "亲友圈ID,管理员,库存,月活跃人数,亲友圈人数,权限人数,累计,累计自建,客服,地区,创建时间\r\n";

// Holds a copy of the answer, so a test can compare body and headers after the client's result is
// gone. Status 0 means that no answer came back at all.
struct ExportReply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  // An absent header reads as an empty string, which lets the refusal cases check with a plain
  // comparison that no attachment was offered. httplib compares header names without regard to
  // case.
  std::string header(const std::string& key) const {
    auto found = headers.find(key);
    return found == headers.end() ? "" : found->second;
  }
};

class ClubExports : public ClubListViewsTest {
 protected:
  // The routes are mounted here with the same middleware in front of each. The verb matters:
  // exportfriendsdate takes GET alone, and a test below relies on its POST answering 404. Export
  // starts at 1 because some of these downloads refuse other values, so a test of that refusal has
  // to change it itself.
  ClubExports() {
    engine_.ANY("/api/web/exportfriendslist", jwtauth::AdminLogger, ExportFriendsList);
    engine_.GET("/api/web/exportfriendsdate", jwtauth::AdminLogger, ExportFriendsDate);
    engine_.ANY("/api/web/h5Login", jwtauth::AdminLogger, H5Login);
    engine_.ANY("/api/web/exportfriendslisttest", jwtauth::AdminLogger, ExportFriendsListTest);
    engine_.ANY("/api/web/ExportClubConsumptionCard", jwtauth::AdminLogger, ExportClubConsumptionCard);
    SetExport(1);
  }

  void SetExport(int64_t value) {
    // The published config is const, so one field is changed on a copy and the copy is swapped in
    // whole. Starting from the current config keeps the settings that were made before, such as
    // those of the base fixture.
    configs::Config conf = *configs::Conf();
    conf.Export = value;
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
  }

  // The query string travels inside path. A failed connection gives an empty reply with status 0,
  // so the test fails on a comparison instead of dereferencing an empty result. Without a token
  // the header is left out altogether, not sent empty.
  ExportReply Get(const std::string& path, const ClubStaff& staff = Mine(), bool with_token = true) {
    httplib::Headers headers;
    if (with_token) headers.emplace("token", Token(staff));
    auto res = server_.client().Get("/api/web/" + path, headers);
    if (!res) return {};
    return {res->status, res->body, res->headers};
  }
  // Posts with the scope of All(), so a difference from the matching Get can only come from the
  // verb or the form body.
  ExportReply PostTo(const std::string& path, const std::string& body) {
    httplib::Headers headers{{"token", Token(All())}};
    auto res = server_.client().Post("/api/web/" + path, headers, body, "application/x-www-form-urlencoded");
    if (!res) return {};
    return {res->status, res->body, res->headers};
  }

  // The codes of these tests and one that has no name; the shared `club`
  // database holds other tests' clubs, so every download is scoped.
  static constexpr char kUnnamed[] = "719999";
  // Adds the code without a name to the three county codes. The scope is compared with the codes
  // in the token, so without it club 3 of SeedClubs would drop out of the unfiltered downloads.
  static ClubStaff All() { return ClubStaff(9999, 7, {kCountyA, kCountyB, kCountyC, kUnnamed}); }

  // Manager ids come from the same ClubId numbering as the clubs, shifted by 100, so club 1 and
  // its manager never share a number. The text form goes into both the SQL and the expected rows.
  static std::string M(int n) { return std::to_string(ClubId(100 + n)); }

  // Sets no other column, so this member adds to the auto-sale figure but not to the active or
  // open-room figures. The byte-exact test depends on that: it expects 2|1 and one active member.
  void AutoSaleMember(int n, int64_t user) {
    testsupport::RunMysql("club", "INSERT INTO club_member_friends (club_friends_id, game_user_id, auto_sale) VALUES (" +
                                      Id(n) + ", " + std::to_string(user) + ", 1)");
  }

  // Three clubs, newest first: 2, 1, 3.
  void SeedClubs() {
    // freeze_card and used_num get non-zero values on purpose: neither shows up in the files. Club
    // 1 has 30 frozen cards, yet its stock column reads 100.
    const std::string cols = "manage_game_user_id, region, name, card_number, freeze_card, friends_num, used_num, "
                             "create_at, type";
    Club(1, cols, M(1) + ", '710101', 'Happy Club', 100, 30, 10, 5, '2026-03-01 10:00:00', 1");
    // The name ends in a character that the name rule rejects, so it is written as 未知. The
    // creation time is the last second of its day, which shows whether max_create_at covers the
    // whole day.
    Club(2, cols, M(2) + ", '710102', '老友😀', 200, 0, 20, 15, '2026-03-05 23:59:59', 2");
    // The region code has no name, so the region column of the two list downloads stays empty for
    // this club.
    Club(3, cols, M(3) + ", '" + std::string(kUnnamed) + "', '牌友_1', 300, 0, 30, 25, '2026-02-01 08:00:00', 1");
  }
};

// The rule works from the end of the name: whatever stands before the last rejected character is
// lost, and if nothing follows it the result is 未知. In "a,b[c]d" the last rejected character is
// the closing bracket, so only "d" is left. A space is rejected too, while the underscore and
// digits are kept. Malformed UTF-8 counts as rejected bytes and does not stop the scan.
TEST(CleanClubName, KeepsTheTrailingRunOfNameCharacters) {
  // The literal with \xff is split in two because a hex escape takes in every hex digit after it,
  // and "cd" would otherwise become part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Happy Club", "Club"},
      {"牌友_1", "牌友_1"},
      {"老友😀", "未知"},
      {"老友!", "未知"},
      {"😀中文", "中文"},
      {"abc😀def", "def"},
      {"", "未知"},
      {"a,b[c]d", "d"},
      {"ab\xff" "cd", "cd"},
      {"ab\xe4\xb8", "未知"},           // a cut-off ideograph at the end
      {"x\xc0\xafyz", "yz"},            // an over-long form
      {"龥龦", "未知"},                 // U+9FA6 lies beyond the range
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(CleanClubName(name), want) << name;
}

TEST_F(ClubExports, ListFileIsByteExactWithEveryFigure) {
  SeedClubs();
  Member(1, 11, "2026-02-23 00:00:00", 1);  // active since D15, may open rooms
  Member(1, 12, "2026-02-22 23:59:59", 1);  // before D15
  AutoSaleMember(1, 13);
  // Two days of the same club, 3 and 4, must come out as one sum of 7.
  Main("INSERT INTO club_day_statistics (date, club_id, total) VALUES ('2026-03-01', " + Id(1) + ", 3), ('2026-03-02', " +
       Id(1) + ", 4)");
  const std::string c1 = Id(1), c2 = Id(2);
  // Type 7 counts up and type 8 counts down: 30 - 50 = -20 for club 1. Row r3 lies before the
  // period and would give 980; the type 8 row with an empty uuid would give -29. Type 2 rows are
  // counted, not summed, and have no start date: r4 from 2020 and r5 make 2, while the one without
  // a uuid is left out. r6 falls in the last second of the period and still counts.
  ck_.Run("INSERT INTO op_card (club_friends_id, type, prop_value, uuid, cktime) VALUES "
          "(" + c1 + ", 7, 30, 'r1', '2026-03-01 00:00:00'), (" + c1 + ", 8, 50, 'r2', '2026-03-02 00:00:00'), "
          "(" + c1 + ", 7, 1000, 'r3', '2025-09-10 23:59:59'), (" + c1 + ", 8, 9, '', '2026-03-02 00:00:00'), "
          "(" + c1 + ", 2, 0, 'r4', '2020-01-01 00:00:00'), (" + c1 + ", 2, 0, 'r5', '2026-03-01 00:00:00'), "
          "(" + c1 + ", 2, 0, '', '2026-03-01 00:00:00'), (" + c2 + ", 7, 6, 'r6', '2026-03-10 23:59:59')");

  ExportReply r = Get("exportfriendslist", All());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=亲友圈列表.csv");
  EXPECT_EQ(r.header("Content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  // Rows run from the newest club to the oldest. For club 1 the fields after the manager are stock
  // 100, one active member, 10 people, 2|1 for members 11 and 12 against 13, then 7, 2 and -20
  // from the rows above. Club 2 has only its 6, and club 3 has zeros and an empty region.
  const std::string want = std::string(kListHeader) +                                                  //
                           c2 + "[未知]," + M(2) + ",200,0,20,0|0,0,0,6,区710102,2026-03-05 23:59:59\r\n" +  //
                           c1 + "[Club]," + M(1) + ",100,1,10,2|1,7,2,-20,区710101,2026-03-01 10:00:00\r\n" +
                           Id(3) + "[牌友_1]," + M(3) + ",300,0,30,0|0,0,0,0,,2026-02-01 08:00:00\r\n";
  EXPECT_EQ(r.body, want);
  // Fields of the list that the download does not read change nothing; the
  // body of a POST is not read either.
  EXPECT_EQ(Get("exportfriendslist?min_used_num=100&min_expend=1&min_date=2026-03-01&p=2&limit=1&order_key=id", All()).body,
            want);
  // The same region in the query string would leave no club, as the next test shows. An unchanged
  // file therefore proves that the form body is ignored.
  EXPECT_EQ(PostTo("exportfriendslist", "region=720101").body, want);
}

TEST_F(ClubExports, ListFiltersScopeAndRefusals) {
  SeedClubs();
  // Nothing but the clubs is seeded here, so every counted figure is 0 and the lines differ only
  // by what the club row itself holds.
  const std::string one = Id(1) + "[Club]," + M(1) + ",100,0,10,0|0,0,0,0,区710101,2026-03-01 10:00:00\r\n";
  const std::string two = Id(2) + "[未知]," + M(2) + ",200,0,20,0|0,0,0,0,区710102,2026-03-05 23:59:59\r\n";
  EXPECT_EQ(Get("exportfriendslist?region=710101").body, std::string(kListHeader) + one);
  EXPECT_EQ(Get("exportfriendslist?max_create_at=2026-03-05&min_create_at=2026-03-01").body,
            std::string(kListHeader) + two + one);
  EXPECT_EQ(Get("exportfriendslist?id=" + Id(1)).body, std::string(kListHeader) + one);
  // A staff member sees only the clubs of the codes in the token.
  EXPECT_EQ(Get("exportfriendslist", ClubStaff(9999, 7, {kCountyB})).body, std::string(kListHeader) + two);

  // These mix values that cannot be parsed with region=720101, which is well formed but matches
  // none of the seeded clubs. "%25" decodes to a percent sign and must not work as a wildcard. All
  // of them get the same plain text answer, and no attachment header may be set before the result
  // is known to be empty.
  for (const std::string query : {"region=%25", "region=44x", "region=1101001", "min_create_at=x", "type=x",
                                  "region=720101"}) {
    ExportReply r = Get("exportfriendslist?" + query);
    EXPECT_EQ(r.body, "数据为空") << query;
    EXPECT_EQ(r.header("Content-Disposition"), "") << query;
  }
  // A staff member without any codes sees no club; an empty scope must not be taken as no
  // restriction.
  EXPECT_EQ(Get("exportfriendslist", ClubStaff(1, 7, {})).body, "数据为空");
  // A pre-filter without a match answers the list's empty result.
  EXPECT_EQ(json::parse(Get("exportfriendslist?game_user_id=404").body),
            json({{"err", 0}, {"data", {{"total", 0}, {"datas", nullptr}, {"statistics", nullptr}}}, {"msg", "ok"}}));

  EXPECT_EQ(json::parse(Get("exportfriendslist", Mine(), false).body)["err"], 2);
  // Only 1 opens the download. Trying 2 as well as 0 shows that a test for non-zero would not do.
  for (int64_t value : {0, 2}) {
    SetExport(value);
    EXPECT_EQ(Get("exportfriendslist").body, "无权访问") << value;
  }
}

// Clubs beyond the fixture's thousand ids, so that the file runs over
// several chunks: three clubs share each creation time (ties at the chunk
// ends) and every 400th has none (those come last, newest id first).
TEST_F(ClubExports, ListRunsOverChunksWithEveryClubOnceInOrder) {
  // Each process gets its own span of 10,000 ids, so tests running side by side do not touch each
  // other's clubs. This holds only while the number of clubs stays below 10,000.
  const int64_t base = 10'000'000'000 + int64_t{getpid()} * 10'000;
  // Two full chunks and one club more, so the last chunk holds a single row and both chunk borders
  // are crossed.
  const int clubs = 2 * kExportChunk + 1;
  const std::string range = std::to_string(base) + " AND " + std::to_string(base + clubs);
  const std::string b = std::to_string(base), last = std::to_string(clubs);
  // Process ids come round again, so rows left by an aborted run could still occupy this range.
  // They would end up in the file or collide with the insert.
  testsupport::RunMysql("club", "DELETE FROM club_friends WHERE id BETWEEN " + range);
  testsupport::RunMysql(
      "club", "INSERT INTO club_friends (id, manage_game_user_id, region, name, card_number, friends_num, create_at) "
              "SELECT " + b + " + seq, 500000 + seq, '" + kCountyA + "', CONCAT('k', seq), seq, seq % 97, "
              "IF(seq % 400 = 0, NULL, '2026-03-01 00:00:00' - INTERVAL (seq DIV 3) MINUTE) FROM seq_1_to_" + last);
  // The total is twice the sequence number, so a figure joined to the wrong club shows up at once.
  // The op_card rows below do the same with one row for each even number.
  Main("INSERT INTO club_day_statistics (date, club_id, total) SELECT '2026-03-01', " + b + " + seq, seq * 2 "
       "FROM seq_1_to_" + last);
  // numbers(n) starts at 0, so the count is one higher and the condition drops the 0. The uuid is
  // the number as text, since rows with an empty uuid are not counted.
  ck_.Run("INSERT INTO op_card (club_friends_id, type, prop_value, uuid, cktime) SELECT " + b + " + number, 2, 0, "
          "toString(number), '2026-03-01 00:00:00' FROM numbers(" + std::to_string(clubs + 1) +
          ") WHERE number >= 1 AND number % 2 = 0");

  std::vector<int> order;
  for (int n = 1; n <= clubs; ++n) order.push_back(n);
  // The first part is the number of minutes before the newest time, so newer clubs sort first. The
  // second is the negated number, which puts the higher id first among equal times: 3, 4 and 5 all
  // lie one minute back and come out as 5, 4, 3. Clubs without a time get 1 << 20, which has to
  // stay above every n / 3.
  auto key = [](int n) { return std::pair{n % 400 == 0 ? 1 << 20 : n / 3, -n}; };
  std::sort(order.begin(), order.end(), [&](int x, int y) { return key(x) < key(y); });
  std::string want = kListHeader;
  for (int n : order) {
    std::string created;
    if (n % 400 != 0) {
      // Integer division mirrors the DIV of the insert: club 4 lies one minute back, at 2026-02-28
      // 23:59:00. gmtime_r keeps the expected text independent of the machine's time zone.
      const std::time_t at = 1772323200 - 60 * (n / 3);  // 2026-03-01 00:00:00 UTC
      std::tm tm{};
      gmtime_r(&at, &tm);
      char text[32];
      std::strftime(text, sizeof text, "%F %T", &tm);
      created = text;
    }
    const std::string id = std::to_string(base + n), s = std::to_string(n);
    // Club 400, for example, has 400 cards, 400 % 97 = 12 people, a total of 800, one counted card
    // row and an empty creation time.
    want += id + "[k" + s + "]," + std::to_string(500000 + n) + "," + s + ",0," + std::to_string(n % 97) + ",0|0," +
            std::to_string(2 * n) + "," + (n % 2 == 0 ? "1" : "0") + ",0,区" + kCountyA + "," + created + "\r\n";
  }
  // One comparison of the whole body catches a club that is lost, repeated or misplaced where two
  // chunks meet.
  EXPECT_EQ(Get("exportfriendslist", All()).body, want);
  testsupport::RunMysql("club", "DELETE FROM club_friends WHERE id BETWEEN " + range);
}

TEST_F(ClubExports, ClubsByCreationDate) {
  SeedClubs();
  // The set `union` flag does not keep a club out of this download, and the 9 frozen cards are not
  // added to its stock of 400.
  Club(4, "manage_game_user_id, region, name, card_number, freeze_card, friends_num, create_at, `union`",
       M(4) + ", '710101', 'abc😀def', 400, 9, 40, '2026-03-05 12:00:00', 1");
  Member(4, 41, "2026-02-23 00:00:00");
  Member(4, 42, "2026-02-22 23:59:59");
  // Averages are stored in hundredths and written as whole numbers with the rest cut off: 1550
  // becomes 15 and 99 becomes 0. Clubs 2 and 3 have no row here and also show 0.
  Main("INSERT INTO club_friends_warning (id, month_use_avg) VALUES (" + Id(1) + ", 1550), (" + Id(4) + ", 99)");
  const std::string header = "亲友圈ID,管理员,库存,月活跃人数,亲友圈人数,月均耗卡,地区,创建时间\r\n";
  const std::string two = Id(2) + "[未知]," + M(2) + ",200,0,20,0,区710102,2026-03-05 23:59:59\r\n";
  const std::string four = Id(4) + "[def]," + M(4) + ",400,1,40,0,区710101,2026-03-05 12:00:00\r\n";
  const std::string one = Id(1) + "[Club]," + M(1) + ",100,0,10,15,区710101,2026-03-01 10:00:00\r\n";
  const std::string three = Id(3) + "[牌友_1]," + M(3) + ",300,0,30,0,,2026-02-01 08:00:00\r\n";

  ExportReply r = Get("exportfriendsdate", All());
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=亲友圈列表.csv");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.body, header + two + four + one + three);
  EXPECT_EQ(Get("exportfriendsdate?max_create_at=2026-03-05&min_create_at=2026-03-02", All()).body,
            header + two + four);
  EXPECT_EQ(Get("exportfriendsdate?min_create_at=2026-03-01", Mine()).body, header + two + four + one);
  EXPECT_EQ(Get("exportfriendsdate?max_create_at=2026-02-28", All()).body, header + three);
  // An unreadable date, a date with month 13 and a valid range that holds no club all end in the
  // same answer, so a bad bound is never dropped silently in favour of the full list.
  for (const std::string query : {"min_create_at=x", "max_create_at=2026-01-01", "min_create_at=2026-13-01"}) {
    EXPECT_EQ(Get("exportfriendsdate?" + query, All()).body, "数据为空") << query;
  }
  EXPECT_EQ(PostTo("exportfriendsdate", "").status, 404);
  SetExport(0);
  EXPECT_EQ(Get("exportfriendsdate", All()).body, "无权访问");
}

// Counts only the snapshot of 2022-01-20. Club 5 has 0 on that day and 9 on the next, so it must
// not appear. The lines follow the clubs from 1 to 4, not the size of their card use of 12, 3, 1
// and 8.
TEST_F(ClubExports, ClubsWithCardUseOnTheFixedDay) {
  const std::string cols = "manage_game_user_id, region, name";
  Club(1, cols, M(1) + ", '710101', '😀中文'");
  // Manager '0' has no sellers in card_log, so the last column reads 未知.
  Club(2, cols, "'0', '710102', 'Happy Club'");
  Club(3, cols, M(3) + ", '720101', '老友!'");
  // A region code without a name is written as 未知 here, whereas the two list downloads leave that
  // column empty.
  Club(4, cols, M(1) + ", '" + std::string(kUnnamed) + "', 'x'");
  Club(5, cols, M(1) + ", '710101', 'unused'");
  Main("INSERT INTO club_friends_expend_snapshot (date, club_id, total) VALUES ('2022-01-20', " + Id(1) + ", 12), "
       "('2022-01-20', " + Id(2) + ", 3), ('2022-01-20', " + Id(3) + ", 1), ('2022-01-20', " + Id(4) + ", 8), "
       "('2022-01-20', " + Id(5) + ", 0), ('2022-01-21', " + Id(5) + ", 9)");
  Main("INSERT INTO user (id, phone, wechat_id) VALUES (901, '13800000001', 'wx901'), (902, '', '')");
  // Seller 901 is logged twice for the same manager but must be named once. Seller 903 has no row
  // in user and is still listed, with its id and empty contact fields.
  Main("INSERT INTO card_log (user_id, customer) VALUES (901, '" + M(1) + "'), (901, '" + M(1) + "'), (902, '" +
       M(1) + "'), (903, '" + M(3) + "')");
  // Empty contact fields keep the blanks around them, which is why two blanks follow each label
  // for seller 902. The final blank belongs to the expected bytes as well.
  const std::string sellers = "分销商id 901 电话号 13800000001 微信 wx901 分销商id 902 电话号  微信  ";
  const std::string header = "亲友圈id,亲友圈名称,亲友圈地区,亲友圈耗卡,分销商信息\r\n";
  const std::string one = Id(1) + ",中文,区710101,12," + sellers + "\r\n";
  const std::string two = Id(2) + ",Club,区710102,3,未知\r\n";
  const std::string three = Id(3) + ",未知,区720101,1,分销商id 903 电话号  微信  \r\n";
  const std::string four = Id(4) + ",x,未知,8," + sellers + "\r\n";

  SetExport(0);  // this download tests no export setting
  ExportReply r = Get("ExportClubConsumptionCard", All());
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=有耗卡的亲友圈.csv");
  EXPECT_EQ(r.body, header + one + two + three + four);
  // Trailing zero pairs widen the region: 710000 takes every code that begins with 71, including
  // the one without a name, and 710100 takes those that begin with 7101. Malformed codes and codes
  // without clubs give the bare header here, not the 数据为空 of the other downloads.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"region=710000", one + two + four}, {"region=710100", one + two}, {"region=710101", one},
      {"region=720101", three},     {"region=%25", ""},           {"region=44x", ""},
      {"region=1101001", ""},       {"region=730000", ""}};
  for (const auto& [query, lines] : cases) {
    EXPECT_EQ(Get("ExportClubConsumptionCard?" + query, All()).body, header + lines) << query;
  }
  EXPECT_EQ(Get("ExportClubConsumptionCard", ClubStaff(9999, 7, {kCountyC})).body, header + three);
  EXPECT_EQ(Get("ExportClubConsumptionCard", ClubStaff(1, 7, {})).body, header);
  EXPECT_EQ(json::parse(Get("ExportClubConsumptionCard", All(), false).body)["err"], 2);
}

TEST_F(ClubExports, ArenasWithUseAndAgents) {
  const std::string cols = "manage_game_user_id, region, name, friends_num, create_at, `union`";
  // The doubled backslashes leave the escapes to the SQL server, so the stored name holds a real
  // CR and LF. In the file each becomes one blank, and the comma makes the whole field quoted. The
  // name is otherwise kept as it is, without the cut that CleanClubName makes.
  Club(1, cols, M(1) + ", '710101', 'a,b\\r\\nc', 10, '2026-03-01 10:00:00', 1");
  Club(2, cols, M(2) + ", '710102', '老友', 20, '2026-03-05 23:59:59', 1");
  // This is the newest club, but its `union` is 0, so it must be missing from the file.
  Club(3, cols, M(1) + ", '710101', 'club', 30, '2026-03-06 00:00:00', 0");
  // Hundredths are written with two decimals: 1550 as 15.50 and 7 as 0.07. Club 2 has no row here
  // and shows a bare 0 in the same columns, so the two cases can be told apart.
  Main("INSERT INTO club_friends_warning (id, yesterday_use, yesterday_before_use, three_day_use) VALUES (" + Id(1) +
       ", 1550, 0, 7)");
  Main("INSERT INTO user (id, phone, wechat_id) VALUES (901, '13800000001', 'wx901')");
  // Customers of both types count as agents. 905 has no row in user, so its contact fields stay
  // empty, and the agents are joined by a vertical bar.
  Main("INSERT INTO user_active_customer (user_id, customer, type) VALUES (901, '" + M(1) + "', '1'), (905, '" +
       M(1) + "', '2')");
  const std::string header = "亲友圈ID,创建日期,人数,地区,昨日耗卡,前日耗卡,2026-03-07耗卡,分销商信息\r\n";
  const std::string two = Id(2) + "[老友],2026-03-05 23:59:59,20,区710102,0,0,0,0\r\n";
  const std::string one = "\"" + Id(1) + "[a,b  c]\",2026-03-01 10:00:00,10,区710101,15.50,0.00,0.07,"
                          "ID:901 微信:wx901 电话:13800000001|ID:905 微信: 电话:\r\n";
  ExportReply r = Get("exportfriendslisttest", All());
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=亲友圈信息.csv");
  EXPECT_EQ(r.body, header + two + one);
  EXPECT_EQ(Get("exportfriendslisttest?region=710101", All()).body, header + one);
  for (const std::string query : {"region=%25", "region=44x", "region=1101001", "region=720000"}) {
    EXPECT_EQ(Get("exportfriendslisttest?" + query, All()).body, "数据为空") << query;
  }
  SetExport(0);
  EXPECT_EQ(Get("exportfriendslisttest", All()).body, "无权访问");
}

// Puts a local HTTP server in the place of the console, so a test decides what the console answers
// and can read back what it was asked.
class H5LoginExport : public ClubExports {
 protected:
  static constexpr char kKey[] = "abcdefghijklm,nopqrstuvwxyz";
  static constexpr char kHeader[] = "日期,传奇注册人数,捕鱼注册人数,传奇活跃人数,捕鱼活跃人数\r\n";

  // Has to run before the first request of a test, since the address and key are read from the
  // config. The brand is a parameter because the last test needs one for which the console is not
  // called.
  void UseConsole(const std::string& brand = "velisk") {
    configs::Config conf = *configs::Conf();
    conf.Brand = brand;
    conf.ConsoleApi = console_.Url();
    conf.ConsoleApiKey = kKey;
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
  }
  // The lambda holds copies of body and status, since it runs later, when the download asks the
  // console, and this call has returned by then. A further call changes the answer for the
  // requests that follow.
  void Answer(std::string body, int status = 200) {
    console_.On("POST", "/propcountApi/h5Login", [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  testsupport::FakeHttpServer console_;
};

TEST_F(H5LoginExport, WritesTheConsoleRowsInOrder) {
  UseConsole();
  SetExport(0);  // this download tests no export setting
  // The value with a comma must come out quoted, the empty one as an empty field, and the unknown
  // key must be ignored. The later date stands first to show that rows are not sorted again.
  Answer(R"({"status":1,"data":[{"date":"2021-05-02","reg_num":"5","cq_total":"3","by_total":"1,2"},)"
         R"({"date":"2021-05-01","reg_num":"7","cq_total":"","by_total":"0","extra":9}]})");
  ExportReply r = PostTo("h5Login", "date_from=2020-01-01");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=h5注册活跃统计.csv");
  EXPECT_EQ(r.header("Content-type"), "application/octet-stream");
  EXPECT_EQ(r.body, std::string(kHeader) + "2021-05-02,5,3,\"1,2\"\r\n2021-05-01,7,,0\r\n");
  auto sent = console_.Requests();
  // An ASSERT, because the checks below index the first request.
  ASSERT_EQ(sent.size(), 1u);
  // The posted date_from of 2020-01-01 must not get through: the console is asked for a fixed span
  // of days.
  EXPECT_EQ(sent[0].Param("date_from"), "2021-05-01");
  EXPECT_EQ(sent[0].Param("date_to"), "2021-05-21");
  EXPECT_EQ(sent[0].Param("sign"), tools::GetMD5ByStr(kKey));

  // Status 0 with an empty list still counts as a good answer and gives a file with the header
  // alone.
  Answer(R"({"status":0,"data":[]})");
  EXPECT_EQ(Get("h5Login").body, kHeader);
}

TEST_F(H5LoginExport, ConsoleFailuresAreAnsweredAndNoTokenCallsNothing) {
  UseConsole();
  EXPECT_EQ(json::parse(Get("h5Login", Mine(), false).body)["err"], 2);
  EXPECT_TRUE(console_.Requests().empty());

  // The first body would be accepted with status 200, so only the HTTP status makes it fail. The
  // last two are valid JSON with a wrong type: a number where reg_num must be text, and text where
  // status must be a number.
  for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{
           {R"({"status":0,"data":[]})", 500},
           {"not json", 200},
           {R"({"status":0,"data":[{"date":"2021-05-01","reg_num":5}]})", 200},
           {R"({"status":"0","data":[]})", 200}}) {
    Answer(body, status);
    ExportReply r = Get("h5Login");
    const json answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer["err"], 1) << body;
    EXPECT_TRUE(answer["msg"].get<std::string>().starts_with("接口请求失败；")) << body;
    EXPECT_EQ(r.header("Content-Disposition"), "") << body;
  }
  UseConsole("qomar");
  // The loop above has already reached the console, so the check compares with the count so far
  // and not with zero.
  const size_t calls = console_.Requests().size();
  EXPECT_EQ(json::parse(Get("h5Login").body)["err"], 1);
  EXPECT_EQ(console_.Requests().size(), calls);
}

}  // namespace
}  // namespace korvane::api::web
