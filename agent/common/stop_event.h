#pragma once
// A flag that threads can set, test, and wait on with a time-out. Thread-safe.

#include <chrono>
#include <condition_variable>

#include "agent/common/mutex.h"

namespace bridge {

class StopEvent final {
 public:
  void set() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  void clear() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    set_ = false;
  }
  bool is_set() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return set_;
  }
  // Waits until the flag is set or `timeout` has passed; returns whether it is set.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mutex_) {
    const auto deadline = wait_deadline(timeout);
    MutexLock lock(mutex_);
    while (!set_) {
      if (lock.wait_until(changed_, deadline) == std::cv_status::timeout) break;
    }
    return set_;
  }

 private:
  mutable Mutex mutex_;
  std::condition_variable changed_;
  bool set_ GUARDED_BY(mutex_) = false;
};

}  // namespace bridge
