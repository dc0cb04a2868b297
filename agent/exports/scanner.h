#pragma once
// One export scan: the export files the tracker points at are matched to their handoffs,
// waited on until they stop changing, hashed, handed to the upload callback unless that
// content was returned already, and their returns recorded in the manifests. Belongs to the
// watcher thread; not thread-safe (manifest writes are shared with intake through
// `manifest_locks`).

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/striped_locks.h"
#include "agent/config/bridge_config.h"
#include "agent/exports/digest_store.h"
#include "agent/exports/export_tracker.h"
#include "agent/exports/matcher.h"
#include "agent/handoff/layout.h"
#include "agent/platform/clock.h"

namespace bridge {

// Hands a finished export to the platform. Returns the platform's reply, or nothing when the
// export cannot be returned; only that distinction matters to the scan.
using UploadCallback = std::function<std::optional<boost::json::value>(
    const HandoffManifest& manifest, const std::filesystem::path& path)>;

// What a scan remembers about an export file between scans.
struct ExportObservation {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  // Wall-clock seconds when this size and time were first seen.
  double first_seen = 0.0;
};

class ExportScanner final {
 public:
  ExportScanner(const BridgeConfig& config, const Layout& layout, ExportMatcher& matcher,
                ExportTracker& tracker, DigestStore& digests, StripedLocks& manifest_locks,
                Activity& activity, const Clock& clock, UploadCallback upload);

  // One scan; returns the exports recorded as returned, in visiting order. Fails with the
  // first error met; the exports after it wait for the next scan.
  std::vector<std::filesystem::path> scan_exports();

  // Adds the return of `file_name` with `digest` to the manifest file of the handoff `found`
  // belongs to, as that file is at this moment. False when that file now belongs to another
  // handoff and was left alone. Fails with IoError.
  bool record_return(const HandoffManifest& found, const std::string& file_name,
                     const std::string& digest);

  // The wall-clock time at which the first export now waiting has stood still long enough,
  // or nothing when none waits.
  std::optional<double> next_stable_at() const;

  // The export the last scan was at, for the log when it failed there.
  const std::filesystem::path& scan_at() const { return scan_at_; }

 private:
  // Shows an export's state in the feed, and logs it when it changed.
  void note_export(const std::filesystem::path& path, const std::string& handoff_id,
                   const std::string& state, const std::string& reason = {},
                   EventFields extra = {}) const;

  const BridgeConfig& config_;
  const Layout& layout_;
  ExportMatcher& matcher_;
  ExportTracker& tracker_;
  DigestStore& digests_;
  StripedLocks& manifest_locks_;
  Activity& activity_;
  const Clock& clock_;
  UploadCallback upload_;
  std::map<std::filesystem::path, ExportObservation> export_observations_;
  std::filesystem::path scan_at_;
};

}  // namespace bridge
