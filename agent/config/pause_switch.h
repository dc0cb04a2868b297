#pragma once
// Whether returns are paused, as the person set it from the notification-area icon: while
// paused no new upload starts (exports ready to go wait) and source downloads wait before
// they fetch anything. The setting is kept in a small file of the workspace so that it
// survives a restart; a file that cannot be read counts as "not paused". Thread-safe.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/common/mutex.h"

namespace bridge {

class PauseSwitch final {
 public:
  // Reads the setting from `file` (nothing there: not paused). With an empty path the
  // setting lives in memory only.
  explicit PauseSwitch(std::filesystem::path file);
  PauseSwitch(const PauseSwitch&) = delete;
  PauseSwitch& operator=(const PauseSwitch&) = delete;

  bool paused() const { return paused_.load(); }

  // Sets and stores the setting, then tells the listeners (on the caller's thread) when it
  // changed. Fails with IoError when it cannot be stored; the setting then stays as it was.
  void set_paused(bool paused);

  // Called after each change with the new setting; add listeners before other threads use
  // the switch.
  void on_change(std::function<void(bool)> listener);

  // Returns at once when not paused; otherwise waits until resumed or until `abandon` turns
  // true (looked at every 100 ms). Returns whether returns run (false: abandoned).
  bool wait_while_paused(const std::atomic<bool>& abandon) const;

  // Why the file could not be read at construction, or empty.
  const std::string& load_error() const { return load_error_; }

 private:
  const std::filesystem::path file_;
  std::atomic<bool> paused_{false};
  std::string load_error_;
  // Changes are stored one at a time and in the order they take effect, and a waiter looks
  // and waits under it so that no change slips between the two; `paused()` reads without it.
  mutable Mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::function<void(bool)>> listeners_ GUARDED_BY(mutex_);
};

}  // namespace bridge
