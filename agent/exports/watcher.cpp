#include "agent/exports/watcher.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/system.h"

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
  if (!watch_thread_.joinable()) return;
  // The loop ends at the next test of the flag; a scan still uploading after 3 seconds has
  // its transfer abandoned (the export is offered again at the next start).
  if (watch_finished_.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    abandon_transfers_ = true;
  }
  watch_thread_.join();
}

void ExportWatcher::watch_loop() {
  // Timed passes stay at least this far apart, whatever the configuration asks.
  constexpr double kMinimumPause = 0.5;
  // A pass for notified changes looks only at them, so it may follow sooner: a finished export
  // then starts its stability wait within this of being written.
  constexpr double kNotifiedPause = 0.1;
  const double pause = std::max(kMinimumPause, config_.export_poll_seconds);
  std::string failure;
  while (!stop_event_.is_set()) {
    const double started = clock_.wall_seconds();
    const double scan_start = clock_.steady_seconds();
    const std::string previous_failure = std::move(failure);
    failure.clear();
    try {
      scanner_.scan_exports();
    } catch (const std::exception& e) {
      // A failed scan is repeated at the next pass; the files after the failure wait for it.
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    // A failure that repeats at every pass (a broken manifest) is logged when it begins.
    if (!failure.empty() && failure != previous_failure) {
      activity_.event(EventLevel::warning, "scan_failed",
                      {{"path", path_to_utf8(scanner_.scan_at())}, {"error", failure}});
    }
    const double scan_end = clock_.steady_seconds();
    activity_.scan_finished(started, scan_end - scan_start, failure);
    double next = scan_end + pause;
    // An export whose stability wait ends before the next pass is looked at when it ends.
    if (const auto ready = scanner_.next_stable_at()) {
      const double wait = *ready - clock_.wall_seconds();
      next = std::min(next, std::max(scan_end + kMinimumPause, scan_end + wait));
    }
    // A change notified meanwhile is looked at without waiting for the full pause.
    for (double now = scan_end; now < next && !stop_event_.is_set();
         now = clock_.steady_seconds()) {
      if (!tracker_.notifying()) {
        stop_event_.wait_for(std::chrono::duration<double>(next - now));
        break;
      }
      const int slice_ms = static_cast<int>(std::min(0.25, next - now) * 1000) + 1;
      if (tracker_.wait(slice_ms)) {
        next = std::min(next, std::max(scan_end + kNotifiedPause, now));
        stop_event_.wait_for(std::chrono::duration<double>(std::max(0.0, next - now)));
        break;
      }
    }
  }
}

}  // namespace bridge
