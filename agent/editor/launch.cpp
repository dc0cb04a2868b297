// Bringing the editor up and showing the user the downloaded source.

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/process.h"
#include "agent/platform/system.h"
#include "agent/service/bridge_service.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kEditorImage = "JianyingPro.exe";
}

bool BridgeService::is_jianying_running() const {
  if (!kIsWindows) return false;
  const auto listing = list_processes_named(std::string(kEditorImage));
  if (!listing || listing->empty()) return false;
  return case_fold(*listing).find(case_fold(kEditorImage)) != std::string::npos;
}

std::string BridgeService::launch_jianying(const std::optional<fs::path>& source_path) const {
  if (config.jianying_executable.empty()) return "not_configured";
  const auto executable = fs::absolute(path_from_utf8(expand_user(config.jianying_executable)));
  std::error_code ec;
  const auto status = fs::status(executable, ec);
  // A path that cannot even be examined (access denied) cannot be started either.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return "launch_failed";
  }
  if (!fs::is_regular_file(status)) return "not_configured";

  const bool running = is_jianying_running();
  try {
    if (!running) start_detached(executable, executable.parent_path());
    if (source_path && kIsWindows) open_folder(source_path->parent_path());
  } catch (const IoError& e) {
    activity.event(EventLevel::error, "editor_failed", {{"error", e.what()}});
    return "launch_failed";
  }
  return running ? "already_running" : "launched";
}

}  // namespace bridge
