#include "comm/clubapi.h"

#include <algorithm>
#include <cctype>

#include "configs/configs.h"
#include "logs/logs.h"
#include "utils/http.h"
#include "utils/peer_json.h"
#include "utils/utils.h"

namespace korvane::comm {

const std::map<std::string, std::string> exclude = {{"sign", "sign"}};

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
  for (const auto& [key, value] : r) escaped[key] = utils::QueryEscape(value);
  auto [joined, st] = JoinStr(escaped);
  if (!st.ok()) return Result<std::string>::Fail(st.message());
  std::string digest = utils::Md5Sum(joined + "&token=" + md5key);
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return {std::move(digest), {}};
}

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

Result<ClubReply> ClubRequest(const std::string& operation, ClubParams fields, ClubParams* posted) {
  auto conf = configs::Conf();
  fields["token"] = conf->ClubApiKey;
  auto [ok, sign] = GetSign(fields);
  if (!ok) return Result<ClubReply>::Fail(sign);
  fields["sign"] = sign;
  fields.erase("token");
  if (posted) *posted = fields;

  auto [body, st] = utils::PostMap(conf->ClubApi + operation, fields,
                                   {{"content-type", "application/x-www-form-urlencoded"}});
  if (!st.ok()) {
    logs::Error("club " + operation + " err:", st);
    return Result<ClubReply>::Fail(st.message());
  }
  auto [doc, parse] = utils::PeerJson::Parse(body);
  ClubReply reply;
  reply.Body = body;
  if (parse.ok()) {
    reply.HasStatus = doc.Has("status");
    doc.Int("status", reply.Status)
        .Text("msg", reply.Msg)
        .Any("data", reply.Data)
        .Bool("is_exist", reply.IsExist);
    parse = doc.status();
  }
  if (!parse.ok()) {
    logs::Error("club " + operation + " reply err:", parse);
    return Result<ClubReply>::Fail(parse.message());
  }
  return {std::move(reply), {}};
}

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

}  // namespace korvane::comm
