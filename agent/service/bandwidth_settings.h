#pragma once
// The bandwidth limits while the bridge runs: taken from the configuration at the start,
// changed from the status page, each change in force at once (transfers under way keep to it
// from their next piece) and saved to the configuration file by the usual rewrite, so that the
// next start keeps it. Thread-safe.

#include <boost/json/object.hpp>

#include <filesystem>

#include "agent/activity/activity.h"
#include "agent/common/mutex.h"
#include "agent/common/rate_limit.h"
#include "agent/config/bridge_config.h"
#include "agent/platform/system/clock.h"

namespace bridge {

class BandwidthSettings final {
 public:
  // Puts `config`'s limits in force on `bandwidth`. A change is written to the configuration
  // file at `config_path` and logged to `activity`.
  BandwidthSettings(Bandwidth& bandwidth, const BridgeConfig& config,
                    std::filesystem::path config_path, Activity& activity, const Clock& clock);

  // {"max_download_bytes_per_second": …, "max_upload_bytes_per_second": …}: the limits in
  // force, 0 for none.
  boost::json::object current() const;

  // Changes the limits `body` names (either or both members of `current`'s form) and returns
  // `current()`. Fails with BadValue (naming the member) when a value is no whole number of
  // bytes a second or a member is no limit, before anything changes; and as BridgeConfig::load
  // and save do, in which case the limits stay as they were.
  boost::json::object change(const boost::json::object& body) EXCLUDES(mutex_);

 private:
  Bandwidth& bandwidth_;
  const std::filesystem::path config_path_;
  Activity& activity_;
  const Clock& clock_;
  // One rewrite of the file at a time.
  Mutex mutex_;
};

}  // namespace bridge
