#pragma once
// The game service's remote operations, one stub per operation, each named
// as its field.
#include <string>

#include "gsdkclient/hprose/client.h"

namespace korvane::gsdkclient {

class RemoteStub {
 public:
  explicit RemoteStub(const char* name) : name_(name) {}
  const std::string& Name() const { return name_; }
  void Bind(hprose::Client* client) { client_ = client; }
  Result<hprose::Value> operator()(hprose::List args) const {
    bool replied = false;
    return (*this)(std::move(args), replied);
  }
  // `replied`: whether the service answered (hprose::CallContext::replied).
  Result<hprose::Value> operator()(hprose::List args, bool& replied) const {
    ReplyMemory memory;
    return (*this)(std::move(args), replied, memory);
  }
  // `memory`: the reply's share of what replies in flight may hold, for the
  // caller to keep while it converts the results.
  Result<hprose::Value> operator()(hprose::List args, bool& replied, ReplyMemory& memory) const {
    replied = false;
    if (client_ == nullptr) return Result<hprose::Value>::Fail("gsdk: " + name_ + " is not bound");
    return client_->Invoke(name_, std::move(args), replied, memory);
  }

 private:
  std::string name_;
  hprose::Client* client_ = nullptr;
};

// Every operation, in the service's order; X(name) once per operation.
// clang-format off
#define KORVANE_GSDK_OPERATIONS(X) \
  X(Test) X(UserInfo) X(UserInfoNoLoginData) X(UserInfoWithoutCache) X(UserToken) X(SetUserInfo) \
  X(SetUserApp) X(SetDevicecode) X(SetUserTireTime) X(RealAuth) X(IsRegistered) X(Activate) \
  X(Register) X(RegisterGuest) X(Password) X(PasswordByOld) X(GetAccounts) X(AddAccount) \
  X(DelAccount) X(BanAllAccounts) X(BanAccount) X(UnbanAllAccounts) X(UnbanAccount) X(Username) \
  X(AddUserRelation) X(GuestLogin) X(GetProp) X(OpDataX) X(GetEffortEx) X(Kick) X(Dissolve) \
  X(LockUser) X(UnlockUser) X(CmdMsg) X(SysMsg) X(LuaCMD) X(MLuaCMD) X(RoomShell) X(SAFPhone) \
  X(RemoveSAFPhone) X(RiskLevelPhone) X(ProcessRiskPhoneUser) X(QueryDangerPhone) \
  X(ProcessDangerPhone) X(Procedure) X(InsertPromotionData) X(UpdatePromotionData) X(SmsCaptcha) \
  X(HasBadWord) X(RemoveBadWord) X(WriteKafka) X(InsertSLS) X(IPInfoJSON) X(AesEncrypt) \
  X(AesDecrypt) X(AesEncryptStr) X(AesDecryptStr) X(Maintain) X(GetPkgGameNames) \
  X(GetClubOnlineUsers) X(GetClubOnlineUserWithLogoutTime) X(SystemUserCount) X(PingIP)
// clang-format on

struct GsdkAPIs {
#define KORVANE_GSDK_STUB(name) RemoteStub name{#name};
  KORVANE_GSDK_OPERATIONS(KORVANE_GSDK_STUB)
#undef KORVANE_GSDK_STUB

  void Bind(hprose::Client* client) {
#define KORVANE_GSDK_BIND(name) name.Bind(client);
    KORVANE_GSDK_OPERATIONS(KORVANE_GSDK_BIND)
#undef KORVANE_GSDK_BIND
  }
};

}  // namespace korvane::gsdkclient
