#pragma once
// Handoff creation: the payload checked and turned into a manifest, the handoff's folders laid
// out, the editor started (while the source downloads), its source downloaded and its
// manifest written; and the check of a source name before creation. Thread-safe: every
// connection thread may create at once. The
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
#include <string_view>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/striped_locks.h"
#include "agent/config/bridge_config.h"
#include "agent/config/pause_switch.h"
#include "agent/editor/editor.h"
#include "agent/handoff/catalog.h"
#include "agent/handoff/layout.h"
#include "agent/handoff/manifest.h"
#include "agent/platform/files/files.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/system/clock.h"

namespace bridge {

// Everything the reply to a creation tells the page.
struct CreatedHandoff {
  HandoffManifest manifest;
  std::filesystem::path handoff_dir;
  // The file this creation downloaded, or the task's file of the same bytes it found there;
  // otherwise the first entry, in path order, of the
  // handoff's source folder (in a folder that several handoffs share, not necessarily this
  // handoff's file), or nothing.
  std::optional<std::filesystem::path> source_path;
  std::filesystem::path export_dir;
  std::string export_file_prefix;
  std::string export_file_name;
  // What `Editor::launch` answered.
  std::string editor_status;
};

class Intake final {
 public:
  // Downloads that run at once; a creation beyond them is answered "busy" before it fetches
  // anything, so that slow sources cannot hold every connection of the bridge.
  static constexpr int kMaxDownloads = 8;

  // `manifest_locks` is shared with whoever else rewrites manifest files; `catalog` is told of
  // every manifest written. While `pause` is paused, downloads wait before they fetch.
  Intake(const BridgeConfig& config, const Layout& layout, HandoffCatalog& catalog,
         HttpTransport& http, const Editor& editor, Activity& activity, const Clock& clock,
         StripedLocks& manifest_locks, const PauseSwitch* pause = nullptr);

  // Creates the handoff the payload describes. Fails with BadValue, NameConflict, Busy
  // (kMaxDownloads run), TransferError (download) or IoError (disk), every refusal before
  // the download begins;
  // a failed creation leaves no manifest, no folder it made and no partial file, except a
  // download cut short whose server named a validator: its partial file stays for the next
  // creation of the handoff from the same URL to take up (SourceFetch).
  CreatedHandoff create_handoff(const boost::json::object& payload);

  // {"available", "sourcePath", "sourceFileName"} for a source name in a canvas folder.
  boost::json::object check_source_name(const boost::json::object& payload) const;

  // Fetches the source media into a hidden file beside `target` and returns it complete but
  // not yet under its name (NewFile::commit gives it the name). Fails as creation does.
  std::unique_ptr<NewFile> download_source(const HandoffManifest& manifest,
                                           const std::filesystem::path& target);

  // Makes running and later source downloads fail at once; called when the bridge stops.
  void abandon_downloads() { abandon_downloads_ = true; }

 private:
  struct FolderClaim {
    int count = 0;
    std::string project_id;
    std::string task_id;
  };
  struct CreationInFlight {
    int count = 0;
    std::string id;
  };
  bool is_download(const HandoffManifest& manifest) const;
  // The source URL, prefixed with the platform's address when it begins with "/".
  std::string source_url(const HandoffManifest& manifest) const;
  // The handoff's places: for a readable handoff the first of its readable folders that no
  // other project or task holds or is creating in. Fails with NameConflict when none is free.
  // Needs handoff_lock_.
  HandoffPlaces choose_places(const HandoffManifest& m, std::string_view url_name) const;
  bool folder_is_free_for(const std::filesystem::path& folder, const HandoffManifest& m) const;
  // The first "<stem> (2)<ext>", "<stem> (3)<ext>" ... beside `taken` that is neither on disk
  // nor being downloaded. Needs handoff_lock_.
  std::filesystem::path free_name_beside(const std::filesystem::path& taken) const;
  // The version of the source `first` ("<stem> (n)<ext>" beside it included) whose bytes are
  // those of `fetched` (same size, same SHA-256), or nothing.
  static std::optional<std::filesystem::path> same_source_among(const std::filesystem::path& first,
                                                                const NewFile& fetched);
  // Writes the manifest of a new handoff: for a task folder, as its "manifest.json" when it
  // is the latest created, the handoff there before moving to its own file in "manifests";
  // else into "manifests" itself. Returns every manifest file written or removed. Needs
  // handoff_lock_.
  std::vector<std::filesystem::path> write_keeping_earlier(const HandoffPlaces& places,
                                                           const HandoffManifest& manifest);
  // Removes the folders of `made` (deepest last) that are empty, unless a creation still
  // claims `handoff_dir`. Needs handoff_lock_.
  void remove_made_folders(const std::filesystem::path& handoff_dir,
                           std::vector<std::filesystem::path>& made);

  const BridgeConfig& config_;
  const Layout& layout_;
  HandoffCatalog& catalog_;
  HttpTransport& http_;
  const Editor& editor_;
  Activity& activity_;
  const Clock& clock_;
  StripedLocks& manifest_locks_;
  const PauseSwitch* pause_;
  std::atomic<bool> abandon_downloads_{false};
  std::mutex handoff_lock_;
  // Guarded by handoff_lock_: sources being downloaded by path, and how many times each, and
  // how many creations download;
  // handoff folders that creations under way use, and for which project and task; ids being
  // created, by the form the file system compares.
  std::map<std::filesystem::path, int> downloads_in_flight_;
  int creations_downloading_ = 0;
  std::map<std::filesystem::path, FolderClaim> folder_claims_;
  std::map<std::string, CreationInFlight> creations_in_flight_;
};

}  // namespace bridge
