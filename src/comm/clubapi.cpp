/*
 * Signs form posts to the club service, sends them and decodes the replies, and holds the player
 * look-up and sale checks built on that. ClubRequest adds the key as "token", and GetSign takes it
 * out again and feeds the remaining fields through Md5 and JoinStr. Only the signature then
 * travels with the fields. A reply that cannot be read is a failure, while a readable refusal is a
 * success whose Done() is false, so callers have to test both.
 */
#include "comm/clubapi.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "logs/logs.h"
#include "utils/http.h"
#include "utils/peer_json.h"
#include "utils/utils.h"

namespace korvane::comm {

const std::map<std::string, std::string> exclude = {{"sign", "sign"}};

// {"b":"2","a":"1","sign":"x"} gives "a=1&b=2". The `first` flag is cleared only by an entry that
// is written, so a skipped one leaves no stray "&".
Result<std::string> JoinStr(const ClubParams& r) {
  std::string joined;
  bool first = true;
  // std::map keeps its keys in byte order already.
  for (const auto& [key, value] : r) {
    if (exclude.contains(key)) continue;
    if (!first) joined += '&';
    first = false;
    joined += key + "=" + value;
  }
  return {std::move(joined), {}};
}

Result<std::string> Md5(const ClubParams& r, const std::string& md5key) {
  ClubParams escaped;
  // Values are escaped before joining, so an "&" or "=" inside one cannot read as another field.
  // Keys are joined as they are.
  for (const auto& [key, value] : r) escaped[key] = utils::QueryEscape(value);
  auto [joined, st] = JoinStr(escaped);
  if (!st.ok()) return Result<std::string>::Fail(st.message());
  std::string digest = utils::Md5Sum(joined + "&token=" + md5key);
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return {std::move(digest), {}};
}

// Works on a copy and removes the key from it, since Md5 appends the key itself and a "token" left
// among the fields would be signed twice. With no "token" entry the key is empty.
std::pair<bool, std::string> GetSign(const ClubParams& r) {
  ClubParams fields = r;
  std::string key;
  if (auto it = fields.find("token"); it != fields.end()) {
    key = it->second;
    fields.erase(it);
  }
  auto [digest, st] = Md5(fields, key);
  if (!st.ok()) return {false, "加签失败"};
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  logs::Info("GetSign:", digest);
  return {true, digest};
}

namespace {

// Every call of the service is bounded by `club_api_timeout` (seconds; the
// default when the setting holds no usable value), connecting included.
constexpr int64_t kDefaultClubSeconds = 10;

utils::HttpTimeouts ClubTimeouts(const configs::Config& conf) {
  utils::HttpTimeouts bound = utils::DefaultHttpTimeouts();
  bound.total = std::chrono::seconds(conf.ClubApiTimeout > 0 ? conf.ClubApiTimeout : kDefaultClubSeconds);
  // The connect bound may not outlast the whole call: with a total of 3 seconds, a longer default
  // is cut to 3.
  bound.connect = std::min(bound.connect, bound.total);
  return bound;
}

// Keeps the kind of failure, and the body if there was one, beside the error text, so callers can
// branch on Failure without comparing messages.
Result<ClubReply> Failed(ClubFailure failure, std::string message, std::string body = "") {
  ClubReply reply;
  reply.Failure = failure;
  reply.Body = std::move(body);
  return Result<ClubReply>::Fail(std::move(message), std::move(reply));
}

}  // namespace

Result<ClubReply> ClubRequest(const std::string& operation, ClubParams fields, ClubParams* posted) {
  auto conf = configs::Conf();
  // A request signed under an empty key would be anyone's to make.
  if (conf->ClubApiKey.empty()) {
    logs::Error("club " + operation + ": club_api_key is not set, nothing sent");
    return Failed(ClubFailure::kSign, "加签失败");
  }
  // `fields` is this call's own copy, so the caller's map never gets the key. Any "token" or
  // "sign" the caller passed is overwritten.
  fields["token"] = conf->ClubApiKey;
  auto [ok, sign] = GetSign(fields);
  if (!ok) return Failed(ClubFailure::kSign, sign);
  fields["sign"] = sign;
  // Has to come after signing and before both the copy to `posted` and the post, or the key would
  // reach the caller's log and the wire.
  fields.erase("token");
  if (posted) *posted = fields;

  const utils::HttpTimeouts bound = ClubTimeouts(*conf);
  auto [body, st] = utils::PostMap(conf->ClubApi + operation, fields,
                                   {{"content-type", "application/x-www-form-urlencoded"}}, false, &bound);
  if (!st.ok()) {
    logs::Error("club " + operation + " err:", st);
    return Failed(ClubFailure::kTransport, st.message());
  }
  auto [doc, parse] = utils::PeerJson::Parse(body);
  ClubReply reply;
  reply.Body = body;
  if (parse.ok()) {
    // Status starts at 0, which is also the code for success. Recording whether the field was sent
    // keeps a reply of {} from counting as done.
    reply.HasStatus = doc.Has("status");
    doc.Int("status", reply.Status)
        .Text("msg", reply.Msg)
        .Any("data", reply.Data)
        .Bool("is_exist", reply.IsExist);
    // The reads above are chained without a test between them, so the status is taken once more
    // here to catch a field of the wrong type.
    parse = doc.status();
  }
  if (!parse.ok()) {
    logs::Error("club " + operation + " reply err:", parse);
    // The raw body goes along, because the service did answer and may have carried out the
    // request.
    return Failed(ClubFailure::kDecode, parse.message(), body);
  }
  return {std::move(reply), {}};
}

// A failed read discards the whole record, so callers never see a half-filled user.
Result<UserData> DecodeUserData(const nlohmann::json& data) {
  UserData user;
  utils::PeerJson doc(data, "data");
  doc.Int("city", user.City)
      .Uint("appid", user.Appid)
      .Uint("chanelid", user.Chanelid)
      .Text("devicecode", user.Devicecode)
      .Text("nickname", user.Nickname)
      .Text("avatar", user.Avatar);
  if (!doc.status().ok()) return Result<UserData>::Fail(doc.status().message());
  return {std::move(user), {}};
}

// Each step answers and returns on its own failure, so exactly one answer is written. `data` is
// decoded only once the service reports success; before that its message is passed on.
void AnswerGameUser(router::Context& c) {
  std::string game_user_id;
  Binder b(c);
  b.Text("game_user_id", game_user_id, "required");
  if (auto err = b.Error()) {
    logs::Error(*err);
    return MsgData(c, 1, "参数错误");
  }

  auto [reply, st] = ClubRequest("userInfo", {{"userid", game_user_id}});
  if (!st.ok()) return MsgData(c, 1, "接口请求失败；" + st.message());
  if (!reply.Done()) return MsgData(c, 1, reply.Msg);
  auto [user, decoded] = DecodeUserData(reply.Data);
  if (!decoded.ok()) {
    logs::Error("userInfo data:", decoded);
    return MsgData(c, 1, "接口请求失败；" + decoded.message());
  }
  Json data = Json::object();
  data["city"] = user.City;
  data["appid"] = user.Appid;
  data["chanelid"] = user.Chanelid;
  data["devicecode"] = user.Devicecode;
  data["nickname"] = user.Nickname;
  data["avatar"] = user.Avatar;
  MsgData(c, 0, data, "ok");
}

std::optional<int64_t> SaleNumber(std::string_view text) {
  // Ten characters are enough for 2147483647, and ten digits reach at most 9999999999, so the sum
  // below cannot overflow 64 bits. Leading zeros count towards the ten: "0000000012" gives 12, one
  // more zero is refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t number = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    number = number * 10 + (ch - '0');
  }
  // The length alone still lets through 0 and values such as 2147483648, which this range refuses.
  if (number < 1 || number > INT32_MAX) return std::nullopt;
  return number;
}

// When it gives nothing the answer has already been written, so the caller must return without
// writing another. The four fields bound without rules may be missing and then stay empty.
std::optional<SaleRequest> BindSale(router::Context& c) {
  SaleRequest req;
  Binder b(c);
  b.Text("game_user_id", req.game_user_id, "required")
      .Text("number", req.number, "required")
      .Text("appid", req.appid)
      .Text("chanelid", req.chanelid)
      .Text("city", req.city)
      .Text("devicecode", req.devicecode);
  if (auto err = b.Error()) {
    logs::Error(*err);
    MsgData(c, 1, "参数错误");
    return std::nullopt;
  }
  // The number is bound as text so that SaleNumber sees it as written. An integer binding would
  // accept "+5" and read an empty form value as 0.
  const std::optional<int64_t> count = SaleNumber(req.number);
  if (!count) {
    logs::Error("number:", req.number);
    MsgData(c, 1, "参数错误");
    return std::nullopt;
  }
  req.count = *count;
  return req;
}

}  // namespace korvane::comm
