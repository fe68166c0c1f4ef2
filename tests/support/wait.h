#pragma once
// Waits for a condition a test can only poll (a row written, a key set, a
// count reached) under a generous ceiling, so that a busy machine only
// makes the test slower, never wrong.
#include <chrono>
#include <thread>

namespace korvane::testsupport {

// True once `done()` holds; false when `ceiling` passed first.
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds ceiling = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + ceiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace korvane::testsupport
