#pragma once
// Runs a piece of decoding in a child process whose address space may grow
// only by a fixed allowance: a reader that allocates what a peer's header
// declares meets std::bad_alloc there (the child dies), one that allocates
// as the bytes arrive returns. The child's exit tells which.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "hostile_replies.h"

namespace korvane::gsdkclient::testing {

// Runs `ok` in a child limited to `allowance` more bytes of address space;
// expects it to return true there. A child that runs out of its allowance
// (or of stack) dies of a signal instead, one whose `ok` is false exits 1.
template <class Check>
void ExpectWithinMemory(std::size_t allowance, Check&& ok, const std::string& what) {
  EXPECT_EXIT(
      {
        LimitAddressSpaceGrowth(allowance);
        std::_Exit(ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << what;
}

}  // namespace korvane::gsdkclient::testing
