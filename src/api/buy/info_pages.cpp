// The shop's information pages. Notices and slides are kept by staff in the
// back office; these routes only read them.
#include "api/buy/info_pages.h"

#include "api/buy/clock.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "utils/http.h"

namespace korvane::api::buy {
namespace {

// A pop-up notice is listed only inside its window "first/last" (days
// compared as text); a window without "/" cannot be read and hides nothing.
bool Listed(const db::OneRow& notice, const std::string& today) {
  const std::string window = notice.Get("pop_time");
  if (notice.Get("pop") != "1" || window.empty()) return true;
  const auto slash = window.find('/');
  if (slash == std::string::npos) return true;
  return window.substr(0, slash) <= today && today <= window.substr(slash + 1);
}

}  // namespace

void Introduce(router::Context& c) { comm::MsgData(c, 0, configs::Conf()->Introduce, "ok"); }

void LearnMore(router::Context& c) { c.Status(200); }

void GetSlide(router::Context& c) {
  auto slides = db::Obj()->Select("SELECT url FROM slide");
  if (!slides.ok()) logs::Error("slides: ", slides.status.message());
  comm::MsgData(c, 0, comm::ToJson(slides), "ok");
}

void NoticeList(router::Context& c) {
  auto [rows, st] = db::Obj()->Select(
      "SELECT id, title, create_time, top, pop, pop_time FROM notice WHERE `type` = 0 AND `enable` = 1 "
      "ORDER BY top DESC, `rank` DESC, id DESC");
  if (!st.ok()) {
    logs::Error("notice list: ", st.message());
    return comm::MsgData(c, 0, nullptr, "ok");
  }
  const std::string today = tools::FormatDay(Today());
  comm::Json listed = comm::Json::array();
  for (const db::OneRow& row : rows)
    if (Listed(row, today)) listed.push_back(comm::ToJson(row));
  comm::MsgData(c, 0, listed.empty() ? comm::Json(nullptr) : listed, "ok");
}

void NoticeInfo(router::Context& c) {
  const std::string id = c.PostForm("id");
  if (id.empty()) return comm::MsgData(c, 1, "参数错误");
  auto notice =
      db::Obj()->Select("SELECT title, content, create_time, signature FROM notice WHERE id = ?", {id});
  if (!notice.ok()) logs::Error("notice: ", notice.status.message());
  comm::MsgData(c, 0, comm::ToJson(notice), "ok");
}

void GameShare(router::Context& c) {
  auto conf = configs::Conf();
  const std::string& site = conf->Brand == "velisk" ? conf->MobileSiteVelisk : conf->MobileSiteMorlen;
  auto [body, st] = utils::Get(site + "/api/indexList", {}, {}, true);
  if (!st.ok()) {
    logs::Error("res err1:", st.message());
    return comm::MsgData(c, 1, "请求失败");
  }
  // Parsed keeping the site's own key order: "data" passes through unchanged.
  comm::Json reply = comm::Json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    logs::Error("game share: the mobile site's reply is not a JSON object");
    return comm::MsgData(c, 0, nullptr, "ok");
  }
  comm::MsgData(c, 0, reply.contains("data") ? reply["data"] : comm::Json(nullptr), "ok");
}

}  // namespace korvane::api::buy
