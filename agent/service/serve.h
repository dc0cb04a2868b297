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
// configuration file, kept in its ".bak" copy), and lets the status page move a kept value
// into the setting it was nearly spelled as, which removes it from `unknown_members`. Returns
// true when it stopped for that, to be started again with the rewritten file; false after a
// stop by signal or request. With `open_page`, opens the status page in
// the browser once the bridge listens. Where there is a desktop, the bridge shows itself there
// while it serves (see DesktopPresence). Fails with a BridgeError at start-up.
bool serve(const BridgeConfig& config, const std::filesystem::path& config_path,
           std::vector<std::string>& unknown_members, bool open_page = false);

// Parses the command line, loads the configuration, saves it straight back (keeping the file
// as it was in "<name>.bak" first when it holds members that are no settings) and serves.
// With --open, or started where there is a desktop while a bridge already serves the
// configured port, opens the status page instead of failing. A start that fails is shown in a
// message box where nobody would read the standard error (see start_failure_needs_a_window),
// and logged. Returns the process exit status: 0 after a stop by signal or --help, 2 for a
// bad command line, 1 for a start-up failure.
int run_main(int argc, char** argv);

}  // namespace bridge
