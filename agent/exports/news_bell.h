#pragma once
// Tells the watcher thread that something it acts on happened on another thread (an upload
// finished, a person asked for a retry, returns were paused or resumed), so that it can sleep
// until then rather than look every moment. Those who ring hold a shared copy and may outlive
// the listener: once it is disconnected, a ring does nothing. Thread-safe.

#include <functional>
#include <mutex>
#include <utility>

namespace bridge {

class NewsBell final {
 public:
  void connect(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  // Held while the listener runs, so that once `connect({})` returns none runs any more.
  void ring() const {
    std::lock_guard lock(mutex_);
    if (listener_) listener_();
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> listener_;
};

}  // namespace bridge
