#include "root_routes.h"

#include <cstdint>
#include <ostream>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "logs/logs.h"
#include "tools/roomlogs.h"

namespace korvane::app {

namespace {

// The room-card tool's request record.
struct param {
  std::string UserID;
  std::string StDate;
  std::string SPDate;
  int64_t CType = 0;
};

// Written the way the log line has always shown the record: the values in
// field order inside braces.
std::ostream& operator<<(std::ostream& out, const param& p) {
  return out << "{" << p.UserID << " " << p.StDate << " " << p.SPDate << " " << p.CType << "}";
}

}  // namespace

router::Handler MpVerify(std::string code) {
  return [code = std::move(code)](router::Context& c) { c.Text(200, code); };
}

void RoomCard(router::Context& c) {
  param p;
  comm::Binder b(c);
  b.Text("uid", p.UserID, "required");
  b.Text("st_date", p.StDate, "required");
  b.Text("sp_date", p.SPDate, "required");
  b.Int("c_type", p.CType);
  if (auto err = b.Error()) return comm::BindFailed(c, *err);
  logs::Info("-------------------:", p);
  const db::Results rooms =
      tools::GetRoomLogs(p.StDate + " 00:00:00", p.SPDate + " 23:59:59", p.UserID, p.CType);
  comm::JSON(c, 200, comm::ToJson(rooms));
}

}  // namespace korvane::app
