// The club CSV downloads, each read in chunks so that no file is held whole.
#include "api/web/clubs/club_exports.h"

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "api/web/clubs/club_filter.h"
#include "api/web/clubs/club_views.h"
#include "comm/csv.h"
#include "comm/envelope.h"
#include "configs/region.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/console.h"
#include "tools/scope.h"
#include "tools/sql.h"

namespace korvane::api::web {
namespace {

constexpr char kFailed[] = "查询失败";

using Lines = std::vector<std::vector<std::string>>;
// The lines of a chunk; fewer than kExportChunk rows read ends the file.
// `rows` counts the rows read and `last` is the last of them: the next
// chunk starts after its sort keys rather than at an offset, which the
// store would count off from the first row again for every chunk.
struct Chunk {
  Lines lines;
  // Counted before any filtering by the reader. A chunk may hold fewer lines than rows, so the end
  // of the file must be judged by this and not by `lines`.
  size_t rows = 0;
  // A copy, because the result set it was taken from is gone once the reader returns.
  db::OneRow last;
};
// Reads the chunk after `after`, the previous chunk's last row; the first
// chunk with nullptr.
using ChunkReader = std::function<Result<Chunk>(const db::OneRow* after)>;

// Reads the first chunk before answering, so that a failure is answered
// err 1 and an empty result `empty`; then streams the file.
void SendChunked(router::Context& c, const std::string& filename, comm::CsvColumns columns, ChunkReader read,
                 const std::function<void(router::Context&)>& empty) {
  auto first = read(nullptr);
  if (!first.ok()) {
    logs::Error(filename, " export err:", first.status);
    return comm::MsgData(c, 1, kFailed);
  }
  // `empty` may be null, as for the card-use download; an empty result then goes on to SendCsv
  // without lines. The test is on rows: a first chunk whose rows were all filtered out is still
  // streamed, since later chunks may have lines.
  if (first.value.rows == 0 && empty) return empty(c);
  // Shared so that the callback, whose own captures are const, can move the chunk out. That makes
  // the callback good for one run only.
  auto head = std::make_shared<Chunk>(std::move(first.value));
  comm::SendCsv(c, filename, std::move(columns),
                [head, read = std::move(read)](const comm::CsvEmit& emit) -> Status {
                  Chunk chunk = std::move(*head);
                  while (true) {
                    for (const auto& line : chunk.lines) {
                      // A refused line ends the file without an error, and no further chunk is
                      // read.
                      if (!emit(line)) return Status();
                    }
                    // A full chunk may happen to be the last one; the next read then returns 0
                    // rows and the loop ends here.
                    if (chunk.rows < static_cast<size_t>(kExportChunk)) return Status();
                    // The reader gets a pointer into the current chunk, so `chunk` may be replaced
                    // only after the read has returned.
                    auto next = read(&chunk.last);
                    // The file has already begun, so a failure can no longer be answered with err
                    // 1; it is handed to SendCsv as the status.
                    if (!next.ok()) return next.status;
                    chunk = std::move(next.value);
                  }
                });
}

// The first failure of several look-ups.
struct FirstFailure {
  Status status;
  template <typename T>
  T Take(Result<T> result) {
    // Later failures do not replace the first. The value is handed back even when its look-up
    // failed, so a caller must test `status` before using any of the figures it took.
    if (!result.ok() && status.ok()) status = result.status;
    return std::move(result.value);
  }
};

// The number of op_card rows of type 2 with a uuid per club, over all time,
// from the club-ordered day sums.
Result<Figure> SelfBuiltRooms(db::Database& ck, const std::vector<int64_t>& ids) {
  Figure figure;
  if (ids.empty()) return {figure, Status()};
  tools::Condition in = tools::InList("club_friends_id", ids);
  auto rows = ck.Select("SELECT club_friends_id, sum(rows) AS n FROM op_card_club_day WHERE " + in.sql +
                            " AND type = 2 GROUP BY club_friends_id",
                        in.args);
  if (!rows.ok()) return {figure, rows.status};
  for (const auto& row : rows.value) figure[row.Get("club_friends_id")] = row.Get("n");
  return {figure, Status()};
}

// The chunk of matching clubs after the club `after` (none: the first),
// newest first. A club without a creation time sorts after every dated one.
Result<db::Results> ClubRows(const ClubConditions& cond, const db::OneRow* after) {
  std::string next;
  db::Args more;
  if (after) {
    // The position is the pair of creation time and id. After club 50 created at 10:00:00, the
    // next chunk takes clubs created earlier, clubs of that same second with an id below 50, and
    // the undated ones. The id breaks ties; without it clubs sharing a second could be skipped or
    // repeated at a chunk's edge.
    const std::string created = after->Get("create_at");
    const int64_t id = db::Atoi64(after->Get("id"));
    if (created.empty()) {
      // Once the last row was undated, all dated clubs have been sent and only undated ones with a
      // lower id remain.
      next = " AND f.create_at IS NULL AND f.id < ?";
      more = {id};
    } else {
      next = " AND (f.create_at < ? OR (f.create_at = ? AND f.id < ?) OR f.create_at IS NULL)";
      more = {created, created, id};
    }
  }
  // The chunk size is bound last, to match the LIMIT at the end of the statement.
  more.emplace_back(int64_t{kExportChunk});
  // The brackets around the caller's condition keep an OR inside it from bypassing the position
  // test. `id` and `create_at` must stay in the select list, as the next chunk reads its position
  // from them.
  return db::Obj()->Select(
      "SELECT f.id, f.name, f.region, f.manage_game_user_id, f.card_number, f.friends_num, f.create_at FROM " +
          cond.from + " WHERE (" + cond.where + ")" + next + " ORDER BY f.create_at DESC, f.id DESC LIMIT ?",
      cond.Args(more));
}

// The chunk's count and last row.
Chunk ChunkOf(const db::Results& rows) {
  // Leaves `lines` empty; each reader adds its own. It works from the rows as the store returned
  // them, in sort order, so that `last` really is the furthest position reached.
  Chunk chunk;
  chunk.rows = rows.size();
  if (!rows.empty()) chunk.last = rows.back();
  return chunk;
}

std::string RegionName(const std::string& code) { return configs::Region().Get(code).RegionName; }

// Reads a chunk of clubs, hands all their ids to each look-up at once, and then joins the figures
// to the rows by the club id's text. The look-ups go to two stores: the club figures to the main
// database, the self-built rooms and service cards to ClickHouse.
Result<Chunk> FriendsListChunk(const ClubConditions& cond, const db::OneRow* after) {
  auto rows = ClubRows(cond, after);
  if (!rows.ok()) return {{}, rows.status};
  const std::vector<int64_t> ids = IdsOfRows(rows.value, "id");
  auto db = db::Obj();
  auto ck = configs::ClickHousedb();
  FirstFailure f;
  const Figure active = f.Take(ActiveMembers(*db, ids, ClubDaysBack(15) + " 00:00:00"));
  const Figure open_room = f.Take(MembersWith(*db, ids, "open_room"));
  const Figure auto_sale = f.Take(MembersWith(*db, ids, "auto_sale"));
  const Figure total = f.Take(DayStatisticsTotal(*db, ids));
  const Figure self_built = f.Take(SelfBuiltRooms(*ck, ids));
  const ServiceFigures service = f.Take(ServiceCards(*ck, ids));
  // One test covers all six look-ups: a single failure fails the chunk, rather than letting a
  // missing figure pass for a real one.
  if (!f.status.ok()) return {{}, f.status};

  Chunk chunk = ChunkOf(rows.value);
  for (const auto& row : rows.value) {
    const std::string id = row.Get("id");
    const int64_t given = db::Atoi64(FigureOf(service.given, id));
    const int64_t taken = db::Atoi64(FigureOf(service.taken, id));
    // The cells must keep the order of the header in ExportFriendsList, since nothing ties the two
    // together. The sixth cell joins two counts, such as 3|5 for 3 members with `open_room` and 5
    // with `auto_sale`; the ninth is given less taken, so 30 and 12 give 18.
    chunk.lines.push_back({id + "[" + CleanClubName(row.Get("name")) + "]", row.Get("manage_game_user_id"),
                           row.Get("card_number"), FigureOf(active, id), row.Get("friends_num"),
                           FigureOf(open_room, id) + "|" + FigureOf(auto_sale, id), FigureOf(total, id),
                           FigureOf(self_built, id), std::to_string(given - taken),
                           RegionName(row.Get("region")), row.Get("create_at")});
  }
  return {std::move(chunk), Status()};
}

// The shorter list by creation date. It walks the clubs just as FriendsListChunk does, but needs
// only the active members and the warnings; its cells follow the header in ExportFriendsDate.
Result<Chunk> FriendsDateChunk(const ClubConditions& cond, const db::OneRow* after) {
  auto rows = ClubRows(cond, after);
  if (!rows.ok()) return {{}, rows.status};
  const std::vector<int64_t> ids = IdsOfRows(rows.value, "id");
  auto db = db::Obj();
  FirstFailure f;
  const Figure active = f.Take(ActiveMembers(*db, ids, ClubDaysBack(15) + " 00:00:00"));
  const std::map<std::string, Warning> warnings = f.Take(Warnings(*db, ids));
  if (!f.status.ok()) return {{}, f.status};

  Chunk chunk = ChunkOf(rows.value);
  for (const auto& row : rows.value) {
    const std::string id = row.Get("id");
    auto warning = warnings.find(id);
    // The stored average is in hundredths. Its fraction is cut before the division and the
    // remainder by it, so 1234.5 becomes 12; a club without a warning gets 0.
    const int64_t average = warning == warnings.end() ? 0 : static_cast<int64_t>(warning->second.month_use_avg) / 100;
    chunk.lines.push_back({id + "[" + CleanClubName(row.Get("name")) + "]", row.Get("manage_game_user_id"),
                           row.Get("card_number"), FigureOf(active, id), row.Get("friends_num"),
                           std::to_string(average), RegionName(row.Get("region")), row.Get("create_at")});
  }
  return {std::move(chunk), Status()};
}

// The code point at `i` and its length; length 0 for an invalid sequence.
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  // The lead byte gives the length: C2 to DF two bytes, E0 to EF three, F0 to F4 four. A
  // continuation byte (80 to BF) cannot lead, C0 and C1 could only start over-long forms, and F5
  // and above would pass the last code point; all of these give 0.
  size_t len = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? (lead < 0xF0 ? 3 : 0) : lead >= 0xC2 ? 2 : 0;
  // A sequence cut off by the end of the text is invalid too; this test must precede the loop,
  // which reads up to `len` bytes.
  if (len == 0 || i + len > s.size()) return {0, 0};
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. Each further byte adds six bits: E4 B8 AD gives 4, then 0x138, then 0x4E2D.
  char32_t cp = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Over-long forms and surrogates are not characters.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0, 0};
  }
  return {cp, len};
}

// Ideographs from U+4E00 to U+9FA5, ASCII letters and digits, and the underscore. Spaces,
// punctuation and emoji are not among them and so break a run in CleanClubName.
bool NameCharacter(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FA5) || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
         (cp >= '0' && cp <= '9') || cp == '_';
}

// A text per manager id: `select` ends in "IN (", the managers (texts in the
// store) are bound after it, and `add` folds each row read into the texts.
Result<Figure> ManagerTexts(db::Database& db, const std::vector<int64_t>& managers, const std::string& select,
                            const std::string& tail, const std::function<void(Figure&, const db::OneRow&)>& add) {
  Figure texts;
  if (managers.empty()) return {texts, Status()};
  db::Args args;
  std::string in;
  for (int64_t manager : managers) {
    in += in.empty() ? "?" : ",?";
    args.emplace_back(std::to_string(manager));
  }
  // `select` ends inside an open bracket, so the marks and the closing bracket must come between
  // it and `tail`. The manager ids are the only arguments, so neither text may hold a question
  // mark of its own.
  auto rows = db.Select(select + in + ")" + tail, args);
  if (!rows.ok()) return {texts, rows.status};
  for (const auto& row : rows.value) add(texts, row);
  return {texts, Status()};
}

// The agent entries per manager from the agents' customers, in store order.
Result<Figure> AgentEntries(db::Database& db, const std::vector<int64_t>& managers) {
  return ManagerTexts(
      db, managers,
      "SELECT c.customer, c.user_id, COALESCE(u.wechat_id, '') AS wechat, COALESCE(u.phone, '') AS phone "
      "FROM user_active_customer c LEFT JOIN `user` u ON u.id = c.user_id WHERE c.customer IN (",
      " ORDER BY c.id", [](Figure& entries, const db::OneRow& row) {
        // The first row of a manager creates an empty text, which is how the separator is left
        // out: two agents give ID:7 ... and then |ID:9 .... The left join keeps an agent without a
        // user row, with blank contacts.
        std::string& text = entries[row.Get("customer")];
        text += (text.empty() ? "ID:" : "|ID:") + row.Get("user_id") + " 微信:" + row.Get("wechat") +
                " 电话:" + row.Get("phone");
      });
}

// Turns a value kept in hundredths into text with two decimals: 1234 becomes 12.34.
std::string Hundredths(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value / 100);
  return text;
}

Result<Chunk> ArenasChunk(const ClubConditions& cond, const db::OneRow* after) {
  auto rows = ClubRows(cond, after);
  if (!rows.ok()) return {{}, rows.status};
  const std::vector<int64_t> ids = IdsOfRows(rows.value, "id");
  auto db = db::Obj();
  FirstFailure f;
  // Keyed by manager and not by club, so arenas run by the same manager show the same agents.
  const Figure agents = f.Take(AgentEntries(*db, IdsOfRows(rows.value, "manage_game_user_id")));
  const std::map<std::string, Warning> warnings = f.Take(Warnings(*db, ids));
  if (!f.status.ok()) return {{}, f.status};

  Chunk chunk = ChunkOf(rows.value);
  for (const auto& row : rows.value) {
    const std::string id = row.Get("id");
    std::string name = row.Get("name");
    // Only line breaks are replaced here, so that a name stays on one line; unlike in the other
    // club lists, the rest of it is kept as it is.
    for (char& ch : name) {
      if (ch == '\r' || ch == '\n') ch = ' ';
    }
    auto w = warnings.find(id);
    const bool has = w != warnings.end();
    // An arena without a warning shows a plain 0, one with a warning always two decimals. The
    // cells follow the header in ExportFriendsListTest.
    chunk.lines.push_back({id + "[" + name + "]", row.Get("create_at"), row.Get("friends_num"),
                           RegionName(row.Get("region")), has ? Hundredths(w->second.yesterday_use) : "0",
                           has ? Hundredths(w->second.yesterday_before_use) : "0",
                           has ? Hundredths(w->second.three_day_use) : "0",
                           FigureOf(agents, row.Get("manage_game_user_id"))});
  }
  return {std::move(chunk), Status()};
}

// The day the card-use download covers, fixed for the report it was made for.
constexpr char kUseDay[] = "2022-01-20";

// The distributor text per manager: one fragment per distinct agent, phone
// and WeChat id among the agents' sales to that manager.
Result<Figure> DistributorTexts(db::Database& db, const std::vector<int64_t>& managers) {
  // DISTINCT folds repeated sales by one agent into a single row. Each fragment ends in a space,
  // so several agents simply run on in one cell.
  return ManagerTexts(
      db, managers,
      "SELECT DISTINCT l.user_id, l.customer, COALESCE(u.phone, '') AS phone, COALESCE(u.wechat_id, '') AS wechat "
      "FROM card_log l LEFT JOIN `user` u ON u.id = l.user_id WHERE l.customer IN (",
      "", [](Figure& texts, const db::OneRow& row) {
        texts[row.Get("customer")] +=
            "分销商id " + row.Get("user_id") + " 电话号 " + row.Get("phone") + " 微信 " + row.Get("wechat") + " ";
      });
}

// A chunk of the day's card-using clubs, `region` the club condition.
Result<Chunk> CardUseChunk(const tools::Condition& region, const db::OneRow* after) {
  auto db = db::Obj();
  // Bound in the order of the statement: the day, then the position when there is one, then the
  // chunk size.
  db::Args use_args{std::string(kUseDay)};
  std::string next;
  if (after) {
    const int64_t club = db::Atoi64(after->Get("club_id"));
    // Clubs ascend here, and the row id separates rows of the same club, so a chunk may end
    // between two of them without losing the second.
    next = " AND (club_id > ? OR (club_id = ? AND id > ?))";
    use_args.insert(use_args.end(), {club, club, db::Atoi64(after->Get("id"))});
  }
  use_args.emplace_back(int64_t{kExportChunk});
  auto uses = db->Select("SELECT id, club_id, total FROM club_friends_expend_snapshot WHERE total > 0 AND date = ?" +
                             next + " ORDER BY club_id, id LIMIT ?",
                         use_args);
  if (!uses.ok()) return {{}, uses.status};
  // Taken from the snapshot rows, before the region condition is applied to the clubs. A chunk
  // with few or no lines can therefore still count as full, and the download goes on to the next
  // one.
  Chunk chunk = ChunkOf(uses.value);
  const std::vector<int64_t> ids = IdsOfRows(uses.value, "club_id");
  if (ids.empty()) return {std::move(chunk), Status()};
  Figure used;
  for (const auto& row : uses.value) used.emplace(row.Get("club_id"), row.Get("total"));

  tools::Condition in = tools::InList("id", ids);
  db::Args args = in.args;
  // The ids come first and the region's values second, as their conditions stand in the statement.
  args.insert(args.end(), region.args.begin(), region.args.end());
  auto clubs = db->Select("SELECT id, name, region, manage_game_user_id FROM club.club_friends WHERE " + in.sql +
                              " AND " + region.sql + " ORDER BY id",
                          args);
  if (!clubs.ok()) return {{}, clubs.status};
  std::vector<int64_t> managers;
  for (int64_t manager : IdsOfRows(clubs.value, "manage_game_user_id")) {
    // A manager id of 0 would only be looked up in vain; such a club gets the same placeholder as
    // one whose manager has no sales.
    if (manager != 0) managers.push_back(manager);
  }
  auto sellers = DistributorTexts(*db, managers);
  if (!sellers.ok()) return {{}, sellers.status};
  for (const auto& row : clubs.value) {
    const std::string id = row.Get("id");
    const std::string name = RegionName(row.Get("region"));
    auto seller = sellers.value.find(row.Get("manage_game_user_id"));
    chunk.lines.push_back({id, CleanClubName(row.Get("name")), name.empty() ? "未知" : name, FigureOf(used, id),
                           seller == sellers.value.end() || seller->second.empty() ? "未知" : seller->second});
  }
  return {std::move(chunk), Status()};
}

}  // namespace

// Returns the last unbroken run of name characters that reaches the end of the name, not all the
// valid characters in it. From "A-1队" it keeps "1队"; a name ending in "!" has no such run and
// gives `fallback`, as does an empty one.
std::string CleanClubName(std::string_view name, std::string_view fallback) {
  size_t run = std::string_view::npos;  // start of the current run of name characters
  for (size_t i = 0; i < name.size();) {
    auto [cp, len] = DecodeUtf8(name, i);
    if (len == 0) {
      // An invalid byte breaks the run, and the scan moves on by a single byte, so a valid
      // character right after it is still recognised.
      run = std::string_view::npos;
      ++i;
      continue;
    }
    if (!NameCharacter(cp)) {
      run = std::string_view::npos;
    } else if (run == std::string_view::npos) {
      // Set at the first character of a run only, so that `name.substr(run)` later yields the
      // whole run.
      run = i;
    }
    i += len;
  }
  return std::string(run == std::string_view::npos ? fallback : name.substr(run));
}

void ExportFriendsList(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  const ClubQuery q = ReadClubQuery([&](const std::string& key) { return c.Query(key); });
  auto db = db::Obj();
  // Shared with the reader, which needs the conditions for each chunk and so must keep them for as
  // long as the file is being written.
  auto cond = std::make_shared<const ClubConditions>(
      BuildClubConditions(*db, q, {.used_and_expense = false, .claims = &*claims}));
  if (cond->failed) return comm::MsgData(c, 1, kFailed);
  // Three ends without a file of clubs: a failed look-up gives err 1, an empty pre-filter the
  // list's empty JSON result, and a condition that matches nothing the empty export.
  if (cond->prefilter_empty) return comm::MsgData(c, 0, EmptyClubResult(), "ok");
  if (cond->nothing) return comm::ExportEmpty(c);
  SendChunked(
      c, "亲友圈列表.csv",
      {"亲友圈ID", "管理员", "库存", "月活跃人数", "亲友圈人数", "权限人数", "累计", "累计自建", "客服",
       "地区", "创建时间"},
      [cond](const db::OneRow* after) { return FriendsListChunk(*cond, after); }, comm::ExportEmpty);
}

void ExportFriendsDate(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  // Only the two creation bounds are taken from the request; other query parameters have no effect
  // on this download.
  ClubQuery q;
  q.min_create_at = c.Query("min_create_at");
  q.max_create_at = c.Query("max_create_at");
  auto db = db::Obj();
  auto cond = std::make_shared<const ClubConditions>(BuildClubConditions(*db, q, {.claims = &*claims}));
  if (cond->failed) return comm::MsgData(c, 1, kFailed);
  if (cond->nothing) return comm::ExportEmpty(c);
  SendChunked(
      c, "亲友圈列表.csv",
      {"亲友圈ID", "管理员", "库存", "月活跃人数", "亲友圈人数", "月均耗卡", "地区", "创建时间"},
      [cond](const db::OneRow* after) { return FriendsDateChunk(*cond, after); }, comm::ExportEmpty);
}

void ExportFriendsListTest(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  ClubQuery q;
  q.region = c.Query("region");
  auto db = db::Obj();
  ClubConditions arenas = BuildClubConditions(*db, q, {.claims = &*claims});
  if (arenas.failed) return comm::MsgData(c, 1, kFailed);
  if (arenas.nothing) return comm::ExportEmpty(c);
  // Limits the download to arenas. The addition binds no value, so the argument list still fits,
  // and it has to be made before the conditions become const.
  arenas.where += " AND f.`union` = 1";
  auto cond = std::make_shared<const ClubConditions>(std::move(arenas));
  SendChunked(
      c, "亲友圈信息.csv",
      {"亲友圈ID", "创建日期", "人数", "地区", "昨日耗卡", "前日耗卡", ClubDaysBack(3) + "耗卡",
       "分销商信息"},
      [cond](const db::OneRow* after) { return ArenasChunk(*cond, after); }, comm::ExportEmpty);
}

void ExportClubConsumptionCard(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  tools::Filter filter;
  if (const std::string region = c.Query("region"); !region.empty()) {
    auto condition = tools::GetRegion(region, "region");
    // A region that cannot be turned into a condition becomes one that is never true. Leaving it
    // out instead would widen the download to all the regions in the caller's scope.
    filter.Add(condition.ok() ? condition.value : tools::Condition{"1=0", {}});
  }
  // Added whether or not a region was asked for, so the request's region never takes the place of
  // the staff member's own scope.
  filter.Add(tools::RegionScope(*claims, "region"));
  auto region = std::make_shared<const tools::Condition>(tools::Condition{filter.Where(), filter.Args()});
  // No `empty` handler is passed, so a day without card use is still answered through SendCsv.
  SendChunked(
      c, "有耗卡的亲友圈.csv", {"亲友圈id", "亲友圈名称", "亲友圈地区", "亲友圈耗卡", "分销商信息"},
      [region](const db::OneRow* after) { return CardUseChunk(*region, after); }, nullptr);
}

void H5Login(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  // The range of the one-off H5 campaign the console reports on.
  auto reply = tools::H5LoginData("2021-05-01", "2021-05-21");
  if (!reply.ok()) {
    logs::Error("h5Login console err:", reply.status);
    return comm::MsgData(c, 1, "接口请求失败；" + reply.status.message());
  }
  // The console's reply is held whole and shared with the callback; there is no chunked reading
  // here, unlike in the club downloads.
  auto rows = std::make_shared<std::vector<tools::LoginResult>>(std::move(reply.value.data));
  comm::SendCsv(c, "h5注册活跃统计.csv",
                {"日期", "传奇注册人数", "捕鱼注册人数", "传奇活跃人数", "捕鱼活跃人数"},
                [rows](const comm::CsvEmit& emit) {
                  for (const auto& r : *rows) {
                    // A refused line only stops the loop; the status returned is still a success.
                    if (!emit({r.date, r.reg_num, r.cq_total, r.by_total})) break;
                  }
                  return Status();
                });
}

}  // namespace korvane::api::web
