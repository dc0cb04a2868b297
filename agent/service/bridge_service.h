#pragma once
// The bridge put together: the workspace the configuration places, the activity log, and the
// modules that do the work, each handed what it uses. Nothing here does work of its own; it
// builds, wires and gives access (for the HTTP routes, the command line and tests).
//
// Threads: the configuration and the workspace are fixed at construction. Creation runs on
// connection threads; the export scan belongs to the watcher thread (or to a caller of
// `scan_exports` while the watcher does not run).

#include <atomic>
#include <filesystem>

#include "agent/activity/activity.h"
#include "agent/api/routes.h"
#include "agent/common/product.h"
#include "agent/common/striped_locks.h"
#include "agent/config/allowed_origins.h"
#include "agent/config/bridge_config.h"
#include "agent/config/pause_switch.h"
#include "agent/config/workspace.h"
#include "agent/creation/creation.h"
#include "agent/editor/editor.h"
#include "agent/exports/digest_store.h"
#include "agent/exports/export_tracker.h"
#include "agent/exports/manifest_cache.h"
#include "agent/exports/matcher.h"
#include "agent/exports/return_schedule.h"
#include "agent/exports/scanner.h"
#include "agent/exports/uploader.h"
#include "agent/exports/watcher.h"
#include "agent/handoff/catalog.h"
#include "agent/handoff/intake.h"
#include "agent/handoff/layout.h"
#include "agent/platform/env.h"

namespace bridge {

class BridgeService final {
 public:
  // Asks for finished exports to go to the platform through this service's `uploader()`.
  struct ToPlatform {};
  static constexpr ToPlatform to_platform{};

  // Creates the workspace's folders ("handoffs", "exports", "logs"); fails with IoError when
  // one cannot be created. Finished exports go to the platform (`to_platform`), or to
  // `upload` on the upload threads; without one, they are recorded as returned at once.
  BridgeService(BridgeConfig config, ToPlatform, Env env = Env::system());
  explicit BridgeService(BridgeConfig config, UploadCallback upload = {}, Env env = Env::system());
  ~BridgeService() { stop_watching(); }
  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  const BridgeConfig config;
  const Workspace workspace;
  // The log file and the activity feed: written from every thread.
  Activity activity;

  const Layout& layout() const { return layout_; }
  Intake& intake() { return intake_; }
  Creation& creation() { return creation_; }
  Uploader& uploader() { return uploader_; }
  ExportMatcher& matcher() { return matcher_; }
  HandoffCatalog& catalog() { return catalog_; }
  // The browser origins allowed now: the configuration's, and those paired since the start.
  AllowedOrigins& origins() { return origins_; }
  ExportScanner& scanner() { return scanner_; }

  ReturnSchedule& returns() { return schedule_; }
  // Whether returns are paused; kept in "<workspace>/.returns-paused.json".
  PauseSwitch& pause() { return pause_; }

  // The HTTP interface over this service's modules.
  Routes routes() {
    return bridge_routes(config, workspace, creation_, schedule_, activity, catalog_);
  }

  // One whole export scan, uploads included (see ExportScanner); only while the watcher does
  // not run.
  std::vector<std::filesystem::path> scan_exports() { return scanner_.scan_exports(); }
  void start_watching() { watcher_.start_watching(); }
  // Stops the watcher and its uploads; what they did not finish is offered again.
  void stop_watching() { watcher_.stop_watching(); }
  // Makes the next scan walk every export folder and manifest, as the first one does.
  void walk_exports_next_scan() { tracker_.walk_next_time(); }
  // Makes running and later source downloads fail at once; called when the bridge stops.
  void abandon_downloads() { intake_.abandon_downloads(); }

 private:
  Env env_;
  AllowedOrigins origins_{config};
  PauseSwitch pause_;
  Layout layout_;
  StripedLocks manifest_locks_;
  std::atomic<bool> abandon_transfers_{false};
  ManifestProblems manifest_problems_;
  HandoffCatalog catalog_;
  Editor editor_;
  Intake intake_;
  Creation creation_;
  Uploader uploader_;
  ExportTracker tracker_;
  ManifestCache manifest_cache_;
  ExportMatcher matcher_;
  DigestStore digests_;
  ReturnSchedule schedule_;
  ExportScanner scanner_;
  // Last, so that it stops first.
  ExportWatcher watcher_;
};

}  // namespace bridge
