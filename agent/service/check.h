#pragma once
// The self-check behind `--check`: reads the configuration without rewriting it and tells,
// one line per check, whether the set-up can work and what to do when it cannot.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/config/bridge_config.h"

namespace bridge {

// Prints "ok", "warn" or "fail" with the check's name and advice for each check to `out`;
// returns 0 when nothing failed and 1 otherwise.
int run_checks(const std::filesystem::path& config_path, std::ostream& out);

// The failures among the checks that decide a start (the configuration, its rewrite, the
// folders, the port), each as "<check>: <what is wrong>; <what to do>": what a start that
// fails says, in the words of `--check`.
std::vector<std::string> start_problems(const std::filesystem::path& config_path);

// What is said of a workspace at `root` that lies in the folder of a sync client (`client`).
std::string workspace_in_cloud_text(const std::string& root, const std::string& client);

// The pause between two looks at the folders of a workspace on a network share.
double share_poll_seconds(const BridgeConfig& config);

// What is said of a workspace folder on a network share.
std::string workspace_on_network_text(const std::string& folder, const std::string& kind,
                                      double poll_seconds);

// A port held by another program, or by a running bridge (`by_bridge`): what is said of it.
struct HeldPort {
  std::string text;
  bool by_bridge = false;
};
// Nothing when the port `config` names is free to listen on.
std::optional<HeldPort> held_port(const BridgeConfig& config);

}  // namespace bridge
