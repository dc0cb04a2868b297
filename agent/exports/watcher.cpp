// The background thread that runs an export scan at a steady pace.

#include <algorithm>
#include <chrono>
#include <future>

#include "agent/common/clock.h"
#include "agent/common/errors.h"
#include "agent/platform/system.h"
#include "agent/service/bridge_service.h"

namespace bridge {

void BridgeService::start_watching() {
  if (_watch_thread.joinable() &&
      _watch_finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;
  }
  if (_watch_thread.joinable()) _watch_thread.join();
  _stop_event.clear();
  _abandon_transfers = false;
  std::promise<void> finished;
  _watch_finished = finished.get_future();
  _watch_thread = std::thread([this, finished = std::move(finished)]() mutable {
    set_current_thread_name("tevak-jianying-watch");
    _watch_loop();
    finished.set_value();
  });
}

void BridgeService::stop_watching() {
  _stop_event.set();
  if (!_watch_thread.joinable()) return;
  // The loop ends at the next test of the flag; a scan still uploading after 3 seconds has
  // its transfer abandoned (the export is offered again at the next start).
  if (_watch_finished.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    _abandon_transfers = true;
  }
  _watch_thread.join();
}

void BridgeService::_watch_loop() {
  constexpr double kMinimumPause = 0.5;
  const double pause = std::max(kMinimumPause, config.export_poll_seconds);
  while (!_stop_event.is_set()) {
    try {
      scan_exports();
    } catch (...) {
      // A failed scan is repeated at the next pass; the files after the failure wait for it.
    }
    const double scan_end = steady_seconds();
    double next = scan_end + pause;
    // An export whose stability wait ends before the next pass is looked at when it ends.
    const double wall_now = wall_clock_seconds();
    for (const auto& [path, observation] : _export_observations) {
      const double ready = observation.first_seen + std::max(0.0, config.export_stable_seconds);
      next = std::min(next, std::max(scan_end + kMinimumPause, scan_end + (ready - wall_now)));
    }
    // A change notified meanwhile is looked at without waiting for the full pause.
    for (double now = scan_end; now < next && !_stop_event.is_set(); now = steady_seconds()) {
      if (!_export_tracker.notifying()) {
        _stop_event.wait_for(std::chrono::duration<double>(next - now));
        break;
      }
      const int slice_ms = static_cast<int>(std::min(0.25, next - now) * 1000) + 1;
      if (_export_tracker.wait(slice_ms)) {
        next = std::min(next, std::max(scan_end + kMinimumPause, now));
        _stop_event.wait_for(std::chrono::duration<double>(std::max(0.0, next - now)));
        break;
      }
    }
  }
}

}  // namespace bridge
