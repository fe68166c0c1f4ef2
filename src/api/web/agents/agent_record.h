#pragma once
// The agent record (table `user`) and the operation log `ctl_log` as the
// staff actions on one agent share them: agent ids and counts read from the
// form, the status labels, the operation-log row, and the start of every
// action: a transaction holding the agent's row locked.
//
//   std::optional<int64_t> id = AgentId(c.PostForm("id"));
//   auto locked = LockAgent(*db, "SELECT region2 FROM user WHERE id = ? FOR UPDATE", *id);
//   if (!locked.status.ok()) return Failed(c, "", "更新失败", locked.status);
//   if (locked.row.empty()) return comm::MsgData(c, 1, "", "分销商不存在");
//   ... locked.tx->Exec(...); InsertCtlLog(*locked.tx, {...}); locked.tx->Commit();
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "comm/json_fwd.h"
#include "db/database.h"
#include "router/context.h"
#include "tools/dates.h"
#include "utils/status.h"

namespace korvane::api::web {

// An agent id from a form text: decimal digits naming a positive id;
// nothing for anything else (blanks, signs, letters, overflow).
std::optional<int64_t> AgentId(std::string_view text);

// A stock count from a form text: a text that is no whole number counts as
// 0, which every count check refuses; a whole number beyond 32 bits (the
// range of the stock columns) is no count at all, and the caller refuses it
// as out of range.
std::optional<int64_t> CountOf(std::string_view text);

// The label of `new_status` ("等待付款" ... "封停"); a value outside -2..4
// keeps its text; a `ban_status` of exactly "1" gives "封停" whatever.
std::string StatusLabel(const std::string& new_status, const std::string& ban_status);

// The clock of the tokens as local time: "YYYY-MM-DD HH:MM:SS" and the day.
std::string NowText();
tools::Day Today();

// One row of `ctl_log`; `time` defaults to NowText().
struct CtlLog {
  CtlLog(int64_t type, int64_t user_id, int64_t promoter, std::string mark, std::string ext)
      : type(type), user_id(user_id), promoter(promoter), mark(std::move(mark)), ext(std::move(ext)) {}
  int64_t type;
  int64_t user_id;
  int64_t promoter;
  std::string mark;
  std::string ext;
  int64_t admin_id = 0;
  std::string before;
  std::string after;
  std::string time;
};
// The new row's id.
Result<int64_t> InsertCtlLog(db::Executor& ex, const CtlLog& row);

// A transaction and the agent's row read in it by `query` (one "?" for the
// id, ending in FOR UPDATE): the row stays locked until the commit, so the
// checks made on it still hold when the writes land. An empty row: no agent.
struct LockedAgent {
  std::unique_ptr<db::Tx> tx;
  db::OneRow row;
  Status status;
};
LockedAgent LockAgent(db::Database& db, std::string_view query, int64_t id);

// Logs the failure at ERR and answers err 1 with `msg`.
void Failed(router::Context& c, const comm::Json& data, const std::string& msg, const Status& st);

}  // namespace korvane::api::web
