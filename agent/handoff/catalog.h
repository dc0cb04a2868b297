#pragma once
// The handoffs in the workspace, as their manifest files say: the one place that knows where
// a manifest lives (the id folder's or readable folder's "manifest.json", or a shared
// folder's "manifests/<id>.json", at the depths the layouts give; a task folder keeps its
// latest handoff in "manifest.json" and the earlier ones in "manifests"), how a handoff id is
// compared (as the file system compares names: after Unicode NFC, and without regard to case
// where the file system ignores it), and which handoff an id names. Layout, creation, export
// matching and the export tracker ask it; none of them spells a manifest place itself.
//
// The index is built by a walk and kept current by being told which manifest files changed;
// it keeps little per handoff (a studio's workspace holds tens of thousands): a hash of the
// id and the handoff folder's name, and for the manifests the global search reads by name,
// what that search compares. Thread-safe: creation asks from connection threads while the
// watcher thread keeps the index.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/mutex.h"
#include "agent/common/path_text.h"
#include "agent/handoff/manifest.h"
#include "agent/handoff/search_index.h"
#include "agent/platform/files/files.h"

namespace bridge {

// Tells people about manifest files that have to be skipped: each version of a file once.
class ManifestProblems final {
 public:
  explicit ManifestProblems(Activity& activity) : activity_(activity) {}
  void report(const std::filesystem::path& path, const FileIdentity& id, const std::string& error);

 private:
  Activity& activity_;
  Mutex mutex_;
  std::map<std::filesystem::path, FileIdentity> reported_ GUARDED_BY(mutex_);
};

struct ManifestCandidate {
  std::filesystem::path path;
  std::shared_ptr<const ManifestSummary> summary;
};

class HandoffCatalog final {
 public:
  // `names_fold_case`: the file system under `handoffs_dir` ignores letter case in names.
  HandoffCatalog(std::filesystem::path handoffs_dir, ManifestProblems& problems,
                 bool names_fold_case);

  // --- Where manifests live, by names alone ---

  // The manifest file of handoff `handoff_id` in `handoff_dir`: its own file in "manifests"
  // when `own_file` (a folder that handoffs of one canvas share), else "manifest.json".
  static std::filesystem::path manifest_file(const std::filesystem::path& handoff_dir,
                                             std::string_view handoff_id, bool own_file);
  // Whether `path` is named as a manifest file is: "manifest.json", or ".json" in "manifests".
  static bool is_manifest_name(const std::filesystem::path& path);
  // The handoff folder that holds the manifest file `manifest`.
  static std::filesystem::path handoff_folder_of(const std::filesystem::path& manifest);
  // The export folder of a handoff folder that keeps its exports beside its manifests.
  static std::filesystem::path exports_folder_of(const std::filesystem::path& handoff_folder);

  // The manifest files that the handoff folder of the export folder `export_folder` holds,
  // in ascending path order, for the local rules of matching: the ".json" files of its
  // "manifests" folder (`own_files`: there is one) and its "manifest.json". Nothing when the
  // export folder is not a handoff's own ("exports" in a handoff folder).
  struct Beside {
    bool own_files = false;
    std::vector<std::filesystem::path> files;
  };
  static std::optional<Beside> manifests_beside(const std::filesystem::path& export_folder);

  // Every manifest file a handoff folder holds, in ascending path order.
  static std::vector<std::filesystem::path> manifests_in(const std::filesystem::path& handoff_dir);
  // Where a handoff of a task folder goes once a later handoff of the task takes the folder's
  // "manifest.json": its own file in the folder's "manifests", as a canvas's handoffs have.
  static std::filesystem::path earlier_manifest_file(const std::filesystem::path& handoff_dir,
                                                     std::string_view handoff_id);

  // --- How names are compared ---

  // The form in which two handoff ids or folder names are one name on this file system.
  std::string name_key(std::string_view name) const;
  bool names_fold_case() const { return fold_case_; }

  // --- The index ---

  // Whether `path` is one of the manifest places below the handoffs folder.
  bool covers(const std::filesystem::path& path) const;
  // Reads the manifest file at `path` again, or forgets it when it is gone. A file that
  // cannot be read or parsed is reported once and left out.
  void update(const std::filesystem::path& path);
  // As `update`, for a file met by a walk that started with `clear` (nothing to forget).
  void add(const std::filesystem::path& path);
  // The bridge itself wrote `manifest` to the manifest file at `path`: the index takes it from
  // the record instead of reading the file, and knows the file as that write left it (see
  // `is_own_write`).
  void written(const std::filesystem::path& path, const HandoffManifest& manifest);
  // Whether the manifest file at `path` is as the bridge's own last write of it left it (the
  // same identity): a change notice of it then tells nothing the index does not know.
  bool is_own_write(const std::filesystem::path& path) const;
  // How many times `written` changed the index: a copy of the global candidates taken within
  // a scan stays current until the scan's own writes change them.
  std::uint64_t written_count() const;
  void clear();
  // Walks the handoffs folder and reads every manifest place afresh.
  void rebuild();

  // The usable manifest file of the handoff whose id is `handoff_id` as the file system
  // compares names; the latest created when several are (a handoff posted again after its
  // folder's name changed). Nothing when none is.
  std::optional<std::filesystem::path> manifest_of(std::string_view handoff_id) const;
  // The manifest files whose id may be `handoff_id` as the file system compares names, for a
  // caller that reads them anyway (through a cache): each must still be read to be sure.
  std::vector<std::filesystem::path> manifests_maybe_of(std::string_view handoff_id) const;
  // The id of a handoff, usable or not, that is `handoff_id` as the file system compares
  // names but spelled otherwise; nothing when there is none.
  std::optional<std::string> other_spelling_of(std::string_view handoff_id) const;

  // The usable manifests that the global search compares by name, in its order: the
  // "manifest.json" of the folders right below the handoffs folder, then the ".json" files
  // of "manifests" folders one, two and four levels below it, each group in path order. Only
  // those with a suggested export name or both an episode and a scene code are kept.
  std::vector<ManifestCandidate> global_candidates() const;

  std::size_t size() const;

  // Whether a manifest file it knows lies below `folder`.
  bool knows_below(const std::filesystem::path& folder) const;

 private:
  // One per manifest file: the hashes of its id's key and of its id, and where the text of
  // its path below the handoffs folder begins in `names_`.
  struct IdRecord {
    std::uint64_t key_hash;
    std::uint32_t id_hash;
    std::uint32_t name_at;
  };

  // Which place `path` is (0 to 4), or -1.
  int place_of(const std::filesystem::path& path) const;
  void read(const std::filesystem::path& path, int place, bool forget_first);
  // Keeps `summary` (null: the file cannot be used) for the file at `path` in `place`.
  void index(const std::filesystem::path& path, int place, bool forget_first,
             const ManifestSummary* summary);
  void forget(PathView relative) REQUIRES(mutex_);
  std::filesystem::path path_at(std::uint32_t name_at) const REQUIRES(mutex_);
  void sort_records() const REQUIRES(mutex_);
  // The manifest files whose records carry `hash`; `unless_id` leaves out those whose id
  // hashes to it.
  std::vector<std::filesystem::path> paths_with(std::uint64_t hash,
                                                std::optional<std::uint32_t> unless_id = {}) const;
  std::uint64_t key_hash(std::string_view handoff_id) const;

  const std::filesystem::path handoffs_dir_;
  ManifestProblems& problems_;
  const bool fold_case_;
  mutable Mutex mutex_;
  // By their names below the handoffs folder as `names_` keeps them.
  mutable SearchIndex searchable_ GUARDED_BY(mutex_);
  mutable std::vector<IdRecord> records_ GUARDED_BY(mutex_);
  mutable bool sorted_ GUARDED_BY(mutex_) = true;
  // The paths below the handoffs folder, one after another, each ended by a zero.
  std::vector<std::filesystem::path::value_type> names_ GUARDED_BY(mutex_);
  std::size_t forgotten_ GUARDED_BY(mutex_) = 0;
  std::uint64_t written_count_ GUARDED_BY(mutex_) = 0;
  // The manifest files the bridge wrote since the last walk, as each write left them.
  std::map<std::filesystem::path, FileIdentity> own_writes_ GUARDED_BY(mutex_);
};

}  // namespace bridge
