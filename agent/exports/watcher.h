#pragma once
// The background thread that runs export passes: at the configured pace, sooner when a change
// is notified, an export's stability wait or pause ends, an upload finishes or a person asks.
// Start and stop from one controlling thread.

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/activity/activity.h"
#include "agent/common/stop_event.h"
#include "agent/config/bridge_config.h"
#include "agent/exports/export_tracker.h"
#include "agent/exports/scanner.h"
#include "agent/platform/system/clock.h"

namespace bridge {

class ExportWatcher final {
 public:
  // `abandon_transfers` is set when the watcher stops, so that running uploads end at once,
  // and cleared at the next start. `workspace_root` is where the passes keep their stores:
  // when a pass fails, whether it can be written tells people which trouble it is.
  ExportWatcher(const BridgeConfig& config, ExportScanner& scanner, ExportTracker& tracker,
                Activity& activity, const Clock& clock, std::atomic<bool>& abandon_transfers,
                std::filesystem::path workspace_root = {})
      : workspace_root_(std::move(workspace_root)),
        config_(config),
        scanner_(scanner),
        tracker_(tracker),
        activity_(activity),
        clock_(clock),
        abandon_transfers_(abandon_transfers) {}
  ~ExportWatcher() { stop_watching(); }
  ExportWatcher(const ExportWatcher&) = delete;
  ExportWatcher& operator=(const ExportWatcher&) = delete;

  // Starts the thread unless it runs.
  void start_watching();
  // Stops the thread and the uploads; what they did not finish is offered again.
  void stop_watching();

 private:
  void watch_loop();

  const std::filesystem::path workspace_root_;
  const BridgeConfig& config_;
  ExportScanner& scanner_;
  ExportTracker& tracker_;
  Activity& activity_;
  const Clock& clock_;
  std::atomic<bool>& abandon_transfers_;
  StopEvent stop_event_;
  std::thread watch_thread_;
  // Ready once the watcher thread has left its loop.
  std::future<void> watch_finished_;
};

}  // namespace bridge
