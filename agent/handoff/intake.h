#pragma once
// Handoff creation's own steps: the payload checked and turned into a manifest, the handoff's
// folders laid out and its names claimed, its source downloaded, and its manifest written; and
// the check of a source name before creation. Whoever coordinates a creation (Creation, which
// also starts the editor meanwhile) calls the steps in that order on one PendingHandoff.
// Thread-safe: every connection thread may create at once. The checks, the folders, the naming
// of the downloaded file and the manifest write happen one creation at a time; transfers run
// side by side.

#include <boost/json/object.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/mutex.h"
#include "agent/common/striped_locks.h"
#include "agent/config/bridge_config.h"
#include "agent/config/pause_switch.h"
#include "agent/handoff/catalog.h"
#include "agent/handoff/layout.h"
#include "agent/handoff/manifest.h"
#include "agent/platform/files/files.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/system/clock.h"

namespace bridge {

class Intake;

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
  // What `Editor::launch` answered; left empty by Intake, which does not start the editor.
  std::string editor_status;
};

// One creation under way, from its checks to its manifest: its folders made and its names
// claimed. Its claims end when it goes; a creation that did not finish also takes away the
// folders it made, unless another creation uses them by now. Used by one thread.
class PendingHandoff final {
 public:
  // The creation's checks, folders and claims (Intake's first step). Fails with BadValue,
  // NameConflict, Busy (Intake::kMaxDownloads run) or IoError (a folder), every refusal before
  // any download begins, leaving no folder it made. Then `Intake::download` and `finish`.
  PendingHandoff(Intake& intake, const boost::json::object& payload);
  ~PendingHandoff();
  PendingHandoff(const PendingHandoff&) = delete;
  PendingHandoff& operator=(const PendingHandoff&) = delete;

  const HandoffManifest& manifest() const { return manifest_; }
  // Whether its source is fetched (an http(s) URL, or a path on the platform's address).
  bool downloads() const { return download_; }
  // Where its source goes.
  const std::filesystem::path& source() const { return places_.source; }

 private:
  friend class Intake;

  Intake& intake_;
  HandoffManifest manifest_;
  bool download_ = false;
  std::string id_key_;
  HandoffPlaces places_;
  // The task's source of the same name, when this creation fetches beside it.
  std::filesystem::path sent_before_;
  // The folders this creation made, deepest last.
  std::vector<std::filesystem::path> made_;
  bool finished_ = false;
  std::unique_ptr<NewFile> fetched_;
  // The task's version of the same bytes, which the fetched copy gives way to.
  std::optional<std::filesystem::path> reused_;
};

class Intake final {
 public:
  // Downloads that run at once; a creation beyond them is answered "busy" before it fetches
  // anything, so that slow sources cannot hold every connection of the bridge.
  static constexpr int kMaxDownloads = 8;

  // `manifest_locks` is shared with whoever else rewrites manifest files; `catalog` is told of
  // every manifest written. While `pause` is paused, downloads wait before they fetch.
  Intake(const BridgeConfig& config, const Layout& layout, HandoffCatalog& catalog,
         HttpTransport& http, Activity& activity, const Clock& clock, StripedLocks& manifest_locks,
         const PauseSwitch* pause = nullptr);

  // Downloads the source when the handoff has one to fetch; a copy of bytes the task has
  // already gives way to that file. Fails with TransferError, NameConflict or IoError.
  void download(PendingHandoff& pending) EXCLUDES(handoff_lock_);
  // Gives the downloaded file its name and writes the manifest; what the reply tells, but the
  // editor's answer. Fails with NameConflict or IoError. A creation that failed at any step
  // leaves no manifest, no folder it made and no partial file, except a download cut short
  // whose server named a validator: its partial file stays for the next creation of the
  // handoff from the same URL to take up (SourceFetch).
  CreatedHandoff finish(PendingHandoff& pending) EXCLUDES(handoff_lock_);

  // {"available", "sourcePath", "sourceFileName"} for a source name in a canvas folder.
  boost::json::object check_source_name(const boost::json::object& payload) const;

  // Fetches the source media into a hidden file beside `target` and returns it complete but
  // not yet under its name (NewFile::commit gives it the name). Fails as `download` does.
  std::unique_ptr<NewFile> download_source(const HandoffManifest& manifest,
                                           const std::filesystem::path& target)
      EXCLUDES(handoff_lock_);

  // Makes running and later source downloads fail at once; called when the bridge stops.
  void abandon_downloads() { abandon_downloads_ = true; }

 private:
  friend class PendingHandoff;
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
  // PendingHandoff's first step: the manifest, the checks, the folders and the claims.
  void begin(PendingHandoff& pending, const boost::json::object& payload) EXCLUDES(handoff_lock_);
  // Its parts, in order, one creation at a time.
  void check_identifiers(PendingHandoff& pending) REQUIRES(handoff_lock_);
  void check_source_is_free(PendingHandoff& pending) REQUIRES(handoff_lock_);
  void make_folders(PendingHandoff& pending) REQUIRES(handoff_lock_);
  void claim(PendingHandoff& pending) REQUIRES(handoff_lock_);
  // Ends what `claim` claimed; when the creation did not finish, removes what it made.
  void release(PendingHandoff& pending) EXCLUDES(handoff_lock_);
  // The handoff's places: for a readable handoff the first of its readable folders that no
  // other project or task holds or is creating in. Fails with NameConflict when none is free.
  HandoffPlaces choose_places(const HandoffManifest& m, std::string_view url_name) const
      REQUIRES(handoff_lock_);
  bool folder_is_free_for(const std::filesystem::path& folder, const HandoffManifest& m) const
      REQUIRES(handoff_lock_);
  // The first "<stem> (2)<ext>", "<stem> (3)<ext>" ... beside `taken` that is neither on disk
  // nor being downloaded.
  std::filesystem::path free_name_beside(const std::filesystem::path& taken) const
      REQUIRES(handoff_lock_);
  // Writes the manifest of a new handoff: for a task folder, as its "manifest.json" when it
  // is the latest created, the handoff there before moving to its own file in "manifests";
  // else into "manifests" itself. Returns every manifest file written or removed.
  std::vector<std::filesystem::path> write_keeping_earlier(const HandoffPlaces& places,
                                                           const HandoffManifest& manifest)
      REQUIRES(handoff_lock_);
  // Removes the folders of `made` (deepest last) that are empty, unless a creation still
  // claims `handoff_dir`.
  void remove_made_folders(const std::filesystem::path& handoff_dir,
                           std::vector<std::filesystem::path>& made) REQUIRES(handoff_lock_);
  // The steps of `download_source` around the transfer.
  std::string bearer_for(const std::string& url) const;
  void wait_while_paused(const HandoffManifest& manifest);
  void tell_downloaded(const HandoffManifest& manifest, std::int64_t bytes, double seconds);

  const BridgeConfig& config_;
  const Layout& layout_;
  HandoffCatalog& catalog_;
  HttpTransport& http_;
  Activity& activity_;
  const Clock& clock_;
  StripedLocks& manifest_locks_;
  const PauseSwitch* pause_;
  std::atomic<bool> abandon_downloads_{false};
  mutable Mutex handoff_lock_;
  // Sources being downloaded by path, and how many times each; and how many creations
  // download.
  std::map<std::filesystem::path, int> downloads_in_flight_ GUARDED_BY(handoff_lock_);
  int creations_downloading_ GUARDED_BY(handoff_lock_) = 0;
  // Handoff folders that creations under way use, and for which project and task.
  std::map<std::filesystem::path, FolderClaim> folder_claims_ GUARDED_BY(handoff_lock_);
  // Ids being created, by the form the file system compares.
  std::map<std::string, CreationInFlight> creations_in_flight_ GUARDED_BY(handoff_lock_);
};

}  // namespace bridge
