#include "agent/config/workspace.h"

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/platform/files/network_folders.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

// Expanded, absolute against the working directory, symbolic links resolved where the path
// exists already.
fs::path resolve_folder(const std::string& text) {
  const auto expanded = path_from_utf8(expand_user(text));
  try {
    auto resolved = fs::weakly_canonical(fs::absolute(expanded.empty() ? fs::path(".") : expanded));
    if (resolved.has_relative_path() && resolved.filename().empty())
      resolved = resolved.parent_path();
    return resolved;
  } catch (const fs::filesystem_error& e) {
    throw IoError(std::string("cannot resolve the folder ") + text + ": " + e.what());
  }
}

}  // namespace

Workspace Workspace::locate(const BridgeConfig& config) {
  Workspace w;
  w.root = resolve_folder(config.workspace_dir);
  w.handoffs_dir = w.root / "handoffs";
  w.exports_dir = config.jianying_export_dir.empty() ? w.root / "exports"
                                                     : resolve_folder(config.jianying_export_dir);
  w.logs_dir = w.root / "logs";
  return w;
}

Workspace Workspace::open(const BridgeConfig& config) {
  auto w = locate(config);
  create_folders(w.handoffs_dir);
  create_folders(w.exports_dir);
  create_folders(w.logs_dir);
  return w;
}

std::string platform_origin(const BridgeConfig& config) {
  return http_origin(without_trailing_slashes(trim_ascii_space(config.platform_base_url)));
}

std::string why_not_writable(const fs::path& folder) {
  try {
    write_file_atomically(folder / ".bridge-check", "check");
    fs::remove(folder / ".bridge-check");
    return {};
  } catch (const std::exception& e) {
    return path_to_utf8(folder) + " cannot be written (" + e.what() + ")";
  }
}

std::optional<NetworkFolder> network_folder(const std::filesystem::path& root,
                                            const std::filesystem::path& exports_dir) {
  for (const auto& folder : {root, exports_dir}) {
    if (auto kind = network_file_system_of(folder)) return NetworkFolder{folder, std::move(*kind)};
  }
  return std::nullopt;
}

}  // namespace bridge
