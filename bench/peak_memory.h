#pragma once
// Runs some work in a child process and prints its outcome, time
// and peak growth of resident memory, also per byte of its input: the peak
// is reset before the work (clear_refs) and read after it (VmHWM), and the
// child's address space may grow by at most `allowance`, so that work that
// would take the machine's memory reports the allocation refused instead.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace korvane::bench {

// A field of /proc/self/status in kB.
inline long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  }
  return -1;
}

// `work` returns the outcome to print.
inline void MeasureInChild(const std::string& what, std::size_t input_bytes, std::size_t allowance,
                           const std::function<std::string()>& work) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + allowance;
    const rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(3);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmRSS:");
    std::string outcome;
    const auto start = std::chrono::steady_clock::now();
    try {
      outcome = work();
    } catch (const std::bad_alloc&) {
      outcome = "out of the " + std::to_string(allowance >> 20) + " MB allowed";
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double grown = static_cast<double>(StatusKb("VmHWM:") - before) * 1024.0;
    std::printf("%-48s %9.1f KiB  %-8s %9.1f ms  peak %8.1f MB  %7.1f B/B\n", what.c_str(),
                static_cast<double>(input_bytes) / 1024.0, outcome.c_str(), ms, grown / 1048576.0,
                grown / static_cast<double>(input_bytes));
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) {
    std::printf("%-48s %9.1f KiB  the child died of signal %d\n", what.c_str(),
                static_cast<double>(input_bytes) / 1024.0, WTERMSIG(status));
  }
}

}  // namespace korvane::bench
