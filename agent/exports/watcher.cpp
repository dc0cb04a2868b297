#include "agent/exports/watcher.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/config/workspace.h"
#include "agent/platform/system/system.h"

namespace bridge {

void ExportWatcher::start_watching() {
  if (watch_thread_.joinable() &&
      watch_finished_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;
  }
  if (watch_thread_.joinable()) watch_thread_.join();
  stop_event_.clear();
  abandon_transfers_ = false;
  std::promise<void> finished;
  watch_finished_ = finished.get_future();
  watch_thread_ = std::thread([this, finished = std::move(finished)]() mutable {
    set_current_thread_name("tevak-jianying-watch");
    watch_loop();
    finished.set_value();
  });
}

void ExportWatcher::stop_watching() {
  stop_event_.set();
  tracker_.wake();
  // Running uploads end at once; what they did not finish is offered again at the next start.
  abandon_transfers_ = true;
  if (watch_thread_.joinable()) watch_thread_.join();
  try {
    scanner_.stop_uploads();
  } catch (const std::exception& e) {
    activity_.event(EventLevel::error, "scan_failed", {{"error", e.what()}});
  }
}

void ExportWatcher::watch_loop() {
  // Timed passes stay at least this far apart, whatever the configuration asks.
  constexpr double kMinimumPause = 0.5;
  // A pass for notified changes looks only at them, so it may follow sooner: a finished export
  // then starts its stability wait within this of being written.
  constexpr double kNotifiedPause = 0.1;
  // How often memory that the allocator keeps (the connection threads' among it) is given
  // back to the system while the bridge rests.
  constexpr double kTrimSeconds = 30.0;
  const double pause = std::max(kMinimumPause, config_.export_poll_seconds);
  std::string failure;
  double last_trim = clock_.steady_seconds();
  while (!stop_event_.is_set()) {
    if (clock_.steady_seconds() - last_trim >= kTrimSeconds) {
      release_free_memory();
      last_trim = clock_.steady_seconds();
    }
    const double started = clock_.wall_seconds();
    const double scan_start = clock_.steady_seconds();
    const std::string previous_failure = std::move(failure);
    failure.clear();
    try {
      scanner_.run_pass();
    } catch (const std::exception& e) {
      // Only the workspace's own files fail a pass (each export's trouble stays with it); the
      // pass is repeated, and a failure that repeats is logged when it begins.
      failure = e.what();
    }
    if (!failure.empty() && failure != previous_failure) {
      activity_.event(EventLevel::warning, "scan_failed", {{"error", failure}});
    }
    if (failure != previous_failure && !workspace_root_.empty()) {
      // Looked at when the trouble begins or ends, not at every pass: the probe writes a file.
      activity_.workspace_problem(failure.empty() ? std::string()
                                                  : why_not_writable(workspace_root_));
    }
    const double scan_end = clock_.steady_seconds();
    activity_.scan_finished(started, scan_end - scan_start, failure);
    double next = scan_end + pause;
    // An export whose stability wait (or pause) ends before the next pass is looked at when
    // it ends, however soon after this pass: a pass for it looks only at what is due.
    if (const auto ready = scanner_.next_stable_at()) {
      const double wait = *ready - clock_.wall_seconds();
      next = std::min(next, std::max(scan_end + kNotifiedPause, scan_end + wait));
    }
    // Asleep until the next pass is due, unless a change is notified or the tracker is woken
    // (a finished upload, a person's request, a stop): a bridge at rest wakes once a pass.
    const double now = clock_.steady_seconds();
    if (now >= next || stop_event_.is_set() || scanner_.has_news()) continue;
    if (!tracker_.wait(static_cast<int>((next - now) * 1000) + 1)) continue;
    if (stop_event_.is_set() || scanner_.has_news()) continue;
    // A change: looked at soon, but passes for changes keep their short distance.
    const double woken = clock_.steady_seconds();
    const double soon = std::min(next, std::max(scan_end + kNotifiedPause, woken));
    if (soon > woken) stop_event_.wait_for(std::chrono::duration<double>(soon - woken));
  }
}

}  // namespace bridge
