// The shop's WeChat web log-in: two passes through "/api/buy/token4".
#include "api/buy/login.h"

#include <arpa/inet.h>

#include <optional>
#include <vector>

#include "api/buy/invitation_record.h"
#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/link_sign.h"
#include "utils/http.h"
#include "utils/peer_json.h"
#include "utils/utils.h"

namespace korvane::api::buy {
namespace {

constexpr char kCreateFailed[] = "创建用户信息发生错误！请稍后重试。";
constexpr char kChangeFailed[] = "信息修改失败！";
constexpr char kAgentLookupFailed[] = "获取用户信息失败！";
// How long a first log-in waits for another one of the same WeChat account.
constexpr int kCreateLockSeconds = 10;

struct Token4Request {
  std::string code;
  std::string url;
  std::string data;
  std::string sign;
  std::string isIOS;
};

// The WeChat application the log-in runs through.
struct WechatApp {
  std::string app_id;
  std::string secret;
  int64_t pay_type = 0;
};

// The first web application whose merchant id equals `mchid`, else the
// log-in application.
WechatApp ChooseApp(const configs::Config& conf, const std::string& mchid) {
  if (!mchid.empty()) {
    const std::pair<const configs::WechatWeb*, int64_t> webs[] = {
        {&conf.WechatWebZabe2, 1}, {&conf.WechatWeb3, 2}, {&conf.WechatWeb2, 3}};
    for (auto [web, pay_type] : webs)
      if (web->Mchid == mchid) return {web->AppID, web->Secret, pay_type};
  }
  return {conf.WechatLogin.AppID, conf.WechatLogin.Secret, 0};
}

// The token code's clock, so that an invitation's age and the token's
// times agree.
int64_t NowSeconds() { return jwtauth::Now(); }

std::string NowMoment() { return tools::FormatLocalMoment(NowSeconds()); }

// Brand velisk with open distribution spreads first log-ins from pages not
// on iOS over the three web applications: the drawn application's merchant
// id joins the record (a merchant id already there wins, being first), and
// the record is signed anew since the service itself changed it.
void DrawWebApplication(const configs::Config& conf, std::string& data, std::string& sign) {
  auto [decoded, st] = utils::Base64Decode(data);
  if (!st.ok()) return;
  const int64_t draw = utils::RandInt(0, 100);
  const std::string& mchid = draw < 34   ? conf.WechatWebZabe2.Mchid
                             : draw < 67 ? conf.WechatWeb3.Mchid
                                         : conf.WechatWeb2.Mchid;
  data = utils::Base64Encode(decoded + "&mchid=" + mchid);
  sign = tools::LinkSign(data, conf.LinkSignKey);
}

void RedirectToWechat(router::Context& c, const configs::Config& conf, const WechatApp& app,
                      const Token4Request& req) {
  const std::string rewrite = "http://" + conf.DomainPage + "/";
  logs::Info("rewrite:", rewrite);
  std::string target = conf.WechatLogin.WebOauthRedirectUrl + "?rewrite=" + utils::QueryEscape(rewrite) +
                       "&url=" + utils::QueryEscape(req.url.empty() ? "d" : req.url) +
                       "&data=" + utils::QueryEscape(req.data);
  // The return trip is checked like this one, so the sign travels along.
  if (!req.data.empty()) target += "&sign=" + utils::QueryEscape(req.sign);
  const std::string location = conf.WechatOpen + "/connect/oauth2/authorize?appid=" + app.app_id +
                               "&redirect_uri=" + utils::QueryEscape(target) +
                               "&response_type=code&scope=snsapi_userinfo&state=d#wechat_redirect";
  logs::Info("user_log_url:", location);
  c.Redirect(301, location);
}

const utils::HttpFields kWechatHeaders = {{"Content-Type", "application/json; charset=utf-8"}};

struct AccessTokenReply {
  std::string access_token;
  int64_t expires_in = 0;
  std::string refresh_token;
  std::string openid;
  std::string scope;
  std::string unionid;
  int64_t errcode = 0;
  std::string errmsg;
};

Result<AccessTokenReply> DecodeAccessToken(const std::string& body) {
  auto [doc, st] = utils::PeerJson::Parse(body);
  if (!st.ok()) return Result<AccessTokenReply>::Fail(st.message());
  AccessTokenReply r;
  doc.Text("access_token", r.access_token)
      .Int("expires_in", r.expires_in)
      .Text("refresh_token", r.refresh_token)
      .Text("openid", r.openid)
      .Text("scope", r.scope)
      .Text("unionid", r.unionid)
      .Int("errcode", r.errcode)
      .Text("errmsg", r.errmsg);
  if (!doc.status().ok()) return Result<AccessTokenReply>::Fail(doc.status().message());
  return {std::move(r), {}};
}

// The reply without its two tokens, as shown to the browser.
comm::Json WithoutTokens(const AccessTokenReply& r) {
  return comm::Json{{"access_token", ""},   {"expires_in", r.expires_in}, {"refresh_token", ""},
                    {"openid", r.openid},   {"scope", r.scope},           {"unionid", r.unionid},
                    {"errcode", r.errcode}, {"errmsg", r.errmsg}};
}

struct WechatUser {
  std::string openid;
  std::string nickname;
  int64_t sex = 0;
  std::string province;
  std::string city;
  std::string headimgurl;
  std::vector<std::string> privilege;
  std::string unionid;
  int64_t errcode = 0;
  std::string errmsg;
};

Result<WechatUser> DecodeWechatUser(const std::string& body) {
  auto [doc, st] = utils::PeerJson::Parse(body);
  if (!st.ok()) return Result<WechatUser>::Fail(st.message());
  WechatUser u;
  nlohmann::json privilege;
  doc.Text("openid", u.openid)
      .Text("nickname", u.nickname)
      .Int("sex", u.sex)
      .Text("province", u.province)
      .Text("city", u.city)
      .Text("headimgurl", u.headimgurl)
      .Any("privilege", privilege)
      .Text("unionid", u.unionid)
      .Int("errcode", u.errcode)
      .Text("errmsg", u.errmsg);
  if (!doc.status().ok()) return Result<WechatUser>::Fail(doc.status().message());
  if (!privilege.is_null()) {
    if (!privilege.is_array()) return Result<WechatUser>::Fail("privilege: not a list");
    for (const auto& item : privilege) {
      if (!item.is_string()) return Result<WechatUser>::Fail("privilege: not a list of text");
      u.privilege.push_back(item.get<std::string>());
    }
  }
  return {std::move(u), {}};
}

// What the log-in answers about the agent, besides WeChat's own fields.
struct AgentInfo {
  int64_t user_id = 0;
  int64_t region = 0;
  int64_t region2 = 0;
  int64_t status = 0;
  bool banned = false;
};

comm::Json UserInfoRecord(const WechatUser& u, const AgentInfo& agent, const InvitationRecord& inv,
                          const std::string& token) {
  return comm::Json{{"openid", u.openid},
                    {"nickname", u.nickname},
                    {"sex", u.sex},
                    {"province", u.province},
                    {"city", u.city},
                    {"headimgurl", u.headimgurl},
                    {"privilege", u.privilege},
                    {"unionid", u.unionid},
                    {"errcode", u.errcode},
                    {"errmsg", u.errmsg},
                    {"user_id", agent.user_id},
                    {"token", token},
                    {"region", agent.region},
                    {"region2", agent.region2},
                    {"status", agent.status},
                    {"invitation", inv.invitation},
                    {"tag", inv.tag},
                    {"affid", inv.affid.empty() ? "0" : inv.affid}};
}

// A refusal's text; nothing when the step passed.
using Refusal = std::optional<std::string>;

// An invitation must be fresh and name someone no agent is yet; true when
// the request was refused (and answered).
bool RefuseInvitation(router::Context& c, const InvitationRecord& inv) {
  const int64_t age = NowSeconds() - inv.time_stamp;
  if (age > 300 || (inv.phone.empty() && inv.wechat_id.empty())) {
    comm::MsgData(
        c, 1, 0,
        "邀请二维码已过期;t=" + std::to_string(age) + "phone:" + inv.phone + ";wechatID:" + inv.wechat_id);
    return true;
  }
  auto [row, st] = db::Obj()->SelectOne("SELECT id FROM user WHERE phone = ? OR wechat_id = ? LIMIT 1",
                                        {inv.phone, inv.wechat_id});
  const std::string who = "phone=" + inv.phone + ";wechat_id=" + inv.wechat_id;
  if (!st.ok()) {
    logs::Error("invitation look-up: ", st.message());
    comm::MsgData(c, 1, "邀请失败:" + who);
    return true;
  }
  if (row.GetInt64("id") > 0) {
    logs::Waring("重复的人员:", row.Get("id"));
    comm::MsgData(c, 1, "存在信息相同的用户；邀请失败:" + who);
    return true;
  }
  return false;
}

// Moves agent `inv.user_id` to the WeChat account that logs in, and records
// the old account in the control log.
Refusal MoveAgent(const InvitationRecord& inv, const AccessTokenReply& token, const WechatUser& user) {
  auto db = db::Obj();
  auto [taken, st] = db->SelectOne("SELECT id FROM user WHERE unionid = ? LIMIT 1", {token.unionid});
  if (!st.ok()) {
    logs::Error("move look-up: ", st.message());
    return "信息修改失败！code:0";
  }
  if (taken.GetInt64("id") > 0) return "已存在相同微信信息的用户ID:" + taken.Get("id");
  auto [old, old_st] =
      db->SelectOne("SELECT nickname, avatar, openid, unionid FROM user WHERE id = ?", {inv.user_id});
  if (!old_st.ok()) logs::Error("move old account: ", old_st.message());
  auto [changed, update_st] =
      db->Update("UPDATE user SET unionid = ?, openid = ?, nickname = ?, avatar = ? WHERE id = ?",
                 {token.unionid, token.openid, user.nickname, user.headimgurl, inv.user_id});
  if (!update_st.ok()) {
    logs::Error("move update: ", update_st.message());
    return std::string(kChangeFailed);
  }
  const std::string ext = "更改了分销商登陆微信 旧微信昵称：" + old.Get("nickname") + " 旧微信头像：" +
                          old.Get("avatar") + " OLD-OPENID(" + old.Get("openid") + ") OLD-UNIONID(" +
                          old.Get("unionid") + ") NEW-OPENID(" + token.openid + ") NEW-UNIONID(" +
                          token.unionid + ")";
  auto [id, log_st] = db->Insert(
      "INSERT INTO ctl_log (`type`, user_id, `before`, `after`, ext, promoter, `time`, mark) "
      "VALUES (15, ?, '', '', ?, ?, ?, '更改分销商登陆微信')",
      {inv.user_id, ext, utils::Atoi(inv.promoter), NowMoment()});
  if (!log_st.ok()) logs::Error("move control log: ", log_st.message());
  return std::nullopt;
}

constexpr char kAgentByUnionid[] = "SELECT * FROM user WHERE unionid = ? LIMIT 1";

AgentInfo FromRow(const db::OneRow& row) {
  return {row.GetInt64("id"), row.GetInt64("region"), row.GetInt64("region2"), row.GetInt64("new_status"),
          row.Get("ban_status") == "1"};
}

// A new agent row. NULL for an absent phone or WeChat id: both are unique
// when set, and agents without them must not collide on ''.
Result<int64_t> InsertAgent(db::Executor& tx, const InvitationRecord& inv, const AccessTokenReply& token,
                            const WechatUser& user, int64_t new_status) {
  auto optional = [](const std::string& text) { return text.empty() ? db::Arg(nullptr) : db::Arg(text); };
  return tx.Insert(
      "INSERT INTO user (openid, unionid, nickname, avatar, phone, wechat_id, new_status, platform, region, "
      "region2, invitation_flag, affid) VALUES (?, ?, ?, ?, ?, ?, ?, 'w', ?, 0, ?, ?)",
      {token.openid, token.unionid, user.nickname, user.headimgurl, optional(inv.phone),
       optional(inv.wechat_id), new_status, inv.region, inv.phone.empty() ? 0 : 1, utils::Atoi(inv.affid)});
}

// Holds a MariaDB named lock on the connection of `tx` and releases it on
// the same connection before the transaction ends.
class NamedLock {
 public:
  NamedLock(db::Tx& tx, std::string name) : tx_(tx), name_(std::move(name)) {}
  ~NamedLock() { Release(); }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  bool Acquire(int seconds) {
    auto [row, st] = tx_.SelectOne("SELECT GET_LOCK(?, ?) AS got", {name_, seconds});
    if (!st.ok()) logs::Error("get lock: ", st.message());
    held_ = st.ok() && row.Get("got") == "1";
    return held_;
  }

  void Release() {
    if (!held_) return;
    held_ = false;
    auto [row, st] = tx_.SelectOne("SELECT RELEASE_LOCK(?) AS released", {name_});
    if (!st.ok()) logs::Error("release lock: ", st.message());
  }

 private:
  db::Tx& tx_;
  std::string name_;
  bool held_ = false;
};

// Finds the agent of the union id, or creates one. Two first log-ins of one
// account at once must not make two rows, and the union id cannot be unique
// (staff-made agents carry ''), so look-up and insert run under a named lock
// held on the connection that inserts. The new row is committed before the
// lock is released, so the next holder's look-up (its first read, hence its
// snapshot) sees it; the look-up is a plain read, since locking reads of
// absent keys would take gap locks that deadlock first log-ins of different
// accounts.
Result<AgentInfo> FindOrCreateAgent(const InvitationRecord& inv, const AccessTokenReply& token,
                                    const WechatUser& user) {
  auto [tx, begin_st] = db::Obj()->Begin();
  if (!begin_st.ok()) {
    logs::Error("agent look-up: ", begin_st.message());
    return Result<AgentInfo>::Fail(kAgentLookupFailed);
  }
  NamedLock lock(*tx, "token4:" + user.unionid);
  if (!lock.Acquire(kCreateLockSeconds)) return Result<AgentInfo>::Fail(kCreateFailed);
  auto [row, st] = tx->SelectOne(kAgentByUnionid, {user.unionid});
  if (!st.ok()) {
    logs::Error("agent look-up: ", st.message());
    return Result<AgentInfo>::Fail(kAgentLookupFailed);
  }
  if (row.GetInt64("id") != 0) return {FromRow(row), {}};
  const int64_t new_status = inv.phone.empty() ? -2 : 3;
  auto [id, insert_st] = InsertAgent(*tx, inv, token, user, new_status);
  if (!insert_st.ok()) {
    // The store's text may quote the invitation's phone, which another agent holds.
    logs::Error("agent insert: ", utils::MaskValues(insert_st.message(), {inv.phone}));
    return Result<AgentInfo>::Fail(kCreateFailed);
  }
  // COMMIT as a statement keeps the connection for the release; the
  // transaction's own commit afterwards has nothing left to do.
  if (auto [done, commit_st] = tx->Exec("COMMIT"); !commit_st.ok()) {
    logs::Error("agent insert: ", commit_st.message());
    return Result<AgentInfo>::Fail(kCreateFailed);
  }
  lock.Release();
  if (Status st_end = tx->Commit(); !st_end.ok())
    logs::Error("agent insert, end of transaction: ", st_end.message());
  return {AgentInfo{id, inv.region, 0, new_status, false}, {}};
}

// Brand velisk registers no new agents: a plain look-up.
Result<AgentInfo> FindAgent(const WechatUser& user) {
  auto [row, st] = db::Obj()->SelectOne(kAgentByUnionid, {user.unionid});
  if (!st.ok()) {
    logs::Error("agent look-up: ", st.message());
    return Result<AgentInfo>::Fail(kAgentLookupFailed);
  }
  if (row.GetInt64("id") == 0) return Result<AgentInfo>::Fail("已停止注册分销商。");
  return {FromRow(row), {}};
}

}  // namespace

namespace {

bool IsIP(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The first entry of a comma-separated header when every entry is an IP.
std::optional<std::string> FirstWhenAllIPs(const std::string& header) {
  if (header.empty()) return std::nullopt;
  std::optional<std::string> first;
  for (const std::string& part : comm::Split(header, ",")) {
    std::string entry = Trim(part);
    if (!IsIP(entry)) return std::nullopt;
    if (!first) first = entry;
  }
  return first;
}

// Agent `inv`'s answer once the WeChat identity is known: steps that may
// move, find or create the agent, then the token.
void LogIn(router::Context& c, const configs::Config& conf, const WechatApp& app, const InvitationRecord& inv,
           const AccessTokenReply& token, const WechatUser& user) {
  if (inv.user_id > 0) {
    if (Refusal refused = MoveAgent(inv, token, user)) return comm::MsgData(c, 1, *refused);
  }
  const bool velisk = conf.Brand == "velisk";
  auto [agent, st] = velisk ? FindAgent(user) : FindOrCreateAgent(inv, token, user);
  if (!st.ok()) return comm::MsgData(c, 1, st.message());
  // Brand velisk records each log-in, also of an agent refused below as banned.
  if (velisk && conf.OpenDistribute == 0) {
    auto [changed, update_st] =
        db::Obj()->Update("UPDATE user SET openid = ?, login_time = ?, loginip = ? WHERE id = ?",
                          {token.openid, NowMoment(), ForwardedClientIP(c), agent.user_id});
    if (!update_st.ok()) {
      logs::Error("log-in update: ", update_st.message());
      return comm::MsgData(c, 1, kChangeFailed);
    }
  }
  if (agent.banned) return comm::MsgData(c, 1, "账号已被封停！");

  jwtauth::JWTClaimsUser claims;
  claims.Standard.IssuedAt = jwtauth::Now();
  claims.Standard.ExpiresAt = claims.Standard.IssuedAt + jwtauth::ExpireTime;
  claims.UserID = agent.user_id;
  claims.LoginType = 1;
  claims.Unionid = token.unionid;
  claims.Openid = token.openid;
  claims.PayType = app.pay_type;
  auto [signed_token, sign_st] = jwtauth::GenTokenUser(claims);
  comm::Json data = comm::Json::object();
  data["user_info"] = UserInfoRecord(user, agent, inv, signed_token);
  if (!sign_st.ok()) {
    logs::Error("shop token: ", sign_st.message());
    data["err_msg"] = sign_st.message();
  }
  comm::MsgData(c, 0, data, "ok");
}

}  // namespace

std::string ForwardedClientIP(const router::Context& c) {
  for (const char* header : {"X-Forwarded-For", "X-Real-IP"}) {
    const std::string value = c.Header(header);
    if (value.empty()) continue;
    if (auto first = FirstWhenAllIPs(value)) return *first;
    break;
  }
  return c.ClientIP();
}

void Token4(router::Context& c) {
  Token4Request req;
  comm::Binder b(c);
  b.Text("code", req.code)
      .Text("url", req.url)
      .Text("data", req.data)
      .Text("sign", req.sign)
      .Text("isIOS", req.isIOS);
  if (auto err = b.Error()) return comm::BindFailed(c, *err);
  auto conf = configs::Conf();

  InvitationRecord inv;
  if (!req.data.empty()) {
    // Records carry an agent's identity and a move link names the agent to
    // take over: only records the back office signed count.
    if (conf->LinkSignKey.empty() || !tools::VerifyLinkSign(req.data, req.sign, conf->LinkSignKey)) {
      logs::Waring("token4: record refused, sign does not match");
      return comm::MsgData(c, 1, "参数错误 err:签名错误");
    }
    auto [decoded, st] = utils::Base64Decode(req.data);
    if (!st.ok()) return comm::MsgData(c, 1, "参数错误 err:" + st.message());
    inv = ReadInvitation(decoded);
    logs::Info("userData:", MaskedRecord(decoded), " region:", inv.region, " time_stamp:", inv.time_stamp,
               " wechat_id:", inv.wechat_id, " phone:", inv.phone.empty() ? "" : utils::kMaskedPersonal,
               " invitation:", inv.invitation);
  }
  if (inv.time_stamp > 0 && inv.user_id == 0 && RefuseInvitation(c, inv)) return;
  const WechatApp app = ChooseApp(*conf, inv.mchid);

  if (req.code.empty()) {
    if (conf->Brand == "velisk" && conf->OpenDistribute == 1 && req.isIOS == "0" && inv.user_id == 0)
      DrawWebApplication(*conf, req.data, req.sign);
    return RedirectToWechat(c, *conf, app, req);
  }

  auto [token_body, token_st] = utils::Get(conf->WechatApi + "/sns/oauth2/access_token",
                                           {{"appid", app.app_id},
                                            {"secret", app.secret},
                                            {"code", req.code},
                                            {"grant_type", "authorization_code"}},
                                           kWechatHeaders, true);
  if (!token_st.ok()) {
    logs::Error(token_st.message());
    return comm::MsgData(c, 1, "ACCESS_TOKEN获取失败！请联系管理员处理");
  }
  auto [token, decode_st] = DecodeAccessToken(token_body);
  if (!decode_st.ok()) {
    logs::Error("access token reply: ", decode_st.message());
    return comm::MsgData(c, 1, token_body,
                         "ACCESS_TOKEN返回解析错误！请联系管理员处理" + decode_st.message());
  }
  if (token.unionid.empty() || token.openid.empty()) {
    logs::Error("Failed to obtain user information:", token.errcode, " ", token.errmsg);
    return comm::MsgData(c, 1, WithoutTokens(token), "正在返回登录！");
  }

  auto [user_body, user_st] =
      utils::Get(conf->WechatApi + "/sns/userinfo",
                 {{"access_token", token.access_token}, {"openid", token.openid}}, kWechatHeaders, true);
  if (!user_st.ok()) {
    logs::Error("user info: ", user_st.message());
    return comm::MsgData(c, 1, "获取用户信息失败！请联系管理员处理");
  }
  auto [user, user_decode_st] = DecodeWechatUser(user_body);
  if (!user_decode_st.ok()) {
    logs::Error("user info reply: ", user_decode_st.message());
    return comm::MsgData(c, 1, utils::Base64Encode(user_body), "获取用户信息失败2！请联系管理员处理");
  }
  if (!user.errmsg.empty()) {
    logs::Error("user info reply: ", user.errcode, " ", user.errmsg);
    return comm::MsgData(c, 1, utils::Base64Encode(user_body), "获取用户信息失败3！请联系管理员处理");
  }
  LogIn(c, *conf, app, inv, token, user);
}

}  // namespace korvane::api::buy
