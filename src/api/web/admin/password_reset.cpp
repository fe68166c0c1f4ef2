// The staff password reset by mail.
#include "api/web/admin/password_reset.h"

#include <chrono>
#include <string>
#include <string_view>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/login.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "tools/mail.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

constexpr int64_t kLinkLife = 3600;
constexpr std::chrono::seconds kMailInterval{60};

constexpr char kSelectByEmail[] = "SELECT id, username FROM admin WHERE email = ? LIMIT 1";
constexpr char kSelectById[] = "SELECT id FROM admin WHERE id = ?";
constexpr char kSetPassword[] = "UPDATE admin SET password = ? WHERE id = ?";

// Redis keys: the links already used, and the accounts mailed in the last
// minute.
std::string UsedKey(const std::string& signa) { return "korvane:reset:used:" + signa; }
std::string MailedKey(int64_t id) { return "korvane:reset:mailed:" + std::to_string(id); }

// The signature of a link issued at `t` for account `id`.
std::string Signature(int64_t t, int64_t id, const std::string& domain_web, const std::string& key) {
  return utils::HmacMd5Sum(key, std::to_string(t) + std::to_string(id) + std::to_string(t) + domain_web);
}

// The page decodes the payload as it stands: the username is not escaped
// and the base64 text goes into the link unchanged.
std::string ResetLink(const std::string& domain_web, int64_t t, int64_t id, const std::string& username,
                      const std::string& signa) {
  const std::string payload =
      "t=" + std::to_string(t) + "&id=" + std::to_string(id) + "&signa=" + signa + "&username=" + username;
  return "http://" + domain_web + "/#/modify-password?param=" + utils::Base64Encode(payload);
}

}  // namespace

void RetrievePassword(router::Context& c) {
  std::string email;
  comm::Binder binder(c);
  binder.Text("email", email, "required,email");
  if (auto error = binder.Error()) return comm::BindFailed(c, *error);
  auto conf = configs::Conf();
  if (conf->ResetSignKey.empty()) {
    logs::Error("reset_sign_key is not set: no reset link is mailed");
    return comm::MsgData(c, 1, "邮件发送失败");
  }

  auto [row, st] = db::Obj()->SelectOne(kSelectByEmail, {email});
  if (!st.ok()) logs::Debug(st, " | ", kSelectByEmail);
  if (row.empty()) return comm::MsgData(c, 1, "邮箱不存在！");
  const int64_t id = row.GetInt64("id");

  // One mail a minute per account, so the route cannot be used to flood a
  // mailbox.
  auto redis = configs::Rds();
  auto [first, limited] = redis->SetNX(MailedKey(id), "1", kMailInterval);
  if (!limited.ok()) {
    logs::Error("reset mail limit: ", limited);
    return comm::MsgData(c, 1, "邮件发送失败");
  }
  if (!first) return comm::MsgData(c, 1, "请求过于频繁");

  const int64_t t = jwtauth::Now();
  const std::string link = ResetLink(conf->DomainWeb, t, id, row.Get("username"),
                                     Signature(t, id, conf->DomainWeb, conf->ResetSignKey));
  Status sent =
      tools::SendMail({email}, "招商后台密码找回", "<a href=" + link + ">点击重置密码1小时有效</a>");
  if (!sent.ok()) {
    logs::Error("reset mail to account ", id, ": ", sent);
    // A mail that did not go out does not count against the minute.
    redis->Del(MailedKey(id));
    return comm::MsgData(c, 1, "邮件发送失败");
  }
  comm::MsgData(c, 0, "ok");
}

void RetrievePassword2(router::Context& c) {
  int64_t id = 0, t = 0;
  std::string password, signa;
  comm::Binder binder(c);
  binder.Int("id", id, "required")
      .Text("password", password, "required,min=6,max=20")
      .Text("signa", signa, "required,len=32")
      .Int("t", t, "required,min=10001");
  if (auto error = binder.Error()) return comm::BindFailed(c, *error);
  auto conf = configs::Conf();
  if (conf->ResetSignKey.empty()) {
    logs::Error("reset_sign_key is not set: no password is reset");
    return comm::MsgData(c, 1, "修改失败;");
  }

  if (jwtauth::Now() - t >= kLinkLife) return comm::MsgData(c, 1, "链接已失效;");
  if (!utils::SameSecret(signa, Signature(t, id, conf->DomainWeb, conf->ResetSignKey)))
    return comm::MsgData(c, 1, "签名错误");

  auto db = db::Obj();
  auto [row, st] = db->SelectOne(kSelectById, {id});
  if (!st.ok()) logs::Debug(st, " | ", kSelectById);
  if (row.empty()) return comm::MsgData(c, 1, "用户已不存在！");

  // The link is claimed before the write, so that two requests with one
  // link cannot both reset; a write that fails gives the claim back.
  auto redis = configs::Rds();
  auto [claimed, claim_st] = redis->SetNX(UsedKey(signa), "1", std::chrono::seconds(kLinkLife));
  if (!claim_st.ok()) {
    logs::Error("reset link claim: ", claim_st);
    return comm::MsgData(c, 1, "修改失败;");
  }
  if (!claimed) return comm::MsgData(c, 1, "链接已失效;");
  auto [n, updated] = db->Update(kSetPassword, {jwtauth::WebPassword(utils::Md5Sum(password)), id});
  if (!updated.ok()) {
    logs::Error(updated, " | ", kSetPassword);
    redis->Del(UsedKey(signa));
    return comm::MsgData(c, 1, "修改失败;");
  }
  comm::MsgData(c, 0, "ok");
}

}  // namespace korvane::api::web
