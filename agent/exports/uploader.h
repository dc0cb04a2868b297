#pragma once
// Hands a finished export to the platform's return endpoint: the handoff's return address,
// or the platform's own one built from the configuration, with the handoff's token.
// Thread-safe; used by the watcher thread.

#include <boost/json/value.hpp>

#include <atomic>
#include <filesystem>
#include <optional>

#include "agent/activity/activity.h"
#include "agent/config/bridge_config.h"
#include "agent/handoff/manifest.h"
#include "agent/platform/clock.h"
#include "agent/platform/http_client.h"

namespace bridge {

class Uploader final {
 public:
  // While `abandon` is true, a running upload fails at once.
  Uploader(const BridgeConfig& config, HttpTransport& http, Activity& activity, const Clock& clock,
           const std::atomic<bool>& abandon)
      : config_(config), http_(http), activity_(activity), clock_(clock), abandon_(abandon) {}

  // Posts the export at `path` to the platform. Nothing when the handoff cannot be returned
  // (no token, no address); otherwise the platform's JSON reply (null: nothing). Fails with
  // BadValue (too large), TransferError or JsonError.
  std::optional<boost::json::value> upload_returned_file(const HandoffManifest& manifest,
                                                         const std::filesystem::path& path) const;

 private:
  const BridgeConfig& config_;
  HttpTransport& http_;
  Activity& activity_;
  const Clock& clock_;
  const std::atomic<bool>& abandon_;
};

}  // namespace bridge
