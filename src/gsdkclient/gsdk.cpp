// The methods of a handle: the remote arguments of each operation and the
// rules that turn its reply into the caller's result.
#include "gsdkclient/gsdk.h"

#include <type_traits>

#include "gsdkclient/hprose/convert.h"
#include "logs/logs.h"
#include "utils/http.h"

namespace korvane::gsdkclient {

using hprose::From;
using hprose::List;
using Op = const RemoteStub GsdkAPIs::*;

namespace {

// Tells FromResults whether the caller's type stands for two remote results; a map, vector or
// single value counts as one.
template <class>
constexpr bool kIsPair = false;
template <class A, class B>
constexpr bool kIsPair<std::pair<A, B>> = true;

// A remote operation with several results answers them as one list.
template <class... T>
Status Unpack(const Value& v, T&... out) {
  // Fills the outputs from the front of the list. Too short a list fails before anything is
  // written; extra results are ignored, so two outputs and three results read the first two.
  if (v.kind() != Value::Kind::kList) return hprose::KindError(v, "list of results");
  if (v.Items().size() < sizeof...(T)) {
    return Status::Fail("hprose: expected " + std::to_string(sizeof...(T)) + " results, got " +
                        std::to_string(v.Items().size()));
  }
  // The comma fold runs left to right, so i++ pairs each output with its own position. After the
  // first failed conversion the rest are skipped, but outputs already written keep their values;
  // callers must drop them on failure.
  std::size_t i = 0;
  Status st;
  ((st = st.ok() ? From(v.Items()[i++], out) : st), ...);
  return st;
}

template <class T>
Status FromResults(const Value& v, T& out) {
  if constexpr (kIsPair<T>) {
    return Unpack(v, out.first, out.second);
  } else {
    return From(v, out);
  }
}

// The operation's name, for log lines.
const std::string& NameOf(Op operation) {
  // A separate, never bound table: a member pointer picks the same operation in any GsdkAPIs, so
  // the name is found without a client. Being static, it outlives the returned reference.
  static const GsdkAPIs names;
  return (names.*operation).Name();
}

// A reply that came back but is not a result the operation can use (the
// service's error, bytes that do not decode, results that do not convert)
// is logged with the operation and why; each method then answers it as the
// failure its rules give.
Status Logged(Op operation, Status st) {
  // Success passes through silently and the status comes back unchanged, so a conversion can be
  // wrapped in place.
  if (!st.ok()) logs::Error("gsdk ", NameOf(operation), ": ", st.message());
  return st;
}

// A record's JSON text. One that is no record at all (not JSON, or not an
// object) is the operation's failure, logged as the others; a field of the
// wrong kind is skipped, the others filled, and reported as the service's
// JSON decoder reports it.
template <class R>
bool DecodeRecord(Op operation, std::string_view text, R& out) {
  // readable separates the two kinds of trouble: false means no record, true with a failed status
  // means a record with fields left out, which still counts as success.
  bool readable = true;
  Status st = JsonDecodeWithError(text, out, readable);
  if (!readable) {
    Logged(operation, st);
    return false;
  }
  if (!st.ok()) utils::detail::ReportJsonDecodeError(std::to_string(text.size()) + " bytes", st.message());
  return true;
}

// The trailing variadic arguments of an operation travel as separate arguments.
template <class T>
List WithRest(List args, const std::vector<T>& rest) {
  // Kick of user 7 with {true} sends (7, true); with an empty vector it sends just (7), and the
  // service sees no trailing argument.
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

}  // namespace

// Clears what earlier calls left in the handle; api_ stays, so the handle can go on making calls.
GSDK& GSDK::Reset() {
  clientInfo_.clear();
  Msg.clear();
  LastOpDataRet.clear();
  return *this;
}

GSDK& GSDK::SetClientInfo(int64_t appID, int64_t channelID, int64_t region) {
  // 12, 3 and 1 give "|12|3|1", with a leading bar. OpDataX sends it as its first argument.
  clientInfo_ = "|" + std::to_string(appID) + "|" + std::to_string(channelID) + "|" + std::to_string(region);
  return *this;
}

// The one way from the methods to the remote stubs. The reply carries its memory share along with
// the value, so that callers hold the share until they have converted the value.
GSDK::Reply GSDK::Call(Op operation, List args) const {
  Reply reply;
  if (!api_) {
    reply.status = Status::Fail("gsdk: no game-service client");
    return reply;
  }
  auto [value, status] = ((*api_).*operation)(std::move(args), reply.replied, reply.memory);
  reply.value = std::move(value);
  reply.status = std::move(status);
  // A failure is logged here just when a reply came back; without one it is reported through the
  // status alone.
  if (reply.replied) Logged(operation, reply.status);
  return reply;
}

// The reply is a single status text, kept in Msg whatever it says. Just "ok" gives true; a failed
// call or conversion puts its own message in Msg and gives false.
bool GSDK::StatusCall(Op operation, List args) {
  // The bindings follow the order of Reply's members, not their names: a reordering there must be
  // repeated in every such line. memory is not read, but keeps the share held until the method
  // returns.
  auto [memory, value, st, replied] = Call(operation, std::move(args));
  if (st.ok()) st = Logged(operation, From(value, Msg));
  if (!st.ok()) {
    Msg = st.message();
    return false;
  }
  return Msg == "ok";
}

// Reads (code, text), where code 0 is success: (0, "done") gives {"done", true} and (5, "no room")
// gives {"no room", false}. The text goes to Msg as well; if the call itself fails, both hold the
// error message.
std::pair<std::string, bool> GSDK::CodeTextCall(Op operation, List args) {
  std::pair<int64_t, std::string> reply;
  auto [memory, value, st, replied] = Call(operation, std::move(args));
  if (st.ok()) st = Logged(operation, Unpack(value, reply.first, reply.second));
  if (!st.ok()) {
    Msg = st.message();
    return {Msg, false};
  }
  Msg = reply.second;
  return {std::move(reply.second), reply.first == 0};
}

template <class T>
std::pair<T, bool> GSDK::StatusFirstCall(Op operation, List args) {
  // Results come as (status, data). The data is returned even when the status is not "ok", so the
  // caller must look at the flag; a failed call gives an empty T.
  std::pair<std::string, T> reply;
  auto [memory, value, st, replied] = Call(operation, std::move(args));
  if (st.ok()) st = Logged(operation, Unpack(value, reply.first, reply.second));
  if (!st.ok()) {
    Msg = st.message();
    return {T{}, false};
  }
  Msg = std::move(reply.first);
  return {std::move(reply.second), Msg == "ok"};
}

std::pair<std::string, bool> GSDK::TextAndStatusCall(Op operation, List args) {
  // The order is the reverse of StatusFirstCall: with two results of the same string type, a
  // mix-up would compile and test the data against "ok".
  std::pair<std::string, std::string> reply;  // text, status
  auto [memory, value, st, replied] = Call(operation, std::move(args));
  if (st.ok()) st = Logged(operation, Unpack(value, reply.first, reply.second));
  if (!st.ok()) {
    Msg = st.message();
    return {std::string(), false};
  }
  Msg = std::move(reply.second);
  return {std::move(reply.first), Msg == "ok"};
}

template <class T>
Result<T> GSDK::ErrorCall(Op operation, List args, bool record_msg) {
  // Msg changes on failure alone, and then only if record_msg is set. T{} is returned instead of
  // out, which a failed conversion may have half filled. Operations without a result to hand on
  // use Value as T and keep just the status.
  T out{};
  auto [memory, value, st, replied] = Call(operation, std::move(args));
  if (st.ok()) st = Logged(operation, FromResults(value, out));
  if (!st.ok()) {
    if (record_msg) Msg = st.message();
    return {T{}, st};
  }
  return {std::move(out), {}};
}

// Plain operations have no failure of their own to answer: a failed call
// gives the empty results, the reason logged.
template <class T>
T GSDK::PlainCall(Op operation, List args) {
  // Neither Msg nor the return value tells of a failure: 0, false or an empty text may be the
  // service's answer or a failed call.
  T out{};
  auto [memory, value, st, replied] = Call(operation, std::move(args));
  if (st.ok() && Logged(operation, FromResults(value, out)).ok()) return out;
  return T{};
}

std::optional<User> GSDK::UserCall(Op operation, List args, bool& replied) {
  auto [memory, value, st, answered] = Call(operation, std::move(args));
  // Set before the first return, so the caller can tell a service that did not answer from one
  // that gave no usable user.
  replied = answered;
  std::string text;
  if (!st.ok() || !Logged(operation, From(value, text)).ok()) return std::nullopt;
  User user;
  if (!DecodeRecord(operation, text, user)) return std::nullopt;
  return user;
}

// Status operations.

bool GSDK::SetUserInfo(const Value& userIDorToken, const AnyMap& params) {
  // Nothing to change counts as success without a remote call, and Msg keeps what it held.
  if (params.empty()) return true;
  return StatusCall(&GsdkAPIs::SetUserInfo, {userIDorToken, params});
}
bool GSDK::SetUserApp(const Value& userIDorToken, int64_t appID, int64_t channelID) {
  return StatusCall(&GsdkAPIs::SetUserApp, {userIDorToken, appID, channelID});
}
bool GSDK::SetDevicecode(const Value& userIDorToken, const std::string& devicecode) {
  return StatusCall(&GsdkAPIs::SetDevicecode, {userIDorToken, devicecode});
}
bool GSDK::SetUserTireTime(const Value& userIDorToken, int64_t tireTime) {
  return StatusCall(&GsdkAPIs::SetUserTireTime, {userIDorToken, tireTime});
}
bool GSDK::Activate(const Value& userIDorToken, const AnyMap& params) {
  return StatusCall(&GsdkAPIs::Activate, {userIDorToken, params});
}
bool GSDK::Password(const Value& userIDorToken, const std::string& pass) {
  return StatusCall(&GsdkAPIs::Password, {userIDorToken, pass});
}
bool GSDK::PasswordByOld(const Value& userIDorToken, const std::string& oldPass, const std::string& newPass) {
  return StatusCall(&GsdkAPIs::PasswordByOld, {userIDorToken, oldPass, newPass});
}
bool GSDK::Username(const Value& userIDorToken, int64_t userfrom, const std::string& username) {
  return StatusCall(&GsdkAPIs::Username, {userIDorToken, userfrom, username});
}
bool GSDK::Kick(uint64_t userID, const std::vector<bool>& isClosure) {
  return StatusCall(&GsdkAPIs::Kick, WithRest({userID}, isClosure));
}
bool GSDK::Dissolve(uint64_t userID) { return StatusCall(&GsdkAPIs::Dissolve, {userID}); }
bool GSDK::UnlockUser(uint64_t userID, const std::string& key) {
  return StatusCall(&GsdkAPIs::UnlockUser, {userID, key});
}
bool GSDK::CmdMsg(const Value& userIDorToken, const TextMap& msgMap) {
  // The map goes as one form-encoded string here, while SysMsg sends its map as a map.
  return StatusCall(&GsdkAPIs::CmdMsg, {userIDorToken, utils::FormEncode(msgMap)});
}
bool GSDK::SysMsg(const TextMap& params) { return StatusCall(&GsdkAPIs::SysMsg, {params}); }
bool GSDK::InsertPromotionData(const AnyMap& data) {
  return StatusCall(&GsdkAPIs::InsertPromotionData, {data});
}
bool GSDK::UpdatePromotionData(uint64_t userID, const AnyMap& data) {
  return StatusCall(&GsdkAPIs::UpdatePromotionData, {userID, data});
}

// Status-and-data operations.

std::optional<User> GSDK::GuestLogin(const std::string& username, const std::string& devicecode,
                                     int64_t userfrom) {
  auto [json, ok] = TextAndStatusCall(&GsdkAPIs::GuestLogin, {username, devicecode, userfrom});
  if (!ok) return std::nullopt;
  User user;
  // A record with ID 0 is no user. Msg is "ok" by then, so success shows in the result, not in
  // Msg.
  if (!DecodeRecord(&GsdkAPIs::GuestLogin, json, user) || user.ID == 0) return std::nullopt;
  return user;
}

bool GSDK::OpDataX(const std::string& opType, const Value& userIDorToken,
                   const std::map<int64_t, int64_t>& data, const std::vector<std::string>& ext,
                   const std::vector<int64_t>& extArg) {
  int64_t options = 0;
  // At most three values are combined, bit by bit: {1, 4} gives 5, {1, 4, 8, 16} gives 13 with the
  // fourth left out, and none gives 0.
  for (std::size_t i = 0; i < extArg.size() && i < 3; ++i) options |= extArg[i];
  // StatusFirstCall overwrites Msg. On success the old text is put back; on failure the new one
  // stays as the reason, and LastOpDataRet keeps its earlier values.
  const std::string saved = Msg;
  auto [values, ok] = StatusFirstCall<std::map<int64_t, DataValue>>(
      &GsdkAPIs::OpDataX, {clientInfo_, opType, userIDorToken, data, options, ext});
  if (!ok) return false;
  Msg = saved;
  LastOpDataRet = std::move(values);
  return true;
}

std::optional<std::map<int64_t, int64_t>> GSDK::GetEffortEx(const Value& userIDorToken,
                                                            const std::vector<int64_t>& dataID, bool daily) {
  // As in OpDataX, Msg ends up changed only when the operation fails.
  const std::string saved = Msg;
  auto [values, ok] =
      StatusFirstCall<std::map<int64_t, int64_t>>(&GsdkAPIs::GetEffortEx, {userIDorToken, dataID, daily});
  if (!ok) return std::nullopt;
  Msg = saved;
  return values;
}

std::pair<bool, std::string> GSDK::LockUser(uint64_t userID, const std::vector<int64_t>& lockTimeout) {
  // With lockTimeout empty just the user ID is sent. The text is passed on as the key only with
  // status "ok"; here, unlike in OpDataX, Msg is left at that status.
  auto [key, ok] = StatusFirstCall<std::string>(&GsdkAPIs::LockUser, WithRest({userID}, lockTimeout));
  return ok ? std::pair{true, key} : std::pair{false, std::string()};
}

std::pair<std::string, bool> GSDK::AesEncryptStr(const std::string& content, const std::string& key) {
  return TextAndStatusCall(&GsdkAPIs::AesEncryptStr, {content, key});
}

std::pair<std::string, bool> GSDK::AesDecryptStr(const std::string& ciphertext, const std::string& key) {
  return TextAndStatusCall(&GsdkAPIs::AesDecryptStr, {ciphertext, key});
}

std::pair<std::map<int64_t, std::string>, bool> GSDK::GetPkgGameNames(int64_t productID, int64_t appID,
                                                                      int64_t channelID,
                                                                      const std::string& version) {
  return StatusFirstCall<std::map<int64_t, std::string>>(&GsdkAPIs::GetPkgGameNames,
                                                         {productID, appID, channelID, version});
}

std::pair<std::vector<int64_t>, bool> GSDK::GetClubOnlineUsers(int64_t clubID) {
  return StatusFirstCall<std::vector<int64_t>>(&GsdkAPIs::GetClubOnlineUsers, {clubID});
}

std::pair<std::map<int64_t, std::map<std::string, int64_t>>, bool> GSDK::GetClubOnlineUserWithLogoutTime(
    int64_t clubID) {
  return StatusFirstCall<std::map<int64_t, std::map<std::string, int64_t>>>(
      &GsdkAPIs::GetClubOnlineUserWithLogoutTime, {clubID});
}

// Code-and-text operations.

std::pair<std::string, bool> GSDK::LuaCMD(const TextMap& params) {
  return CodeTextCall(&GsdkAPIs::LuaCMD, {params});
}
std::pair<std::string, bool> GSDK::MLuaCMD(const std::map<std::string, TextMap>& params) {
  return CodeTextCall(&GsdkAPIs::MLuaCMD, {params});
}
std::pair<std::string, bool> GSDK::RoomShell(int64_t roomID, int64_t serverID, const std::string& cmdTag,
                                             const std::vector<std::string>& params) {
  // Two params become the fourth and fifth remote arguments, not a list in fourth place.
  return CodeTextCall(&GsdkAPIs::RoomShell, WithRest({roomID, serverID, cmdTag}, params));
}
std::pair<std::string, bool> GSDK::SystemUserCount() { return CodeTextCall(&GsdkAPIs::SystemUserCount, {}); }

// Operations with an error result.

Result<std::vector<TextMap>> GSDK::GetAccounts(uint64_t userID) {
  // The last argument true lets an error also reach Msg; the account operations down to
  // UnbanAccount do the same.
  return ErrorCall<std::vector<TextMap>>(&GsdkAPIs::GetAccounts, {userID}, true);
}
Status GSDK::AddAccount(uint64_t userID, const std::string& username, const std::string& password,
                        int64_t userfrom, int64_t appID, int64_t channelID, const std::string& devicecode) {
  return ErrorCall<Value>(&GsdkAPIs::AddAccount,
                          {userID, username, password, userfrom, appID, channelID, devicecode}, true)
      .status;
}
Status GSDK::DelAccount(uint64_t userID, const std::string& username, int64_t userfrom) {
  return ErrorCall<Value>(&GsdkAPIs::DelAccount, {userID, username, userfrom}, true).status;
}
Result<int64_t> GSDK::BanAllAccounts(uint64_t userID, int64_t state, const std::string& expire,
                                     const std::string& cause) {
  return ErrorCall<int64_t>(&GsdkAPIs::BanAllAccounts, {userID, state, expire, cause}, true);
}
Status GSDK::BanAccount(uint64_t userID, const std::string& username, int64_t userfrom, int64_t state,
                        const std::string& expire, const std::string& cause) {
  return ErrorCall<Value>(&GsdkAPIs::BanAccount, {userID, username, userfrom, state, expire, cause}, true)
      .status;
}
Result<int64_t> GSDK::UnbanAllAccounts(uint64_t userID, const std::vector<int64_t>& state) {
  return ErrorCall<int64_t>(&GsdkAPIs::UnbanAllAccounts, WithRest({userID}, state), true);
}
Status GSDK::UnbanAccount(uint64_t userID, const std::string& username, int64_t userfrom) {
  return ErrorCall<Value>(&GsdkAPIs::UnbanAccount, {userID, username, userfrom}, true).status;
}
Status GSDK::AddUserRelation(uint64_t userID, uint64_t friendID, const std::vector<std::string>& event) {
  // From here to AesDecrypt the last argument is false: an error is returned, but Msg keeps its
  // text.
  return ErrorCall<Value>(&GsdkAPIs::AddUserRelation, WithRest({userID, friendID}, event), false).status;
}
Result<double> GSDK::SAFPhone(const std::string& phone, const std::vector<bool>& onlyDB) {
  return ErrorCall<double>(&GsdkAPIs::SAFPhone, WithRest({phone}, onlyDB), false);
}
Result<std::pair<int64_t, double>> GSDK::RiskLevelPhone(const std::string& phone) {
  return ErrorCall<std::pair<int64_t, double>>(&GsdkAPIs::RiskLevelPhone, {phone}, false);
}
Status GSDK::ProcessRiskPhoneUser(uint64_t userID, const std::string& phone) {
  return ErrorCall<Value>(&GsdkAPIs::ProcessRiskPhoneUser, {userID, phone}, false).status;
}
Result<std::pair<std::vector<TextMap>, int64_t>> GSDK::QueryDangerPhone(double minScore, double maxScore,
                                                                        const std::string& minTime,
                                                                        const std::string& maxTime,
                                                                        int64_t offset, int64_t count,
                                                                        const std::vector<int64_t>& status) {
  return ErrorCall<std::pair<std::vector<TextMap>, int64_t>>(
      &GsdkAPIs::QueryDangerPhone, WithRest({minScore, maxScore, minTime, maxTime, offset, count}, status),
      false);
}
Status GSDK::ProcessDangerPhone(uint64_t userID, int8_t status) {
  // int8_t is a character type in C++; widened to int, the status goes out as a number.
  return ErrorCall<Value>(&GsdkAPIs::ProcessDangerPhone, {userID, static_cast<int>(status)}, false).status;
}
Result<std::string> GSDK::AesEncrypt(const std::string& content, const std::string& key) {
  // Bytes marks the arguments as raw data, which need not be valid UTF-8 as hprose strings must
  // be.
  return ErrorCall<std::string>(&GsdkAPIs::AesEncrypt, {hprose::Bytes{content}, hprose::Bytes{key}}, false);
}
Result<std::string> GSDK::AesDecrypt(const std::string& ciphertext, const std::string& key) {
  return ErrorCall<std::string>(&GsdkAPIs::AesDecrypt, {hprose::Bytes{ciphertext}, hprose::Bytes{key}},
                                false);
}

// Plain operations.

std::string GSDK::Test(const std::string& str) { return PlainCall<std::string>(&GsdkAPIs::Test, {str}); }
std::pair<std::string, std::string> GSDK::UserToken(uint64_t userID) {
  return PlainCall<std::pair<std::string, std::string>>(&GsdkAPIs::UserToken, {userID});
}
int64_t GSDK::IsRegistered(const std::string& username, int64_t userfrom) {
  return PlainCall<int64_t>(&GsdkAPIs::IsRegistered, {username, userfrom});
}
std::pair<uint64_t, std::string> GSDK::Register(const AnyMap& params) {
  return PlainCall<std::pair<uint64_t, std::string>>(&GsdkAPIs::Register, {params});
}
std::pair<int64_t, std::string> GSDK::RegisterGuest(const AnyMap& params) {
  return PlainCall<std::pair<int64_t, std::string>>(&GsdkAPIs::RegisterGuest, {params});
}
std::map<int64_t, int64_t> GSDK::GetProp(const Value& userIDorToken, const std::vector<int64_t>& dataID) {
  return PlainCall<std::map<int64_t, int64_t>>(&GsdkAPIs::GetProp, {userIDorToken, dataID});
}
bool GSDK::RemoveSAFPhone(const std::string& phone) {
  return PlainCall<bool>(&GsdkAPIs::RemoveSAFPhone, {phone});
}
Value GSDK::Procedure(const std::string& procName, const std::vector<Value>& args) {
  // The result is handed on as a Value, unconverted, so the caller must check its kind.
  return PlainCall<Value>(&GsdkAPIs::Procedure, WithRest({procName}, args));
}
Value GSDK::ProcedureGame(const std::string& procName, const std::vector<Value>& args) {
  // Goes to the same remote operation as Procedure; nothing marks the call as a different one.
  return Procedure(procName, args);
}
std::string GSDK::HasBadWord(const std::string& str) {
  return PlainCall<std::string>(&GsdkAPIs::HasBadWord, {str});
}
std::string GSDK::RemoveBadWord(const std::string& str) {
  return PlainCall<std::string>(&GsdkAPIs::RemoveBadWord, {str});
}
std::string GSDK::WriteKafka(const std::string& topic, const std::string& val,
                             const std::vector<int64_t>& ts) {
  return PlainCall<std::string>(&GsdkAPIs::WriteKafka, WithRest({topic, val}, ts));
}
std::string GSDK::InsertSLS(const std::string& table, const TextMap& data) {
  return PlainCall<std::string>(&GsdkAPIs::InsertSLS, {table, data});
}
std::string GSDK::IPInfoJSON(const std::string& ip) {
  return PlainCall<std::string>(&GsdkAPIs::IPInfoJSON, {ip});
}
void GSDK::Maintain(bool isMaintain, const std::string& msg) {
  // The result is dropped and nothing is returned, so a refusal by the service shows just in the
  // log.
  PlainCall<Value>(&GsdkAPIs::Maintain, {isMaintain, msg});
}
std::pair<bool, std::chrono::nanoseconds> GSDK::PingIP(const std::string& host,
                                                       const std::vector<int64_t>& timeout) {
  // The latency travels as a count of nanoseconds.
  auto [ok, latency] = PlainCall<std::pair<bool, int64_t>>(&GsdkAPIs::PingIP, WithRest({host}, timeout));
  // A count of 1500000 becomes 1.5 ms; a failed call gives {false, 0}.
  return {ok, std::chrono::nanoseconds(latency)};
}

// Record operations.

std::optional<User> GSDK::UserInfo(const Value& userIDorToken) { return LookUpUser(userIDorToken).user; }
// reached is filled by UserCall, so a missing user with reached true means that the service
// answered.
UserLookup GSDK::LookUpUser(const Value& userIDorToken) {
  UserLookup lookup;
  lookup.user = UserCall(&GsdkAPIs::UserInfo, {userIDorToken}, lookup.reached);
  return lookup;
}
std::optional<User> GSDK::UserInfoNoLoginData(const Value& userIDorToken) {
  bool replied = false;
  return UserCall(&GsdkAPIs::UserInfoNoLoginData, {userIDorToken}, replied);
}
std::optional<User> GSDK::UserInfoWithoutCache(uint64_t userID) {
  bool replied = false;
  return UserCall(&GsdkAPIs::UserInfoWithoutCache, {userID}, replied);
}

RealauthResult GSDK::RealAuth(const std::string& idcard, const std::string& realname) {
  RealauthResult result;
  // Stands until the decoded reply overwrites it, so a failed call returns -1.
  result.Status = -1;
  auto [text, st] = ErrorCall<std::string>(&GsdkAPIs::RealAuth, {idcard, realname}, true);
  if (!st.ok()) return result;
  // Msg ends as one of three texts: the call's error, the raw JSON reply, or the decoder's message
  // when a field or the whole text does not fit. Fields that did convert stay in the result.
  Msg = text;
  bool readable = true;
  if (Status decoded = JsonDecodeWithError(text, result, readable); !decoded.ok()) {
    Msg = decoded.message();
    if (!readable) Logged(&GsdkAPIs::RealAuth, decoded);
  }
  return result;
}

gsdkclient::IPInfo GSDK::IPInfo(const std::string& ip) {
  // Calls the same operation as IPInfoJSON but decodes its text. No failure reaches the caller or
  // Msg; after a failed call the record is the default one.
  gsdkclient::IPInfo info;
  auto [memory, value, st, replied] = Call(&GsdkAPIs::IPInfoJSON, {ip});
  std::string text;
  if (st.ok() && Logged(&GsdkAPIs::IPInfoJSON, From(value, text)).ok()) {
    DecodeRecord(&GsdkAPIs::IPInfoJSON, text, info);
  }
  return info;
}

bool GSDK::SmsCaptcha(const std::string& phone, const std::string& code) {
  auto [reply, st] = ErrorCall<AnyMap>(&GsdkAPIs::SmsCaptcha, {phone, code}, true);
  // A reply without exactly two entries is a refusal, and Msg stays as it was.
  if (!st.ok() || reply.size() != 2) return false;
  // {success: true, msg: ""} gives true and leaves Msg alone; {success: false, msg: "expired"}
  // gives false with Msg "expired". A msg that is not a string is ignored.
  if (auto it = reply.find("success"); it != reply.end() && it->second == Value(true)) return true;
  if (auto it = reply.find("msg"); it != reply.end() && it->second.kind() == Value::Kind::kString) {
    Msg = it->second.Text();
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const GSDK& handle) {
  // LastOpDataRet appears as its entry count, so the output does not grow with the data.
  return out << "&{clientInfo:" << handle.ClientInfo() << " Msg:" << handle.Msg
             << " LastOpDataRet:" << handle.LastOpDataRet.size() << " entries}";
}

}  // namespace korvane::gsdkclient
