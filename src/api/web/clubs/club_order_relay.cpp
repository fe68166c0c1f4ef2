/*
 * Relays one order query to an outside service and rebuilds the answer before passing it on.
 * GameUserOrderClub checks the token, the form, the region and the configuration in turn, and each
 * refusal returns before anything is posted. The raw reply never reaches the page: ReadReply reads
 * it field by field into a new record, and OrderRow does the same for each order with kOrderKeys
 * as its table. Refusals before and after the post end in the same envelope with code 1, so only a
 * reply read in full with code 0 gives data.
 */
#include "api/web/clubs/club_order_relay.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/scope.h"
#include "utils/http.h"
#include "utils/peer_json.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// Joined straight onto the configured CsStatApi, so the slash between the two comes from here.
constexpr char kOrdersPath[] = "/api/statistical/game-user-order-club";
constexpr char kRequestFailed[] = "接口请求失败；";

// No field is bound as required, so what the form leaves out is still posted, as 0 or as an empty
// text.
struct ArgGameUserOrderClub {
  int64_t user_id = 0;
  std::string phone;
  std::string region;
  std::string start_time;
  std::string end_time;
  int64_t limit = 0;
  int64_t page = 0;
};

// The keys of an order row, in the order they are written back; `true` for
// an integer, `false` for a text.
constexpr std::array<std::pair<const char*, bool>, 52> kOrderKeys = {{
    {"date", false},           {"vip_prop", false},        {"data", false},          {"before", true},
    {"reg_appid", true},       {"goodstag", false},        {"source", false},        {"starttime", false},
    {"type", false},           {"userid", true},           {"product_id", true},     {"from", false},
    {"id", true},              {"tag", false},             {"pay_stage", false},     {"app_id", true},
    {"third_type", false},     {"transaction_id", false},  {"source_app_id", true},  {"third_user_id", true},
    {"reg_channelid", true},   {"ip", false},              {"task_hlv", false},      {"version", false},
    {"roomtype", false},       {"order_api_version", false}, {"data_value", true},   {"region", false},
    {"vip_level", false},      {"channel_id", true},       {"ext_type", false},      {"order_id", false},
    {"status", true},          {"room_id", true},          {"goodsname", false},     {"platform", false},
    {"devicecode", false},     {"prop", false},            {"after", false},         {"attr", false},
    {"reg_productid", true},   {"game_id", false},         {"version_grade", false}, {"__topic__", false},
    {"endtime", false},        {"is_debug", false},        {"money", true},          {"dataid", true},
    {"response", false},       {"platform_id", true},      {"updatetime", false},    {"in_real_game", false},
}};

// Each row gets the full set of keys whatever the service sent: an order holding only "id": 7
// comes out with id 7, money 0 and an empty date. A type error does not stop the loop; it is kept
// in `order`, whose status the caller must check afterwards.
comm::Json OrderRow(utils::PeerJson& order) {
  comm::Json row = comm::Json::object();
  for (const auto& [key, integer] : kOrderKeys) {
    if (integer) {
      int64_t value = 0;
      order.Int(key, value);
      row[key] = value;
    } else {
      std::string value;
      order.Text(key, value);
      row[key] = value;
    }
  }
  return row;
}

// The service's reply as the record it is read into (unknown keys dropped,
// absent ones zero); a value of the wrong type fails.
struct Reply {
  int64_t code = 0;
  std::string msg;
  comm::Json record;
};
// The field readers return no error of their own, so the status of `doc` is checked once after
// they have all run. One bad value fails the whole reply, not just its row.
Result<Reply> ReadReply(const std::string& body) {
  auto [doc, parsed] = utils::PeerJson::Parse(body);
  if (!parsed.ok()) return Result<Reply>::Fail(parsed.message());
  Reply reply;
  int64_t limit = 0, page = 0, total = 0, money = 0, value = 0;
  nlohmann::json list;
  doc.Int("code", reply.code).Text("msg", reply.msg);
  doc.Object("data", [&](utils::PeerJson& data) {
    data.Int("limit", limit).Int("page", page).Any("list", list).Int("total", total);
  });
  doc.Object("Ext", [&](utils::PeerJson& ext) { ext.Int("money", money).Int("value", value); });
  if (!doc.status().ok()) return Result<Reply>::Fail(doc.status().message());

  comm::Json rows = nullptr;  // an absent list stays null
  // Null and an array are the two accepted forms, and an empty array stays an empty array;
  // anything else is refused with the type it has.
  if (!list.is_null()) {
    if (!list.is_array())
      return Result<Reply>::Fail(std::string("json: cannot unmarshal ") + list.type_name() +
                                 " into field answer.data.list");
    rows = comm::Json::array();
    for (const nlohmann::json& item : list) {
      utils::PeerJson order(item, "answer.data.list");
      // The status is only meaningful once OrderRow has read the keys, so the row is pushed first;
      // on failure it is dropped with the rest of `rows`.
      rows.push_back(OrderRow(order));
      if (!order.status().ok()) return Result<Reply>::Fail(order.status().message());
    }
  }
  // The service's own code and msg are part of the record too, so they appear again inside the
  // data of a successful answer.
  reply.record = {{"code", reply.code},
                  {"msg", reply.msg},
                  {"data", {{"limit", limit}, {"page", page}, {"list", rows}, {"total", total}}},
                  {"Ext", {{"money", money}, {"value", value}}}};
  return {std::move(reply), {}};
}

// For failures on this side of the exchange: missing configuration, a failed post or an unreadable
// reply. A refusal by the service itself does not come through here.
void RequestFailed(router::Context& c, const std::string& why) {
  logs::Error("game-user-order-club:", why);
  comm::MsgData(c, 1, kRequestFailed + why);
}

}  // namespace

void GameUserOrderClub(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  ArgGameUserOrderClub req;
  comm::Binder b(c);
  b.Int("user_id", req.user_id)
      .Text("phone", req.phone)
      .Text("region", req.region)
      .Text("start_time", req.start_time)
      .Text("end_time", req.end_time)
      .Int("limit", req.limit)
      .Int("page", req.page);
  if (auto err = b.Error()) return comm::BindFailed(c, *err);
  // The region judged here is the same value that is posted below, so the service is asked about
  // exactly what the token was checked for.
  if (!tools::InScope(*claims, req.region)) return comm::MsgData(c, 1, "没有权限");

  auto conf = configs::Conf();
  if (conf->Brand != "velisk" || conf->CsStatApi.empty()) return RequestFailed(c, "没有接口地址");
  // The sign is the shared text's digest; the digest of an empty text would
  // be anyone's to make.
  if (conf->CsStatApiKey.empty()) return RequestFailed(c, "没有接口密钥");

  // The sign is a fixed credential: neither it nor the body carrying it is logged.
  const comm::Json body = {{"sign", utils::Md5Sum(conf->CsStatApiKey)},
                           {"admin_id", claims->UserID},
                           {"user_id", req.user_id},
                           {"phone", req.phone},
                           {"region", req.region},
                           {"start_time", req.start_time},
                           {"end_time", req.end_time},
                           {"limit", req.limit},
                           {"page", req.page}};
  auto [answer, st] = utils::Post(conf->CsStatApi + kOrdersPath, comm::Render(body), {{"Content-Type", "raw"}});
  if (!st.ok()) return RequestFailed(c, st.message());
  auto [reply, read] = ReadReply(answer);
  if (!read.ok()) return RequestFailed(c, read.message());
  // Whatever the service's nonzero code, the page gets 1 with the service's msg: code 5 with "x"
  // is answered as 1 with "x".
  if (reply.code != 0) return comm::MsgData(c, 1, "", reply.msg);
  comm::MsgData(c, 0, reply.record, "ok");
}

}  // namespace korvane::api::web
