#pragma once
// The desktop editor as the bridge drives it: started when it is not running, and the
// handoff's source folder shown to the user. Thread-safe: any connection thread may call it.

#include <filesystem>
#include <optional>
#include <string>

#include "agent/activity/activity.h"
#include "agent/config/bridge_config.h"
#include "agent/platform/system/process.h"

namespace bridge {

class Editor final {
 public:
  // The editor's image name, as Windows lists its process.
  static constexpr std::string_view kImageName = "JianyingPro.exe";

  // `executable`: the configured path of the editor (`jianying_executable`), may be empty.
  Editor(std::string executable, Processes& processes, Activity& activity)
      : executable_(std::move(executable)), processes_(processes), activity_(activity) {}

  // Starts the editor unless it runs, then shows the folder of `source_path` when there is
  // one. "not_configured" (no executable file configured), "already_running", "launched" or
  // "launch_failed" (logged).
  std::string launch(const std::optional<std::filesystem::path>& source_path) const;

 private:
  bool is_running() const;

  std::string executable_;
  Processes& processes_;
  Activity& activity_;
};

}  // namespace bridge
