#pragma once
// Shared between the line forming and the writer thread of the logger.
#include <chrono>
#include <memory>
#include <string>

#include "logs/logs.h"

namespace korvane::logs::detail {

struct Settings {
  std::string dir = "../log";
  std::string file = "logs";
  int level = kInf;
  bool savefile = false;
  std::string prefix;
};

// One consistent view of the settings; Init replaces it whole. The
// reference stays good until this thread calls again.
const std::shared_ptr<const Settings>& CurrentSettings();

std::chrono::system_clock::time_point Now();

// Hands a finished line to the writer thread, waiting while 100 lines are
// queued.
void Enqueue(std::string line);

}  // namespace korvane::logs::detail
