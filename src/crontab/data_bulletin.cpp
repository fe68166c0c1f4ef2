/*
 * Mails two bulletins built from the statistics console's answers. Both jobs follow the same path
 * inside Guarded: settle the day, ask the console for that day and the one before, and stop
 * through ConsoleFailed if that fails; otherwise they turn the answer into CSV and mail it. The
 * main bulletin stacks five tables in one CSV and adds landing-page counts from the cloud log as
 * its text, while the per-game one has a single table and no text. The column lists are matched to
 * the values by position, so a list and the code that writes its lines must change together.
 */
#include "crontab/data_bulletin.h"

#include <chrono>
#include <string>
#include <vector>

#include "comm/csv.h"
#include "crontab/club_reports.h"
#include "crontab/daily_reports.h"
#include "crontab/mail_reports.h"
#include "logs/logs.h"
#include "tools/console.h"
#include "tools/dates.h"

namespace korvane::crontab {
namespace {

const comm::CsvColumns kBaseColumns = {"日期",     "应用包名", "渠道",     "用户总数", "新增账号",
                                       "新增设备", "活跃用户", "活跃设备", "游戏活跃", "本日流水(元)"};
const comm::CsvColumns kFriendColumns = {"日期",           "活跃用户",         "活跃设备",
                                         "房间总数",       "总耗卡数量",       "玩家自建房间数",
                                         "玩家自建耗卡数", "亲友圈自动房间数", "亲友圈自动耗卡"};
const comm::CsvColumns kFriendH5Columns = {"日期",
                                           "h5活跃用户",
                                           "h5活跃设备",
                                           "h5房间总数",
                                           "h5总耗卡数量",
                                           "h5玩家自建房间数",
                                           "h5玩家自建耗卡数",
                                           "h5亲友圈自动房间数",
                                           "h5亲友圈自动耗卡"};
const comm::CsvColumns kCqByColumns = {"日期", "成功订单数", "订单金额", "订单人数", "订单总数(人民币+钻石)"};
const comm::CsvColumns kGameColumns = {"游戏名称", "活跃用户", "房间总数", "总耗卡数量"};

// Both jobs end here when the console gives no usable answer. An Ending made from the status alone
// does not ask for the guard to be kept, so the flag is set by hand.
Ending ConsoleFailed(const char* job, const Status& st) {
  logs::Error(job, " 统计后台:", st.message());
  Ending end(st);
  end.keep_guard = true;
  return end;
}

void FriendLines(std::string& csv, const comm::CsvColumns& columns,
                 const std::vector<tools::FriendResult>& rows) {
  // The leading line break sets this table apart from the one above it. The header is written even
  // when there are no rows, so the tables keep their places in the file.
  csv += "\r\n" + comm::CsvHeader(columns);
  for (const auto& r : rows) {
    comm::AppendCsvLine(csv, {r.date, r.active_user, r.active_device, r.count, r.expend_roomcard, r.self_count,
                         r.self_expend, r.auto_count, r.auto_expend});
  }
}

// Used for two games whose tables have the same header and do not name the game, so only their
// order in BulletinCsv tells them apart.
void CqByLines(std::string& csv, const std::vector<tools::CqBy>& rows) {
  csv += "\r\n" + comm::CsvHeader(kCqByColumns);
  for (const auto& r : rows)
    comm::AppendCsvLine(csv, {r.date, r.pay_bill, r.total_fee, r.total_user, r.pay_count});
}

// Readers know the tables by their order: base figures, club play, H5 club play, then the two
// order tables, `data_cq` before `data_by`.
std::string BulletinCsv(const tools::BulletinData& data) {
  std::string csv = comm::CsvHeader(kBaseColumns);
  for (const auto& r : data.base_result) {
    comm::AppendCsvLine(csv, {r.date, r.bao_name, r.channel_name, r.user_total, r.newuser, r.device, r.active,
                         r.active_device, r.game_active, r.recharge_all});
  }
  FriendLines(csv, kFriendColumns, data.data_friend);
  FriendLines(csv, kFriendH5Columns, data.data_friend_h5);
  CqByLines(csv, data.data_cq);
  CqByLines(csv, data.data_by);
  return csv;
}

// The fishing game's landing-page counts of yesterday, in the order the
// mail text names them.
std::string LandingPageText(const Env& env) {
  // These stay empty when a query fails or finds nothing, so the mail still goes out with a gap
  // after the label, which differs from a counted "0".
  std::string shares, clicks, opens, landings;
  auto rows = YesterdayLogs(env, "share", "* AND type:share AND func:ldj | select count(*) as num");
  if (!rows.empty()) shares = LogValue(rows.front(), "num");
  // The answer has one row per action; all are logged, but only two of them reach the mail text.
  for (const auto& row :
       YesterdayLogs(env, "share", "* and func:fish_down | select COUNT(*) as num,action group by action")) {
    logs::Info("fish_down:", LogValue(row, "action"), " ", LogValue(row, "num"));
    // "clikc" is how the landing page spells the button's event.
    if (LogValue(row, "action") == "clikc") clicks = LogValue(row, "num");
    if (LogValue(row, "action") == "share") landings = LogValue(row, "num");
  }
  // Counts distinct users and not events, so one user who opens the game three times adds 1.
  rows = YesterdayLogs(env, "share", "* and custom:qpby | select COUNT(DISTINCT userid) as num");
  if (!rows.empty()) opens = LogValue(rows.front(), "num");
  return "捕鱼落地页分享量：" + shares + "；按钮点击量：" + clicks + ";游戏打开量:" + opens + ";落地页打开量：" +
         landings;
}

}  // namespace

Status DataBulletin(const Env& env, std::string_view day_arg) {
  return Guarded(env, "DataBulletin", kGuardExpiry, WithoutGuard::kEndRun, [&]() -> Ending {
    const std::string day = DayOrYesterday(env, day_arg);
    // For a report on 10 May the console is asked with 9 May and 10 May, so that the bulletin has
    // the day before to compare with.
    auto data = tools::DataBulletin(ShiftDay(day, -1), day);
    if (!data.ok()) return ConsoleFailed("DataBulletin", data.status);
    // The landing-page counts are fetched only once the console has answered. They take no day, so
    // a rerun for an older day carries the same counts as this morning's mail.
    return MailCsv(tools::MailList::kMailTo, "DataBulletin", day + "数据简报", day + "DataBulletin.csv",
                   BulletinCsv(data.value), LandingPageText(env));
  });
}

// Runs under its own job name, so its guard, log lines and mail are told apart from those of
// DataBulletin.
Status DataBulletinGame(const Env& env, std::string_view day_arg) {
  return Guarded(env, "DataBulletinGame", kGuardExpiry, WithoutGuard::kEndRun, [&]() -> Ending {
    const std::string day = DayOrYesterday(env, day_arg);
    auto data = tools::DataBulletinGame(ShiftDay(day, -1), day);
    if (!data.ok()) return ConsoleFailed("DataBulletinGame", data.status);
    std::string csv = comm::CsvHeader(kGameColumns);
    // One line per entry in the order the console gave them; with no entries the mail holds only
    // the header.
    for (const auto& r : data.value.data) {
      comm::AppendCsvLine(csv, {r.game_name, r.active_user, r.count, r.expend_roomcard});
    }
    return MailCsv(tools::MailList::kMailTo, "DataBulletinGame", day + "数据简报分游戏",
                   day + "DataBulletinGame.csv", csv);
  });
}

}  // namespace korvane::crontab
