#include "agent/editor/editor.h"

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace fs = std::filesystem;

bool Editor::is_running() const { return processes_.is_running(std::string(kImageName)); }

std::string Editor::launch(const std::optional<fs::path>& source_path) const {
  if (executable_.empty()) return "not_configured";
  const auto executable = fs::absolute(path_from_utf8(expand_user(executable_)));
  std::error_code ec;
  const auto status = fs::status(executable, ec);
  // A path that cannot even be examined (access denied) cannot be started either.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return "launch_failed";
  }
  if (!fs::is_regular_file(status)) return "not_configured";

  const bool running = is_running();
  try {
    if (!running) processes_.start(executable, executable.parent_path());
    if (source_path) processes_.show_folder(source_path->parent_path());
  } catch (const IoError& e) {
    activity_.event(EventLevel::error, "editor_failed", {{"error", e.what()}});
    return "launch_failed";
  }
  return running ? "already_running" : "launched";
}

}  // namespace bridge
