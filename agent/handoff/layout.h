#pragma once
// Where a handoff's folders and files go, computed from the workspace and its manifest alone
// (nothing is read from or written to disk), and the cleaning of the names that come from the
// platform. Pure; thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/config/workspace.h"
#include "agent/handoff/manifest.h"

namespace bridge {

class Layout final {
 public:
  explicit Layout(Workspace workspace) : workspace_(std::move(workspace)) {}

  const Workspace& workspace() const { return workspace_; }

  // "<project>__<id>/<episode>/<scene>/<task>" when the handoff names a project and a task
  // number, else nothing.
  std::optional<std::filesystem::path> readable_handoff_dir(const HandoffManifest& m) const;
  // The readable folder, else the canvas folder, else the handoff id's folder.
  std::filesystem::path handoff_dir(const HandoffManifest& m) const;
  std::filesystem::path manifest_path(const HandoffManifest& m) const;
  std::filesystem::path export_dir(const HandoffManifest& m) const;
  // The source file's place; `url_name` names it when the manifest gives no file name.
  std::filesystem::path source_path(const HandoffManifest& m, std::string_view url_name = {}) const;

  static std::string safe_source_name(std::string_view source_name, std::string_view url_name = {});
  static std::string safe_canvas_key(std::string_view canvas_key);
  static std::string safe_directory_name(std::string_view value, std::string_view fallback);
  static std::string export_filename_prefix(const HandoffManifest& m);
  static std::string export_filename(const HandoffManifest& m);

 private:
  Workspace workspace_;
};

// A name that is one and the same file or folder name on Windows and elsewhere: not empty,
// not "." or "..", no separator, reserved or control character, no trailing dot or space, and
// no Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension).
bool is_portable_name(std::string_view name);

// The last non-empty segment of a URL's path ("/" and "\" both separate; "." skipped;
// query, fragment and ";" parameters dropped; no percent-decoding).
std::string url_name(std::string_view url);

}  // namespace bridge
