#pragma once
// The program's entry point and serving loop.

#include "agent/config/bridge_config.h"

namespace bridge {

// Runs the bridge with a loaded configuration until SIGINT or SIGTERM: constructs the
// service with the upload callback, starts the watcher, binds the server, serves, then stops
// the server and the watcher, in that order. Fails with a BridgeError at start-up.
void serve(const BridgeConfig& config, const std::filesystem::path& config_path);

// Parses the command line, loads the configuration, saves it straight back and serves.
// Returns the process exit status: 0 after a stop by signal or --help, 2 for a bad command
// line, 1 for a start-up failure.
int run_main(int argc, char** argv);

}  // namespace bridge
