#pragma once
// The program's entry point and serving loop.

#include <filesystem>
#include <string>
#include <vector>

#include "agent/config/bridge_config.h"

namespace bridge {

// Runs the bridge with a loaded configuration until SIGINT or SIGTERM: constructs the
// service with the upload callback, starts the watcher, binds the server, serves, then stops
// the server and the watcher, in that order; logs each of `unknown_members` (found in the
// configuration file, kept in its ".bak" copy). Fails with a BridgeError at start-up.
void serve(const BridgeConfig& config, const std::filesystem::path& config_path,
           const std::vector<std::string>& unknown_members = {});

// Parses the command line, loads the configuration, saves it straight back (keeping the file
// as it was in "<name>.bak" first when it holds members that are no settings) and serves.
// Returns the process exit status: 0 after a stop by signal or --help, 2 for a bad command
// line, 1 for a start-up failure.
int run_main(int argc, char** argv);

}  // namespace bridge
