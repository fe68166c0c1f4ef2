/*
 * Lets an agent save its profile once it has proved that it holds the phone. PhoneSms has a code
 * sent and keeps it as part of a Redis key; SetUserInfo builds the same key from what the agent
 * enters, deletes it to claim it and only then updates the user row. Redis is the sole link
 * between the two requests, and a second key counts wrong codes. Both take the agent id from the
 * token, not from the form.
 */
#include "api/buy/registration.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "api/buy/clock.h"
#include "api/captcha.h"
#include "comm/bind.h"
#include "comm/clubapi.h"
#include "comm/envelope.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "utils/utils.h"

namespace korvane::api::buy {
namespace {

// A sent code, its counter of wrong tries and a code put back after a failed update all live this
// long; PhoneSms tells the agent the same ten minutes.
constexpr std::chrono::seconds kCodeLife{600};
// Wrong codes one agent may enter for one phone within the code's lifetime;
// the next one voids the code, so that it cannot be guessed.
constexpr int kWrongCodes = 5;
constexpr const char* kNoCode = "请求失败请重新尝试！code=>1";
// No log line shows the agent's phone.
constexpr std::string_view kMasked = utils::kMaskedPersonal;

// The code is in the key, so checking it is one lookup, and codes sent one after another to a
// phone stay valid side by side.
std::string CodeKey(int64_t user_id, const std::string& phone, const std::string& code) {
  return std::to_string(user_id) + "-" + phone + "-" + code;
}

// No code in this key: wrong tries add up over all codes sent to the phone, and asking for a new
// one does not reset them.
std::string WrongCodesKey(int64_t user_id, const std::string& phone) {
  return "sms-fail-" + std::to_string(user_id) + "-" + phone;
}

// One more wrong code: the count so far, the counter living for the code's
// lifetime from the first wrong one.
int64_t CountWrongCode(db::Redis& redis, int64_t user_id, const std::string& key) {
  // One script, so that a connection lost between the two calls cannot leave a counter without
  // expiry, which would lock the agent out for that phone for good.
  static constexpr char kIncr[] =
      "local n = redis.call('INCR', KEYS[1]) "
      "if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end "
      "return n";
  auto [n, st] = redis.Eval(kIncr, {key}, {std::to_string(kCodeLife.count())});
  if (!st.ok()) logs::Error("wrong code count of agent ", user_id, ": ", st);
  return n ? db::Atoi(*n) : 0;
}

bool SixDigits(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

void PhoneSms(router::Context& c) {
  std::string code, phone;
  comm::Binder(c).Text("code", code).Text("phone", phone);
  if (code.size() != 4) return comm::MsgData(c, 1, "验证码错误");
  auto [claims, verified] = jwtauth::VerifyActionUser(c.Header("token"));
  if (!verified.ok()) {
    logs::Error("phonesms token: ", verified);
    return comm::MsgData(c, 2, "token err.");
  }
  // The check uses up the stored answer, right or wrong, so each message needs a new image; the
  // length test above spends none.
  if (!api::CaptchaVerifyHandle(code, std::to_string(claims.UserID))) return comm::MsgData(c, 1, "验证码错误.");

  comm::ClubParams sent;
  auto [reply, st] = comm::ClubRequest("sendMsg", {{"phone", phone}}, &sent);
  if (!st.ok()) {
    switch (reply.Failure) {
      case comm::ClubFailure::kSign:
        return comm::MsgData(c, 1, st.message());
      case comm::ClubFailure::kDecode:
        logs::Error("SendSMS2:", st.message(), " phone ", kMasked, " sign ", sent["sign"]);
        return comm::MsgData(c, 1, "发送失败请稍后重试.");
      default:
        logs::Error("SendSMS:", st.message());
        return comm::MsgData(c, 1, "发送失败请稍后重试!");
    }
  }
  logs::Info("SendSMS status ", reply.Status, " msg ", reply.Msg);
  std::string sms_code;
  if (reply.Data.is_object() && reply.Data.contains("code") && reply.Data["code"].is_string())
    sms_code = reply.Data["code"].get<std::string>();

  // The message is already out, but without the key its code could not be redeemed, so a failed
  // write is told as a failed sending.
  if (Status stored = configs::Rds()->Set(CodeKey(claims.UserID, phone, sms_code), "1", kCodeLife); !stored.ok()) {
    logs::Error("sms code of agent ", claims.UserID, " phone ", kMasked, ": ", stored);
    return comm::MsgData(c, 1, "发送失败请稍后重试;code=>1");
  }
  comm::MsgData(c, 0, "发送成功，十分钟内有效；");
}

void SetUserInfo(router::Context& c) {
  if (configs::Conf()->Brand == "velisk") {
    return comm::MsgData(c, 1,
                         tools::FormatDay(Today()) < "2021-01-01" ? "微信服务器故障，获取用户信息失败" : "已停止注册分销商。");
  }
  auto [claims, verified] = jwtauth::VerifyActionUser(c.Header("token"));
  if (!verified.ok()) {
    logs::Error("setuserinfo token: ", verified);
    return comm::MsgData(c, 1, "token err2" + verified.message());
  }

  std::string region2, wechat_id, phone, sms_code;
  comm::Binder b(c);
  b.Text("region2", region2, "required")
      .Text("wechat_id", wechat_id, "required")
      .Text("phone", phone, "required")
      .Text("phoneSmsCaptcha", sms_code, "required");
  if (auto err = b.Error()) return comm::MsgData(c, 1, "参数错误 err:" + *err);
  // The column is an integer: anything but an area code would be stored
  // as 0 or clamped.
  if (!SixDigits(region2)) return comm::MsgData(c, 1, "参数错误 err:region2");
  if (!utils::HasPhoneNumber(phone)) return comm::MsgData(c, 1, "手机号格式错误!");

  auto redis = configs::Rds();
  const std::string wrong_key = WrongCodesKey(claims.UserID, phone);
  auto [wrong, counted] = redis->Get(wrong_key);
  if (!counted.ok()) logs::Error("wrong code count of agent ", claims.UserID, ": ", counted);
  // The fifth wrong code brings the count to 5, so the sixth try stops here before the lookup,
  // even with the right code, until the counter expires.
  if (wrong && db::Atoi(*wrong) >= kWrongCodes) {
    logs::Error("sms code voided after wrong codes: agent ", claims.UserID, " phone ", kMasked);
    return comm::MsgData(c, 1, kNoCode);
  }

  const std::string key = CodeKey(claims.UserID, phone, sms_code);
  auto [value, read] = redis->Get(key);
  if (!read.ok() || !value) {
    logs::Error("sms code of agent ", claims.UserID, " phone ", kMasked, ": ",
                read.ok() ? "no such code" : read.message());
    // Only a code known to be absent counts as wrong; a failed read is not held against the agent.
    if (read.ok()) CountWrongCode(*redis, claims.UserID, wrong_key);
    return comm::MsgData(c, 1, kNoCode);
  }
  if (*value != "1") {
    logs::Error("sms code of agent ", claims.UserID, " phone ", kMasked, " holds another value");
    return comm::MsgData(c, 1, "请求失败请重新尝试！code=>2");
  }
  // A code completes the details once: whoever deletes it uses it.
  auto [deleted, claimed] = redis->Del(key);
  // Two requests may both have read "1"; Redis reports 1 deleted key to one and 0 to the other,
  // which stops here.
  if (!claimed.ok() || deleted != 1) {
    logs::Error("sms code of agent ", claims.UserID, " phone ", kMasked, " already used ", claimed);
    return comm::MsgData(c, 1, kNoCode);
  }

  // Only an agent still being registered moves on to status 3.
  static constexpr char kUpdate[] =
      "UPDATE user SET phone = ?, wechat_id = ?, region2 = ?, "
      "new_status = IF(new_status IN (-2, -1), 3, new_status) WHERE id = ?";
  auto [n, updated] = db::Obj()->Update(kUpdate, {phone, wechat_id, region2, claims.UserID});
  if (!updated.ok()) {
    // The store's text may quote the phone that another agent holds.
    logs::Error("setuserinfo agent ", claims.UserID, ": ", utils::MaskValues(updated.message(), {phone}));
    // Not used after all: the agent may try again with the same code.
    if (Status back = redis->Set(key, "1", kCodeLife); !back.ok()) logs::Error("sms code back: ", back);
    return comm::MsgData(c, 1, "请求失败请重新尝试！");
  }
  comm::MsgData(c, 0, "设置成功");
}

}  // namespace korvane::api::buy
