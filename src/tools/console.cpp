/*
 * Posts form requests to the statistics console and turns its JSON answers into typed replies.
 * Each operation passes the body from ConsolePost and a reading callback to Decoded, which parses
 * the body, runs the callback and returns either the filled reply or an empty reply with a failed
 * status. Lists inside an answer go through ConsoleRows, which hands the callback one element at a
 * time. Errors arrive by two routes, the status of the document itself and the Status given to the
 * callback, and Decoded looks at both before it lets a reply out.
 */
#include "tools/console.h"

#include <utility>

#include "configs/configs.h"
#include "tools/lists.h"

namespace korvane::tools {
namespace {

using utils::PeerJson;

// Shared last half of the operations. The callback fills the reply from the parsed document and
// reports trouble inside list elements through its Status argument, because each element is read
// through a PeerJson of its own whose errors do not show in doc.status(). The console's "status"
// number is only copied into the reply, so an ok Result says that the answer was readable, not
// that the console reported success.
template <class Reply>
Result<Reply> Decoded(Result<std::string> body, const std::function<void(PeerJson&, Reply&, Status&)>& read) {
  // A failed request keeps its own status, without the prefix for unreadable answers, so callers
  // can tell a missing setting or a failed post from a malformed body.
  if (!body.ok()) return {Reply{}, body.status};
  auto [doc, st] = PeerJson::Parse(body.value);
  if (!st.ok()) return {Reply{}, Status::Fail("统计后台应答无法解析:" + st.message())};
  Reply reply;
  Status rows;
  doc.Int("status", reply.status);
  read(doc, reply, rows);
  // Checked after the callback, since that is when the typed reads on doc have taken place. A
  // failure here or in rows drops the half-filled reply and returns a fresh one.
  if (!doc.status().ok()) return {Reply{}, Status::Fail("统计后台应答无法解析:" + doc.status().message())};
  if (!rows.ok()) return {Reply{}, Status::Fail("统计后台应答无法解析:" + rows.message())};
  return {std::move(reply), {}};
}

}  // namespace

// The fields are taken by value, so adding the sign does not touch the caller's set. Both setting
// checks come before the post, so a call that fails them sends nothing.
Result<std::string> ConsolePost(std::string_view path, utils::HttpFields fields) {
  auto conf = configs::Conf();
  // Another brand and an empty address end in the same error text, so the message alone does not
  // say which of the two applied.
  if (conf->Brand != "velisk" || conf->ConsoleApi.empty()) {
    return {"", Status::Fail("统计后台地址未设置")};
  }
  // The sign is the shared text's digest: without the text the console could
  // only be sent the digest of nothing, which anyone can make.
  if (conf->ConsoleApiKey.empty()) return {"", Status::Fail("统计后台签名未设置")};
  fields["sign"] = GetMD5ByStr(conf->ConsoleApiKey);
  // Address and path are joined as they stand. The paths used here all begin with a slash, so a
  // ConsoleApi ending in one would give a double slash.
  return utils::PostMap(conf->ConsoleApi + std::string(path), fields,
                        {{"Content-Type", "application/x-www-form-urlencoded"}});
}

// Writes st only on failure and never resets it, so the caller must pass in a Status that is still
// ok. The callback gets the elements in list order.
void ConsoleRows(PeerJson& doc, std::string_view key, const std::string& record,
                 const std::function<void(PeerJson&)>& read, Status& st) {
  nlohmann::json list;
  doc.Any(key, list);
  // The list starts out as null and stays so when there is nothing to read; this returns with st
  // untouched, so the caller sees success with zero rows.
  if (list.is_null()) return;
  if (!list.is_array()) {
    st = Status::Fail(std::string(key) + " 不是列表");
    return;
  }
  for (const nlohmann::json& item : list) {
    PeerJson row(item, record);
    read(row);
    // The callback has already run, and in this code already appended its row, when the error is
    // noticed. That is harmless only because Decoded throws the whole reply away once st has
    // failed. Reading stops at the first bad element: with three elements and a bad second one,
    // the callback runs twice.
    if (!row.status().ok()) {
      st = row.status();
      return;
    }
  }
}

Result<UserRegionReply> UserRegionData(const std::string& date_from, const std::string& date_to,
                                       const std::string& date_num) {
  return Decoded<UserRegionReply>(
      ConsolePost("/propcountApi/userRegionData",
                  {{"date_from", date_from}, {"date_to", date_to}, {"date_num", date_num}}),
      [](PeerJson& doc, UserRegionReply& reply, Status& st) {
        ConsoleRows(doc, "data", "monthAvgReportData", [&](PeerJson& r) {
          MonthAvgReportData d;
          // In this record pay_money is read as text, while StatisticsFriendUserRegion reads its
          // pay_money with Int. As a value of the wrong type fails the answer, the reader calls
          // cannot be exchanged between the two.
          r.Text("expend_roomcard", d.expend_roomcard)
              .Text("active_user", d.active_user)
              .Text("region_city", d.region_city)
              .Text("region", d.region)
              .Text("pay_money", d.pay_money);
          reply.data.push_back(std::move(d));
        }, st);
      });
}

// An ordered_json keeps its keys in insertion order, so the order of these pairs is the order of
// the output; moving a line changes the report. The pay figures stay numbers and the remaining
// values are strings.
nlohmann::ordered_json ToJson(const StatisticsFriendUserRegion& r) {
  return {{"id", r.id},
          {"region", r.region},
          {"region_city", r.region_city},
          {"auto_expend", r.auto_expend},
          {"active_user", r.active_user},
          {"pay_money", r.pay_money},
          {"month_auto_expend", r.month_auto_expend},
          {"month_active_user", r.month_active_user},
          {"last_month_pay_money", r.last_month_pay_money},
          {"month_pay_money", r.month_pay_money},
          {"game_pay_money", r.game_pay_money},
          {"game_last_month_pay_money", r.game_last_month_pay_money},
          {"game_month_pay_money", r.game_month_pay_money},
          {"date", r.date}};
}

Result<OneDayReportReply> DataUserFriendReport(const std::string& province, const std::string& date_to) {
  return Decoded<OneDayReportReply>(
      ConsolePost("/propcountApi/dataUserFriendReport", {{"province", province}, {"date_to", date_to}}),
      [](PeerJson& doc, OneDayReportReply& reply, Status& st) {
        // ConsoleRows returns success with no rows for an absent list as well as for an empty one,
        // so the difference has to be recorded here, apart from the rows.
        reply.has_data = doc.Has("data");
        ConsoleRows(doc, "data", "StatisticsFriendUserRegion", [&](PeerJson& r) {
          StatisticsFriendUserRegion d;
          r.Text("id", d.id)
              .Text("region", d.region)
              .Text("region_city", d.region_city)
              .Text("auto_expend", d.auto_expend)
              .Text("active_user", d.active_user)
              .Int("pay_money", d.pay_money)
              .Text("month_auto_expend", d.month_auto_expend)
              .Text("month_active_user", d.month_active_user)
              .Int("last_month_pay_money", d.last_month_pay_money)
              .Int("month_pay_money", d.month_pay_money)
              .Int("game_pay_money", d.game_pay_money)
              .Int("game_last_month_pay_money", d.game_last_month_pay_money)
              .Int("game_month_pay_money", d.game_month_pay_money)
              .Text("date", d.date);
          reply.data.push_back(std::move(d));
        }, st);
      });
}

Result<FriendNewReply> FriendNew(const std::string& date_from, const std::string& date_to,
                                 const std::string& region) {
  return Decoded<FriendNewReply>(
      ConsolePost("/propcountApi/friendNew", {{"date_from", date_from}, {"date_to", date_to}, {"region", region}}),
      [](PeerJson& doc, FriendNewReply& reply, Status& st) {
        // The rows of this answer sit under "content", not "data". A wrong key here would not
        // raise an error, it would just read as no rows.
        ConsoleRows(doc, "content", "friendNew", [&](PeerJson& r) {
          FriendNewRow d;
          r.Text("active", d.active)
              .Text("active_device", d.active_device)
              .Text("count", d.count)
              .Text("expend_roomcard", d.expend_roomcard)
              .Text("date", d.date);
          reply.content.push_back(std::move(d));
        }, st);
      });
}

Result<FriendMonthAverageReply> FriendMonthAverage(const std::string& date_from, const std::string& date_to,
                                                   const std::string& region) {
  return Decoded<FriendMonthAverageReply>(
      ConsolePost("/propcountApi/friendMonthAverage",
                  {{"date_from", date_from}, {"date_to", date_to}, {"region", region}}),
      [](PeerJson& doc, FriendMonthAverageReply& reply, Status&) {
        // The figures stand at the top level of the answer, so there are no rows to read and the
        // Status argument stays unused; a value of the wrong type reaches Decoded through
        // doc.status().
        doc.Text("active", reply.active).Text("new_date", reply.new_date);
      });
}

Result<H5LoginReply> H5LoginData(const std::string& date_from, const std::string& date_to) {
  return Decoded<H5LoginReply>(
      ConsolePost("/propcountApi/h5Login", {{"date_from", date_from}, {"date_to", date_to}}),
      [](PeerJson& doc, H5LoginReply& reply, Status& st) {
        ConsoleRows(doc, "data", "LoginResult", [&](PeerJson& r) {
          LoginResult d;
          r.Text("date", d.date).Text("reg_num", d.reg_num).Text("cq_total", d.cq_total).Text("by_total", d.by_total);
          reply.data.push_back(std::move(d));
        }, st);
      });
}

namespace {

// Serves both "data_friend" and "data_friend_h5", whose elements have the same keys. Rows are
// appended to out, which is not cleared first.
void ReadFriendRows(PeerJson& doc, std::string_view key, std::vector<FriendResult>& out, Status& st) {
  ConsoleRows(doc, key, "FriendResult", [&](PeerJson& r) {
    FriendResult d;
    r.Text("date", d.date)
        .Text("active_user", d.active_user)
        .Text("active_device", d.active_device)
        .Text("count", d.count)
        .Text("expend_roomcard", d.expend_roomcard)
        .Text("self_count", d.self_count)
        .Text("self_expend", d.self_expend)
        .Text("auto_count", d.auto_count)
        .Text("auto_expend", d.auto_expend);
    out.push_back(std::move(d));
  }, st);
}

// Serves "data_cq" and "data_by" in the same way, so a key added here is read for both lists.
void ReadCqByRows(PeerJson& doc, std::string_view key, std::vector<CqBy>& out, Status& st) {
  ConsoleRows(doc, key, "CqBy", [&](PeerJson& r) {
    CqBy d;
    r.Text("date", d.date)
        .Text("pay_count", d.pay_count)
        .Text("pay_bill", d.pay_bill)
        .Text("total_fee", d.total_fee)
        .Text("total_user", d.total_user);
    out.push_back(std::move(d));
  }, st);
}

}  // namespace

// Gathers five lists from one answer. They succeed or fail together: one bad row in the last list
// also costs the caller the four lists read before it.
Result<BulletinData> DataBulletin(const std::string& date_from, const std::string& date_to) {
  return Decoded<BulletinData>(
      ConsolePost("/propcountApi/dataBulletin", {{"date_from", date_from}, {"date_to", date_to}}),
      [](PeerJson& doc, BulletinData& reply, Status& st) {
        ConsoleRows(doc, "base_result", "BaseResult", [&](PeerJson& r) {
          BaseResult d;
          r.Text("date", d.date)
              .Text("channel_id", d.channel_id)
              .Text("user_total", d.user_total)
              .Text("newuser", d.newuser)
              .Text("device", d.device)
              .Text("active", d.active)
              .Text("active_device", d.active_device)
              .Text("game_active", d.game_active)
              .Text("recharge", d.recharge)
              .Text("recharge_all", d.recharge_all)
              .Text("bao_name", d.bao_name)
              .Text("channel_name", d.channel_name);
          reply.base_result.push_back(std::move(d));
        }, st);
        // Each later list is read only while st is ok, so the first failure is the one reported.
        // Without the guards, a bad "data_by" would overwrite the error already stored for a bad
        // "data_friend".
        if (st.ok()) ReadFriendRows(doc, "data_friend", reply.data_friend, st);
        if (st.ok()) ReadFriendRows(doc, "data_friend_h5", reply.data_friend_h5, st);
        if (st.ok()) ReadCqByRows(doc, "data_cq", reply.data_cq, st);
        if (st.ok()) ReadCqByRows(doc, "data_by", reply.data_by, st);
      });
}

Result<BulletinDataGame> DataBulletinGame(const std::string& date_from, const std::string& date_to) {
  return Decoded<BulletinDataGame>(
      ConsolePost("/propcountApi/dataBulletinGame", {{"date_from", date_from}, {"date_to", date_to}}),
      [](PeerJson& doc, BulletinDataGame& reply, Status& st) {
        ConsoleRows(doc, "data", "GameData", [&](PeerJson& r) {
          GameData d;
          r.Text("game_name", d.game_name)
              .Text("active_user", d.active_user)
              .Text("count", d.count)
              .Text("expend_roomcard", d.expend_roomcard)
              .Text("game_id", d.game_id);
          reply.data.push_back(std::move(d));
        }, st);
      });
}

}  // namespace korvane::tools
