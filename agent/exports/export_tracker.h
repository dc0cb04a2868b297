#pragma once
// Which export files a scan must look at, found out without walking every handoff folder.
// Where the system notifies changes, the export folders and the handoff tree are watched:
// a scan then looks only at the exports that changed and at those it asks for (still
// waiting to stop changing, due again, or touched by a manifest that changed: see
// `take_changed_manifests`). A full walk runs at the first scan, after lost changes, and every
// `kSafetyWalkSeconds`, so a missed change can only delay a return, never lose it. The walks
// also remove the temporaries of manifest writes that a killed process left in the handoff
// folders (at the first walk those older than the tracker, later those older than a minute). Where
// there is no notification, every scan walks (but on a share that is polled, see below). A folder
// that cannot be watched (the system's limit on watches is reached in a very large workspace) is
// looked at by its modification time every `kUnwatchedSeconds` and listed again only when that
// changed: an entry created, removed or renamed there is seen, one rewritten in place only by the
// next walk. The walks and the changes also keep the handoff catalog current. On a network share,
// where notification misses what other computers write (and some servers drop it silently), the
// folders' modification times are also looked at every poll interval (`poll_folders`), and only a
// folder whose time changed is listed again. Belongs to the watcher thread; not thread-safe, except
// `wake`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory_resource>
#include <set>
#include <vector>

#include "agent/common/path_text.h"
#include "agent/exports/export_paths.h"
#include "agent/handoff/catalog.h"
#include "agent/handoff/manifest.h"
#include "agent/platform/system/clock.h"
#include "agent/platform/watch/change_watch.h"

namespace bridge {

class ExportTracker final {
 public:
  static constexpr double kSafetyWalkSeconds = 600.0;
  // A temporary this old belongs to no write still running.
  static constexpr double kTemporaryAgeSeconds = 60.0;
  // How often the folders that could not be watched are looked at.
  static constexpr double kUnwatchedSeconds = 10.0;

  // `exports_dir`: the shared export folder (its entries are exports); `handoffs_dir`: every
  // folder named "exports" below it holds exports, and its manifests keep `catalog` current.
  // `clock` tells the age of what a killed writer left.
  ExportTracker(std::filesystem::path exports_dir, std::filesystem::path handoffs_dir,
                HandoffCatalog& catalog, const Clock& clock, bool use_notification = true);

  // The entries of export folders to look at now, in no particular order: every known one
  // after a walk; otherwise those that changed and were not settled since, and `waiting`.
  // `now_seconds` is a steady clock reading that times the safety walk.
  std::vector<std::filesystem::path> to_visit(const std::vector<std::filesystem::path>& waiting,
                                              double now_seconds);

  // Whether the last `to_visit` walked (and so returned every known export).
  bool walked() const { return walked_; }

  // The manifest files below the handoffs folder that changed since the last call, and the
  // known exports that lie in the handoff folder of one of them: which handoff those exports
  // belong to may have changed. After a walk, none.
  std::vector<std::filesystem::path> take_changed_manifests();
  std::vector<std::filesystem::path> exports_beside(
      const std::vector<std::filesystem::path>& manifests) const;

  // An export that was looked at and needs no new look until it or a manifest changes (it
  // matches no handoff, is returned, or waits to stop changing). One that is not settled,
  // because the scan failed or the platform did not take it, is looked at again next time.
  void settled(const std::filesystem::path& export_path);

  // An export that is handed over: unless settled again, the next scan looks at it again.
  void offer_again(const std::filesystem::path& export_path) {
    exports_.hold(path_view(export_path), ExportPaths::kChanged);
  }

  // An export that was looked at and found gone.
  void forget(const std::filesystem::path& export_path);

  // The scan itself wrote `manifest` to the manifest file at `path`: the catalog takes it as
  // written, and the exports it may concern are looked at next time as for any changed
  // manifest; the change notice of this write then costs nothing.
  void manifest_written(const std::filesystem::path& path, const HandoffManifest& manifest);

  // Whether changes are being notified (otherwise every scan walks).
  bool notifying() const { return notifying_; }

  // Waits at most `timeout_ms` for a change or a `wake`; true when a change is waiting or it
  // was woken. Without notification only `wake` ends it early.
  bool wait(int timeout_ms) { return watch_.wait(timeout_ms); }

  // Ends the `wait` under way, or the next one, at once. Thread-safe.
  void wake() { watch_.wake(); }

  // How many folders could not be watched and are looked at by their modification time.
  std::size_t unwatched() const { return unwatched_.size(); }

  // From now on, beside notification, every folder but "source" ones is looked at by its
  // modification time about every `every_seconds` and listed again when that changed (the
  // folders new in it walked whole): an export created, replaced or renamed on another
  // computer is seen within that time, one rewritten in place by the next walk.
  void poll_folders(double every_seconds) { poll_seconds_ = every_seconds; }
  bool polling() const { return poll_seconds_ > 0; }

  // Walks at the next scan, as after lost changes.
  void walk_next_time() { walk_due_ = true; }

  // The paths of the exports, shared with those who keep something about each of them.
  ExportPaths& export_paths() { return exports_; }

 private:
  void full_walk();
  // Lists `folder` (and below, when `recurse`), watching each folder but "source" ones.
  void walk(const std::filesystem::path& folder, bool recurse, bool changed, bool full = false);
  // `walking`: met by a full walk, which began with nothing known.
  void note(const std::filesystem::path& path, bool changed, bool walking = false);
  bool is_export_location(const std::filesystem::path& path) const;
  bool lies_in_handoffs(const std::filesystem::path& path) const;
  // Whether an export or a manifest is known below `folder`.
  bool knows_below(const std::filesystem::path& folder) const;
  // Lists again the folders that could not be watched and changed since they were listed.
  void look_at_unwatched(double now_seconds);
  // Lists again the polled folders whose modification time changed.
  void look_at_polled(double now_seconds);
  // Notes the entries of `folder` as changed; walks the folders new in it.
  void relist(const std::filesystem::path& folder);

  std::filesystem::path exports_dir_;
  std::filesystem::path handoffs_dir_;
  ChangeWatch watch_;
  HandoffCatalog& catalog_;
  const Clock& clock_;
  bool notifying_;
  bool walk_due_ = true;
  bool walked_ = false;
  // Wall-clock seconds: temporaries last changed before this are what a killed writer left.
  double temporaries_before_;
  std::set<std::filesystem::path> changed_manifests_;
  double last_walk_ = 0.0;
  // The exports known to be there (kTracked) and those to be looked at (kChanged); after a
  // walk every known export is changed until the scan has looked at it.
  ExportPaths exports_;
  // See path_text.h.
  std::pmr::unsynchronized_pool_resource paths_;
  // The folders that could not be watched, each with its modification time when listed.
  struct Unwatched {
    PathText folder;
    std::int64_t modified_ns;
  };
  std::pmr::vector<Unwatched> unwatched_{&paths_};
  double last_unwatched_look_ = 0.0;
  // Only on a network share: the folders looked at by their time, each with its time when
  // listed.
  double poll_seconds_ = 0.0;
  double last_poll_ = 0.0;
  std::map<std::filesystem::path, std::int64_t> polled_;
};

}  // namespace bridge
