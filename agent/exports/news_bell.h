#pragma once
// Tells the watcher thread that something it acts on happened on another thread (an upload
// finished, a person asked for a retry, returns were paused or resumed), so that it can sleep
// until then rather than look every moment. Those who ring hold a shared copy and may outlive
// the listener: once it is disconnected, a ring does nothing. Thread-safe.

#include <functional>
#include <utility>

#include "agent/common/mutex.h"

namespace bridge {

class NewsBell final {
 public:
  void connect(std::function<void()> listener) {
    MutexLock lock(mutex_);
    listener_ = std::move(listener);
  }
  // Held while the listener runs, so that once `connect({})` returns none runs any more.
  void ring() const {
    MutexLock lock(mutex_);
    if (listener_) listener_();
  }

 private:
  mutable Mutex mutex_;
  std::function<void()> listener_ GUARDED_BY(mutex_);
};

}  // namespace bridge
