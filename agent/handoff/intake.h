#pragma once
// Handoff creation: the payload checked and turned into a manifest, the handoff's folders laid
// out, its source downloaded, its manifest written and the editor started; and the check of
// a source name before creation. Thread-safe: every connection thread may create at once. The
// checks, the folders, the naming of the downloaded file and the manifest write happen one
// creation at a time; transfers run side by side.

#include <boost/json/object.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/activity/activity.h"
#include "agent/common/striped_locks.h"
#include "agent/config/bridge_config.h"
#include "agent/editor/editor.h"
#include "agent/handoff/layout.h"
#include "agent/handoff/manifest.h"
#include "agent/platform/clock.h"
#include "agent/platform/files.h"
#include "agent/platform/http_client.h"

namespace bridge {

// Everything the reply to a creation tells the page.
struct CreatedHandoff {
  HandoffManifest manifest;
  std::filesystem::path handoff_dir;
  // The first entry, in path order, of the handoff's source folder; in a folder that several
  // handoffs share it need not be this handoff's file.
  std::optional<std::filesystem::path> source_path;
  std::filesystem::path export_dir;
  std::string export_file_prefix;
  std::string export_file_name;
  // What `Editor::launch` answered.
  std::string editor_status;
};

class Intake final {
 public:
  // `manifest_locks` is shared with whoever else rewrites manifest files.
  Intake(const BridgeConfig& config, const Layout& layout, HttpTransport& http,
         const Editor& editor, Activity& activity, const Clock& clock,
         StripedLocks& manifest_locks);

  // Creates the handoff the payload describes. Fails with BadValue, NameConflict,
  // TransferError (download) or IoError (disk); a failed download leaves no partial file and
  // no manifest.
  CreatedHandoff create_handoff(const boost::json::object& payload);

  // {"available", "sourcePath", "sourceFileName"} for a source name in a canvas folder.
  boost::json::object check_source_name(const boost::json::object& payload) const;

  // Fetches the source media into a hidden file of the source folder and returns it complete
  // but not yet under its name (NewFile::commit gives it the name). Fails as creation does.
  std::unique_ptr<NewFile> download_source(const HandoffManifest& manifest);

  // Makes running and later source downloads fail at once; called when the bridge stops.
  void abandon_downloads() { abandon_downloads_ = true; }

 private:
  const BridgeConfig& config_;
  const Layout& layout_;
  HttpTransport& http_;
  const Editor& editor_;
  Activity& activity_;
  const Clock& clock_;
  StripedLocks& manifest_locks_;
  std::atomic<bool> abandon_downloads_{false};
  std::mutex handoff_lock_;
  // Sources being downloaded by path, and how many times each; guarded by handoff_lock_.
  std::map<std::filesystem::path, int> downloads_in_flight_;
};

}  // namespace bridge
