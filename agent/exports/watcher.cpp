// The background thread that runs an export scan at a steady pace.

#include <algorithm>
#include <chrono>

#include "agent/common/errors.h"
#include "agent/platform/system.h"
#include "agent/service/bridge_service.h"

namespace bridge {

void BridgeService::start_watching() {
  if (_watch_thread.joinable() && _watch_finished && !_watch_finished->load()) return;
  if (_watch_thread.joinable()) _watch_thread.join();
  _stop_event.clear();
  _abandon_transfers = false;
  _watch_finished = std::make_shared<std::atomic<bool>>(false);
  _watch_thread = std::thread([this, finished = _watch_finished] {
    set_current_thread_name("tevak-jianying-watch");
    _watch_loop();
    *finished = true;
    _stop_event.set();  // wakes a stop_watching that is waiting for the end
  });
}

void BridgeService::stop_watching() {
  _stop_event.set();
  if (!_watch_thread.joinable()) return;
  // The loop ends at the next test of the flag; a scan still uploading after 3 seconds has
  // its transfer abandoned (the export is offered again at the next start).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!_watch_finished->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _abandon_transfers = true;
  _watch_thread.join();
}

void BridgeService::_watch_loop() {
  const auto pause = std::chrono::duration<double>(std::max(0.5, config.export_poll_seconds));
  while (!_stop_event.is_set()) {
    try {
      scan_exports();
    } catch (...) {
      // A failed scan is repeated at the next pass; the files after the failure wait for it.
    }
    _stop_event.wait_for(pause);
  }
}

}  // namespace bridge
