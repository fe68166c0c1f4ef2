/*
 * Turns a long address into a WeChat short link. Shorturl takes an access token from the WeChat
 * client, posts a long2short request with it and unpacks the reply. Each step that fails answers
 * err 1 and ends the request, so the link goes out only after the token, the transport, the
 * decoding and errcode have all passed.
 */
#include "api/web/admin/short_url.h"

#include <string>

#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "logs/logs.h"
#include "utils/http.h"
#include "utils/peer_json.h"
#include "wechat_jssdk/wechat.h"

namespace korvane::api::web {
namespace {

constexpr char kShortUrlPath[] = "/cgi-bin/shorturl";
constexpr char kUnreachable[] = "接口请求失败；";

}  // namespace

void Shorturl(router::Context& c) {
  auto [token, ok] = wechat_jssdk::Wechat.GetAccessToken();
  if (!ok) return comm::MsgData(c, 1, wechat_jssdk::PrintMap(token));
  const std::string access_token = token.value("access_token", "");

  comm::Json body = comm::Json::object();
  body["action"] = "long2short";
  body["long_url"] = c.PostForm("url");
  // The token travels in the query only; error texts of the HTTP layer
  // never carry a query.
  const std::string address = configs::Conf()->WechatApi + kShortUrlPath + "?access_token=" +
                              utils::QueryEscape(access_token);
  auto [answer, st] = utils::Post(address, comm::Render(body), {{"Content-Type", "raw"}});
  if (!st.ok()) {
    logs::Error("shorturl: ", st.message());
    return comm::MsgData(c, 1, kUnreachable + st.message());
  }

  auto [reply, parsed] = utils::PeerJson::Parse(answer);
  std::string errmsg, short_url;
  int64_t errcode = 0;
  if (parsed.ok()) reply.Int("errcode", errcode).Text("errmsg", errmsg).Text("short_url", short_url);
  // One status stands for both stages: the parse error when the text could not be parsed,
  // otherwise what the reader recorded while taking the three fields.
  const Status& decoded = parsed.ok() ? reply.status() : parsed;
  if (!decoded.ok()) {
    logs::Error("shorturl answer: ", decoded.message());
    return comm::MsgData(c, 1, kUnreachable + decoded.message());
  }
  // WeChat reports a refusal inside an answered request, so errcode is checked apart from the
  // transport status.
  if (errcode != 0) {
    logs::Error("shorturl refused: errcode ", errcode, " errmsg ", errmsg);
    return comm::MsgData(c, 1, errmsg, "请求失败");
  }
  comm::MsgData(c, 0, short_url, "ok");
}

}  // namespace korvane::api::web
