#pragma once
// The jobs that staff may run by name through the manual job trigger, and
// what each is given.
#include <cstdint>
#include <functional>
#include <string_view>

#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// The argument a job takes from the trigger's request.
enum class Argument { kNone, kDay, kNum };

struct TriggerJob {
  std::string_view name;
  Argument argument;
  std::function<Status(const Env& env, std::string_view day, int64_t num)> run;
};

// The job of exactly this name (letter case included); null for any other.
const TriggerJob* FindTriggerJob(std::string_view name);

}  // namespace korvane::crontab
