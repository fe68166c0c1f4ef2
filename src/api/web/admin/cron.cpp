/*
 * Runs one named job inside the request, for staff of a single user type. The handler checks the
 * claims, then the fields, then the job's name and day, and only then starts the job. The job's
 * returned status, or an exception turned into a failure, decides between "ok" and an error text.
 */
#include "api/web/admin/cron.h"

#include <exception>
#include <string>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "crontab/trigger.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "utils/bulkhead.h"

namespace korvane::api::web {
namespace {

constexpr int64_t kAllRights = 9999;
constexpr char kBadRequest[] = "参数错误 CODE=1";

struct CronRequest {
  std::string cron_name;
  std::string day;
  std::string data_from;  // accepted, given to no job
  std::string data_to;
  int64_t num = 0;
};

// A job that throws answers as a failure, not as a broken request.
Status RunJob(const crontab::TriggerJob& job, const CronRequest& req) {
  try {
    // A job declared kDay gets the day and 0, one declared kNum gets "" and the number, and any
    // other gets "" and 0.
    return job.run(crontab::CurrentEnv(), job.argument == crontab::Argument::kDay ? req.day : "",
                   job.argument == crontab::Argument::kNum ? req.num : 0);
  } catch (const utils::RunPutAside&) {
    // This handler must stay first: handlers are tried in order, and the catch-all below would
    // otherwise turn the exception into a plain failure.
    throw;  // the request runs again, its job with it
  } catch (const std::exception& e) {
    logs::Error(job.name, " 执行异常:", e.what());
  } catch (...) {
    logs::Error(job.name, " 执行异常");
  }
  // The empty message makes Cron answer with its general failure text.
  return Status::Fail("");
}

}  // namespace

void Cron(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  // The type must match exactly, so 9998 is refused.
  if (claims->UserType != kAllRights) return comm::MsgData(c, 1, "权限不足");

  CronRequest req;
  comm::Binder b(c);
  b.Text("cron_name", req.cron_name, "required")
      .Text("day", req.day)
      .Text("dataFrom", req.data_from)
      .Text("dataTo", req.data_to)
      .Int("num", req.num);
  if (auto err = b.Error()) {
    logs::Error(*err);
    return comm::MsgData(c, 1, kBadRequest);
  }

  logs::Info("亲友圈对比开始接口");
  const crontab::TriggerJob* job = crontab::FindTriggerJob(req.cron_name);
  if (!job) return comm::MsgData(c, 1, "server 不存在！");
  // An empty day is let through to the job; only a day that is given and cannot be parsed is
  // refused.
  if (job->argument == crontab::Argument::kDay && !req.day.empty() && !tools::ParseDay(req.day)) {
    return comm::MsgData(c, 1, kBadRequest);
  }

  if (Status st = RunJob(*job, req); !st.ok()) {
    return comm::MsgData(c, 1, st.message().empty() ? "任务执行失败" : st.message());
  }
  comm::MsgData(c, 0, "ok");
}

}  // namespace korvane::api::web
