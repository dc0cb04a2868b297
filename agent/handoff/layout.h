#pragma once
// Where a handoff's folders and files go, computed from the workspace and its manifest alone
// (nothing is read from or written to disk; the handoff catalog names the manifest file), and
// the cleaning of the names that come from the platform: every name that becomes part of a
// path is in Unicode composed form and valid on Windows and elsewhere. Pure; thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/workspace.h"
#include "agent/handoff/manifest.h"

namespace bridge {

// Every place of one handoff, for a given handoff folder.
struct HandoffPlaces {
  std::filesystem::path handoff_dir;
  std::filesystem::path manifest;
  std::filesystem::path source;
  std::filesystem::path export_dir;
};

class Layout final {
 public:
  explicit Layout(Workspace workspace) : workspace_(std::move(workspace)) {}

  const Workspace& workspace() const { return workspace_; }

  // "<project>__<id>/<episode>/<scene>/<task>" when the handoff names a project and a task
  // number, else nothing. The project level keeps 8 characters of the cleaned project id.
  std::optional<std::filesystem::path> readable_handoff_dir(const HandoffManifest& m) const;
  // The readable folders the handoff may take, in order: the one above; then, when the
  // cleaned project id is longer, one that keeps all of it; then that one with "__" and the
  // cleaned task id after the task level. Creation takes the first that holds no other
  // project's or task's handoff. Empty when the handoff has no readable folder.
  std::vector<std::filesystem::path> readable_handoff_dirs(const HandoffManifest& m) const;
  // The readable folder, else the canvas folder, else the handoff id's folder.
  std::filesystem::path handoff_dir(const HandoffManifest& m) const;
  std::filesystem::path manifest_path(const HandoffManifest& m) const;
  std::filesystem::path export_dir(const HandoffManifest& m) const;
  // The source file's place; `url_name` names it when the manifest gives no file name.
  std::filesystem::path source_path(const HandoffManifest& m, std::string_view url_name = {}) const;
  // The places of the handoff when its folder is `handoff_dir` (one of the above).
  HandoffPlaces places_in(const HandoffManifest& m, std::filesystem::path handoff_dir,
                          std::string_view url_name = {}) const;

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
// no Windows device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 and COM or LPT
// with a superscript 1-3, with any extension).
bool is_portable_name(std::string_view name);

// The last non-empty segment of a URL's path ("/" and "\" both separate; "." skipped;
// query, fragment and ";" parameters dropped; no percent-decoding).
std::string url_name(std::string_view url);

}  // namespace bridge
