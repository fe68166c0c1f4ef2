#pragma once
// Client of the statistics console, the data platform's HTTP service that
// answers regional and club figures. Every request is a form POST to the
// setting `console_api` plus the operation's path and carries "sign", the
// MD5 of the setting `console_api_key`; neither setting nor the sign ever
// reaches a log line or an error text. The console is asked only for brand
// velisk: any other brand has no console, and the call fails at once; so
// does every call while `console_api_key` is empty.
// Answers are JSON read with PeerJson (keys of any letter case, a value of
// the wrong type fails the whole answer); each caller decides what its
// "status" means.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "utils/http.h"
#include "utils/peer_json.h"
#include "utils/status.h"

namespace korvane::tools {

// The body the console answers to `fields` plus "sign" on `path`.
Result<std::string> ConsolePost(std::string_view path, utils::HttpFields fields);

// Reads the list `key` of `doc` with `read` per element; a value that is
// not a list fails the answer. An absent key reads as no rows.
void ConsoleRows(utils::PeerJson& doc, std::string_view key, const std::string& record,
                 const std::function<void(utils::PeerJson&)>& read, Status& st);

// "/propcountApi/userRegionData": a month's room cards used and active users
// per region.
struct MonthAvgReportData {
  std::string expend_roomcard;
  std::string active_user;
  std::string region_city;
  std::string region;
  std::string pay_money;
};
struct UserRegionReply {
  int64_t status = 0;
  std::vector<MonthAvgReportData> data;
};
Result<UserRegionReply> UserRegionData(const std::string& date_from, const std::string& date_to,
                                       const std::string& date_num);

// One row of the regional operations report, in the order of its keys.
struct StatisticsFriendUserRegion {
  std::string id;
  std::string region;
  std::string region_city;
  std::string auto_expend;
  std::string active_user;
  int64_t pay_money = 0;
  std::string month_auto_expend;
  std::string month_active_user;
  int64_t last_month_pay_money = 0;
  int64_t month_pay_money = 0;
  int64_t game_pay_money = 0;
  int64_t game_last_month_pay_money = 0;
  int64_t game_month_pay_money = 0;
  std::string date;
};
nlohmann::ordered_json ToJson(const StatisticsFriendUserRegion& row);

// "/propcountApi/dataUserFriendReport": the report rows of one day.
struct OneDayReportReply {
  int64_t status = 0;
  bool has_data = false;  // false: the console sent no list
  std::vector<StatisticsFriendUserRegion> data;
};
Result<OneDayReportReply> DataUserFriendReport(const std::string& province, const std::string& date_to);

// "/propcountApi/friendNew": the club figures of each day of a range.
struct FriendNewRow {
  std::string active;
  std::string active_device;
  std::string count;
  std::string expend_roomcard;
  std::string date;
};
struct FriendNewReply {
  int64_t status = 0;
  std::vector<FriendNewRow> content;
};
Result<FriendNewReply> FriendNew(const std::string& date_from, const std::string& date_to,
                                 const std::string& region);

// "/propcountApi/friendMonthAverage": a month's total of active users.
struct FriendMonthAverageReply {
  int64_t status = 0;
  std::string active;
  std::string new_date;
};
Result<FriendMonthAverageReply> FriendMonthAverage(const std::string& date_from, const std::string& date_to,
                                                   const std::string& region);

// "/propcountApi/h5Login": H5 registrations and actives per day.
struct LoginResult {
  std::string date, reg_num, cq_total, by_total;
};
struct H5LoginReply {
  int64_t status = 0;
  std::vector<LoginResult> data;
};
Result<H5LoginReply> H5LoginData(const std::string& date_from, const std::string& date_to);

// "/propcountApi/dataBulletin": the day's base figures per app package and
// channel, the club play figures (also of the H5 clubs) and the order
// figures of two games.
struct BaseResult {
  std::string date, channel_id, user_total, newuser, device, active, active_device, game_active, recharge,
      recharge_all, bao_name, channel_name;
};
struct FriendResult {
  std::string date, active_user, active_device, count, expend_roomcard, self_count, self_expend, auto_count,
      auto_expend;
};
struct CqBy {
  std::string date, pay_count, pay_bill, total_fee, total_user;
};
struct BulletinData {
  int64_t status = 0;
  std::vector<BaseResult> base_result;
  std::vector<FriendResult> data_friend;
  std::vector<FriendResult> data_friend_h5;
  std::vector<CqBy> data_cq;
  std::vector<CqBy> data_by;
};
Result<BulletinData> DataBulletin(const std::string& date_from, const std::string& date_to);

// "/propcountApi/dataBulletinGame": the day's play figures per game.
struct GameData {
  std::string game_name, active_user, count, expend_roomcard, game_id;
};
struct BulletinDataGame {
  int64_t status = 0;
  std::vector<GameData> data;
};
Result<BulletinDataGame> DataBulletinGame(const std::string& date_from, const std::string& date_to);

}  // namespace korvane::tools
