#pragma once
// A caller's handle on the game service: one method per remote operation,
// turning the raw reply into the caller's result.
//
//   GSDK cli = instance->NewClient();
//   if (std::optional<User> user = cli.UserInfo(12345)) phone = user->MobilePhone;
//
// `UserInfo`, the other record look-ups and the plain operations leave the
// handle untouched and may share it between threads; methods that record
// `Msg` or `LastOpDataRet`, and `SetClientInfo`, need a handle per caller.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "gsdkclient/apis.h"
#include "gsdkclient/records.h"

namespace korvane::gsdkclient {

using hprose::Value;
using AnyMap = std::map<std::string, Value>;
using TextMap = std::map<std::string, std::string>;

// A user record looked up, and whether the service was reached at all.
struct UserLookup {
  std::optional<User> user;
  // False when the call got no answer: no client, not connected, or no
  // reply within the time-out after the reconnects. True when the service
  // answered, also with an error ("user not found"), bytes that do not
  // decode or a record that is not JSON (no user then).
  bool reached = false;
};

class GSDK {
 public:
  // A handle bound to no service: every call fails.
  GSDK() = default;
  explicit GSDK(std::shared_ptr<const GsdkAPIs> api) : api_(std::move(api)) {}

  std::string Msg;
  std::map<int64_t, DataValue> LastOpDataRet;

  GSDK& Reset();
  // Client info "|appID|channelID|region", sent with `OpDataX`.
  GSDK& SetClientInfo(int64_t appID, int64_t channelID, int64_t region);
  const std::string& ClientInfo() const { return clientInfo_; }

  // Status operations: true exactly when the service answers "ok"; the
  // answer (or the error's text) is left in Msg.
  bool SetUserInfo(const Value& userIDorToken, const AnyMap& params);
  bool SetUserApp(const Value& userIDorToken, int64_t appID, int64_t channelID);
  bool SetDevicecode(const Value& userIDorToken, const std::string& devicecode);
  bool SetUserTireTime(const Value& userIDorToken, int64_t tireTime);
  bool Activate(const Value& userIDorToken, const AnyMap& params);
  bool Password(const Value& userIDorToken, const std::string& pass);
  bool PasswordByOld(const Value& userIDorToken, const std::string& oldPass, const std::string& newPass);
  bool Username(const Value& userIDorToken, int64_t userfrom, const std::string& username);
  bool Kick(uint64_t userID, const std::vector<bool>& isClosure = {});
  bool Dissolve(uint64_t userID);
  bool UnlockUser(uint64_t userID, const std::string& key);
  bool CmdMsg(const Value& userIDorToken, const TextMap& msgMap);
  bool SysMsg(const TextMap& params);
  bool InsertPromotionData(const AnyMap& data);
  bool UpdatePromotionData(uint64_t userID, const AnyMap& data);

  // Status-and-data operations.
  std::optional<User> GuestLogin(const std::string& username, const std::string& devicecode,
                                 int64_t userfrom);
  bool OpDataX(const std::string& opType, const Value& userIDorToken, const std::map<int64_t, int64_t>& data,
               const std::vector<std::string>& ext, const std::vector<int64_t>& extArg = {});
  std::optional<std::map<int64_t, int64_t>> GetEffortEx(const Value& userIDorToken,
                                                        const std::vector<int64_t>& dataID, bool daily);
  std::pair<bool, std::string> LockUser(uint64_t userID, const std::vector<int64_t>& lockTimeout = {});
  std::pair<std::string, bool> AesEncryptStr(const std::string& content, const std::string& key);
  std::pair<std::string, bool> AesDecryptStr(const std::string& ciphertext, const std::string& key);
  std::pair<std::map<int64_t, std::string>, bool> GetPkgGameNames(int64_t productID, int64_t appID,
                                                                  int64_t channelID,
                                                                  const std::string& version);
  std::pair<std::vector<int64_t>, bool> GetClubOnlineUsers(int64_t clubID);
  std::pair<std::map<int64_t, std::map<std::string, int64_t>>, bool> GetClubOnlineUserWithLogoutTime(
      int64_t clubID);

  // Code-and-text operations: the text, and true exactly when the code is 0.
  std::pair<std::string, bool> LuaCMD(const TextMap& params);
  std::pair<std::string, bool> MLuaCMD(const std::map<std::string, TextMap>& params);
  std::pair<std::string, bool> RoomShell(int64_t roomID, int64_t serverID, const std::string& cmdTag,
                                         const std::vector<std::string>& params = {});
  std::pair<std::string, bool> SystemUserCount();

  // Operations with an error result.
  Result<std::vector<TextMap>> GetAccounts(uint64_t userID);
  Status AddAccount(uint64_t userID, const std::string& username, const std::string& password,
                    int64_t userfrom, int64_t appID, int64_t channelID, const std::string& devicecode);
  Status DelAccount(uint64_t userID, const std::string& username, int64_t userfrom);
  Result<int64_t> BanAllAccounts(uint64_t userID, int64_t state, const std::string& expire,
                                 const std::string& cause);
  Status BanAccount(uint64_t userID, const std::string& username, int64_t userfrom, int64_t state,
                    const std::string& expire, const std::string& cause);
  Result<int64_t> UnbanAllAccounts(uint64_t userID, const std::vector<int64_t>& state = {});
  Status UnbanAccount(uint64_t userID, const std::string& username, int64_t userfrom);
  Status AddUserRelation(uint64_t userID, uint64_t friendID, const std::vector<std::string>& event = {});
  Result<double> SAFPhone(const std::string& phone, const std::vector<bool>& onlyDB = {});
  Result<std::pair<int64_t, double>> RiskLevelPhone(const std::string& phone);
  Status ProcessRiskPhoneUser(uint64_t userID, const std::string& phone);
  Result<std::pair<std::vector<TextMap>, int64_t>> QueryDangerPhone(double minScore, double maxScore,
                                                                    const std::string& minTime,
                                                                    const std::string& maxTime,
                                                                    int64_t offset, int64_t count,
                                                                    const std::vector<int64_t>& status = {});
  Status ProcessDangerPhone(uint64_t userID, int8_t status);
  Result<std::string> AesEncrypt(const std::string& content, const std::string& key);
  Result<std::string> AesDecrypt(const std::string& ciphertext, const std::string& key);

  // Plain operations: the results as they come, empty values on failure.
  // Every method logs a reply that is not a usable result (the service's
  // error, bytes that do not decode, results that do not convert) with the
  // operation's name and the reason.
  std::string Test(const std::string& str);
  std::pair<std::string, std::string> UserToken(uint64_t userID);
  int64_t IsRegistered(const std::string& username, int64_t userfrom);
  std::pair<uint64_t, std::string> Register(const AnyMap& params);
  std::pair<int64_t, std::string> RegisterGuest(const AnyMap& params);
  std::map<int64_t, int64_t> GetProp(const Value& userIDorToken, const std::vector<int64_t>& dataID);
  bool RemoveSAFPhone(const std::string& phone);
  Value Procedure(const std::string& procName, const std::vector<Value>& args = {});
  Value ProcedureGame(const std::string& procName, const std::vector<Value>& args = {});
  std::string HasBadWord(const std::string& str);
  std::string RemoveBadWord(const std::string& str);
  std::string WriteKafka(const std::string& topic, const std::string& val,
                         const std::vector<int64_t>& ts = {});
  std::string InsertSLS(const std::string& table, const TextMap& data);
  std::string IPInfoJSON(const std::string& ip);
  void Maintain(bool isMaintain, const std::string& msg);
  std::pair<bool, std::chrono::nanoseconds> PingIP(const std::string& host,
                                                   const std::vector<int64_t>& timeout = {});

  // Record operations. A record text that is not a JSON object is the
  // operation's failure, logged: no user, an empty IPInfo, RealAuth's
  // status -1 with the decoder's error in Msg.
  std::optional<User> UserInfo(const Value& userIDorToken);
  // UserInfo telling a service out of reach from one that answered.
  UserLookup LookUpUser(const Value& userIDorToken);
  std::optional<User> UserInfoNoLoginData(const Value& userIDorToken);
  std::optional<User> UserInfoWithoutCache(uint64_t userID);
  RealauthResult RealAuth(const std::string& idcard, const std::string& realname);
  gsdkclient::IPInfo IPInfo(const std::string& ip);
  bool SmsCaptcha(const std::string& phone, const std::string& code);

 private:
  // A call's reply. Its share of the memory that replies in flight may hold
  // is kept until the methods have converted the results.
  struct Reply {
    // First, so that it is given back only after the values are gone.
    ReplyMemory memory;
    Value value;
    Status status;
    bool replied = false;  // whether the service answered the call
  };
  Reply Call(const RemoteStub GsdkAPIs::*operation, hprose::List args) const;
  bool StatusCall(const RemoteStub GsdkAPIs::*operation, hprose::List args);
  // Remote results (text, status): the text, and the ok rule on the status.
  std::pair<std::string, bool> TextAndStatusCall(const RemoteStub GsdkAPIs::*operation, hprose::List args);
  std::pair<std::string, bool> CodeTextCall(const RemoteStub GsdkAPIs::*operation, hprose::List args);
  std::optional<User> UserCall(const RemoteStub GsdkAPIs::*operation, hprose::List args, bool& replied);
  template <class T>
  Result<T> ErrorCall(const RemoteStub GsdkAPIs::*operation, hprose::List args, bool record_msg);
  template <class T>
  T PlainCall(const RemoteStub GsdkAPIs::*operation, hprose::List args);
  template <class T>
  std::pair<T, bool> StatusFirstCall(const RemoteStub GsdkAPIs::*operation, hprose::List args);

  std::shared_ptr<const GsdkAPIs> api_;
  std::string clientInfo_;
};

// The handle for a log line: its client info and Msg, nothing secret.
std::ostream& operator<<(std::ostream& out, const GSDK& handle);

}  // namespace korvane::gsdkclient
