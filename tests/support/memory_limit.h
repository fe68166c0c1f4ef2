#pragma once
// A cap on how much more a test's process (usually a death test's child)
// may take: a decoder that builds what a peer's bytes declare meets
// std::bad_alloc there instead of taking the machine's memory.
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>

namespace korvane::testsupport {

// Lets the process's address space grow by `allowance` bytes beyond what it
// has now; an allocation past that throws std::bad_alloc.
inline void LimitAddressSpaceGrowth(std::size_t allowance) {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + allowance;
  const rlimit bound{limit, limit};
  if (setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(3);
}

}  // namespace korvane::testsupport
