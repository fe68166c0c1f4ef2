#pragma once
// The club admin service: its request signature and its one way of calling.
// Every request is a signed form POST to the setting `club_api` with the
// operation name appended ("createClub", "propx", "userInfo", ...). Used by
// the back office and the shop alike.
//
//   auto [reply, st] = comm::ClubRequest("setRegion", {{"clubid", id}, {"region", region}});
//   if (!st.ok()) return comm::MsgData(c, 1, "接口请求失败；" + st.message());
//   if (!reply.Done()) return comm::MsgData(c, 1, reply.Msg);
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "router/context.h"
#include "utils/http.h"
#include "utils/status.h"

namespace korvane::comm {

using ClubParams = std::map<std::string, std::string>;

// Names left out of the text to sign: exactly "sign".
extern const std::map<std::string, std::string> exclude;

// The entries whose keys are not in `exclude`, as key=value in ascending
// byte order of the keys, joined by "&". Values are taken as they are.
Result<std::string> JoinStr(const ClubParams& r);

// MD5 (32 upper-case hex digits) of the escaped, joined `r` followed by
// "&token=" and `md5key`. `r` must not hold "token".
Result<std::string> Md5(const ClubParams& r, const std::string& md5key);

// The signature of `r`, whose "token" entry holds the signing key and
// counts only as that key: (true, 32 lower-case hex digits), or
// (false, "加签失败").
std::pair<bool, std::string> GetSign(const ClubParams& r);

// What the service answered. `Data` is kept as it came, for the callers
// that read it (userInfo: DecodeUserData; sendMsg: data.code). `Status` is
// the raw code for the operations that tell several refusals apart (propx
// answers 99, 101 and 401); it is meaningful only when `HasStatus`.
//
// A failed request also carries a ClubReply, whose `Failure` tells the
// callers that answer each case apart what went wrong (the SMS step, the
// identity card step, the sales, which must not take an unknown outcome for
// a refusal).
enum class ClubFailure {
  kNone,
  kSign,       // nothing was sent
  kTransport,  // no answer, a time-out or a status other than 200
  kDecode,     // a 200 answer that is not a JSON object of the expected types
};

struct ClubReply {
  ClubFailure Failure = ClubFailure::kNone;
  bool HasStatus = false;
  int64_t Status = 0;
  std::string Msg;
  nlohmann::json Data;
  bool IsExist = false;
  std::string Body;  // the reply as it came, for the callers that log it

  // The service says it did what was asked: a "status" of 0 was sent.
  bool Done() const { return HasStatus && Status == 0; }
};

// Signs `fields` with `club_api_key`, posts them and decodes the reply.
// Fails with "加签失败" (nothing sent; so while the key is empty), with the
// transport's text or the status line, or with the decoder's text when the
// reply is not a JSON object of the expected types; a failure is never read
// as done. `posted`, when given, receives the fields as sent (with "sign",
// never the key) once they are signed, for the callers that log them.
// Every call is bounded by `club_api_timeout` seconds in all (10 unless set).
Result<ClubReply> ClubRequest(const std::string& operation, ClubParams fields, ClubParams* posted = nullptr);

// userInfo's "data".
struct UserData {
  int64_t City = 0;
  uint64_t Appid = 0;
  uint64_t Chanelid = 0;
  std::string Devicecode;
  std::string Nickname;
  std::string Avatar;
};
Result<UserData> DecodeUserData(const nlohmann::json& data);

// The player look-up that precedes a sale, shared by the back office and the
// shop once each has checked its caller: binds `game_user_id`, asks userInfo
// and answers the six fields of UserData, or err 1 "参数错误", "接口请求失败；"
// with the failure's text, or the service's `msg`.
void AnswerGameUser(router::Context& c);

// The count of a sale to a player: a whole number from 1 to 2^31 - 1 written
// in decimal digits only. The service books it as a signed 32-bit count, so
// a larger one would wrap and a sign would turn the credit into a deduction.
std::optional<int64_t> SaleNumber(std::string_view text);

// The fields of a sale to a player as the sale pages send them.
struct SaleRequest {
  std::string game_user_id;
  std::string number;
  int64_t count = 0;  // `number` read by SaleNumber
  // The player's data as the look-up gave it.
  std::string appid;
  std::string chanelid;
  std::string city;
  std::string devicecode;
};
// Binds a sale; a missing field or a bad number is logged and answered err 1
// "参数错误", and gives nothing.
std::optional<SaleRequest> BindSale(router::Context& c);

}  // namespace korvane::comm
