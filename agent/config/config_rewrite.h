#pragma once
// Changing the configuration file while the bridge runs: a setting the person changes on the
// status page, an origin a pairing allows. Every such change goes through here, so that two
// made at once both stay. Thread-safe.

#include <filesystem>
#include <functional>

#include "agent/config/bridge_config.h"

namespace bridge {

// Applies `change` to the configuration the file at `path` holds now (not the one the bridge
// read at its start: an edit made since stays) and writes it back as the start does; returns
// what was written. One rewrite at a time within the process. Fails as BridgeConfig::load and
// save do, and with whatever `change` throws (the file is then left as it was).
BridgeConfig rewrite_config_file(const std::filesystem::path& path,
                                 const std::function<void(BridgeConfig&)>& change);

}  // namespace bridge
