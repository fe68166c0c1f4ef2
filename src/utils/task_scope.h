#pragma once
// One task's span on its thread (a request's handler on a worker). A layer
// that keeps something for the length of a task (a pooled store connection
// for all of a request's statements) registers its release here, and the
// scope gives it back when the task ends. Without a scope, nothing is kept.
#include <functional>
#include <utility>
#include <vector>

namespace korvane::utils {

class TaskScope {
 public:
  TaskScope() : outer_(current_) { current_ = this; }
  // Releases run most recent first, before the outer scope is current again.
  ~TaskScope() {
    while (!at_end_.empty()) {
      std::function<void()> release = std::move(at_end_.back());
      at_end_.pop_back();
      release();
    }
    current_ = outer_;
  }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // The innermost scope open on this thread, or null.
  static TaskScope* Current() { return current_; }
  void AtEnd(std::function<void()> release) { at_end_.push_back(std::move(release)); }
  // What can be given back early, before the thread waits on something slow
  // (an outside service): each hook runs at every LetGo and stays
  // registered, so it must do nothing when there is nothing to give back.
  // A hook gives false when what it keeps cannot wait now (an open
  // transaction beyond its bound): the wait must not begin.
  void BeforeWait(std::function<bool()> hook) { before_wait_.push_back(std::move(hook)); }
  // Runs the current scope's BeforeWait hooks (nothing without a scope);
  // false when one of them gave false.
  static bool LetGo() {
    if (!current_) return true;
    bool may_wait = true;
    for (const auto& hook : current_->before_wait_) may_wait = hook() && may_wait;
    return may_wait;
  }

 private:
  static inline thread_local TaskScope* current_ = nullptr;
  TaskScope* outer_;
  std::vector<std::function<void()>> at_end_;
  std::vector<std::function<bool()>> before_wait_;
};

}  // namespace korvane::utils
