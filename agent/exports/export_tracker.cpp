#include "agent/exports/export_tracker.h"

#include <algorithm>

#include "agent/platform/files/files.h"
#include "agent/platform/system/clock.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace fs = std::filesystem;

ExportTracker::ExportTracker(fs::path exports_dir, fs::path handoffs_dir, HandoffCatalog& catalog,
                             const Clock& clock, bool use_notification)
    : exports_dir_(std::move(exports_dir)),
      handoffs_dir_(std::move(handoffs_dir)),
      catalog_(catalog),
      clock_(clock),
      notifying_(use_notification && watch_.available()),
      temporaries_before_(clock.wall_seconds()) {}

void ExportTracker::manifest_written(const fs::path& path, const HandoffManifest& manifest) {
  catalog_.written(path, manifest);
  if (lies_in_handoffs(path)) changed_manifests_.insert(path);
}

// Compares whole path components: with /w/handoffs as the folder, /w/handoffs2/a is not below it.
// The folder itself gives false, since no component is left over.
bool ExportTracker::lies_in_handoffs(const fs::path& path) const {
  auto base = handoffs_dir_.begin();
  auto it = path.begin();
  for (; base != handoffs_dir_.end(); ++base, ++it) {
    if (base->empty()) continue;
    if (it == path.end() || *it != *base) return false;
  }
  return it != path.end();
}

bool ExportTracker::is_export_location(const fs::path& path) const {
  const auto folder = path.parent_path();
  if (folder == exports_dir_) return true;
  if (folder == handoffs_dir_) return handoffs_dir_.filename() == "exports";
  return folder.filename() == "exports" && lies_in_handoffs(path);
}

void ExportTracker::note(const fs::path& path, bool changed, bool walking) {
  if (is_export_location(path)) {
    exports_.hold(path_view(path), ExportPaths::kTracked);
    if (changed) exports_.hold(path_view(path), ExportPaths::kChanged);
  }
  if (HandoffCatalog::is_manifest_name(path) && lies_in_handoffs(path)) {
    if (walking) {
      catalog_.add(path);
    } else if (catalog_.is_own_write(path)) {
      // The echo of the scan's own write, which told the catalog and marked it changed.
      return;
    } else {
      catalog_.update(path);
    }
    if (changed) changed_manifests_.insert(path);
  }
}

void ExportTracker::walk(const fs::path& folder, bool recurse, bool changed, bool full) {
  // A folder is watched (or its time taken) before it is listed, so that nothing created
  // meanwhile goes unseen.
  if (notifying_ && folder.filename() != "source" && !watch_.watch(folder)) {
    if (const auto id = file_identity(folder, Links::refuse); id && id->directory) {
      unwatched_.push_back({PathText(path_view(folder), &paths_), id->modified_ns});
    }
  }
  if (polling() && folder.filename() != "source") {
    if (const auto id = file_identity(folder, Links::refuse); id && id->directory) {
      polled_[folder] = id->modified_ns;
    }
  }
  for (const auto& entry : list_folder(folder)) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      if (recurse) walk(entry.path(), true, changed, full);
      if (!is_export_location(entry.path())) continue;
    } else if (is_atomic_write_temporary(entry.path().filename()) &&
               lies_in_handoffs(entry.path())) {
      // A manifest write that a killed process left half done holds a handoff's token.
      const auto id = file_identity(entry.path(), Links::refuse);
      if (id && id->regular && static_cast<double>(id->modified_ns) / 1e9 < temporaries_before_) {
        std::error_code ignored;
        std::filesystem::remove(entry.path(), ignored);
        continue;
      }
    }
    note(entry.path(), changed, full);
  }
}

void ExportTracker::full_walk() {
  for (const auto id : exports_.held_by(ExportPaths::kTracked)) {
    exports_.release(id, ExportPaths::kTracked);
  }
  unwatched_.clear();
  polled_.clear();
  catalog_.clear();
  walk_due_ = false;
  changed_manifests_.clear();
  walk(exports_dir_, false, false);
  walk(handoffs_dir_, true, false, true);
  // The first walk took what predates the tracker; a later one leaves writes still running.
  temporaries_before_ = clock_.wall_seconds() - kTemporaryAgeSeconds;
  // A walk of a large workspace leaves much freed memory with the allocator.
  release_free_memory();
}

std::vector<fs::path> ExportTracker::to_visit(const std::vector<fs::path>& waiting,
                                              double now_seconds) {
  bool lost = false;
  if (notifying_) {
    for (const auto& change : watch_.take(lost)) {
      if (change.folder_gone) {
        // What lay below a folder that was moved away or removed is known only to a walk;
        // one below which nothing was known (a failed creation's, say) costs none.
        if (knows_below(change.path)) walk_due_ = true;
      } else if (change.new_folder) {
        const bool below_exports =
            change.path.parent_path() == exports_dir_ && !lies_in_handoffs(change.path);
        if (!below_exports) walk(change.path, true, true);
        if (is_export_location(change.path)) note(change.path, true);
      } else {
        note(change.path, true);
      }
    }
  }
  if (!lost && !walk_due_) look_at_unwatched(now_seconds);
  if (!lost && !walk_due_) look_at_polled(now_seconds);
  walked_ = (!notifying_ && !polling()) || lost || walk_due_ ||
            now_seconds - last_walk_ >= kSafetyWalkSeconds || last_walk_ == 0.0;
  if (walked_) {
    full_walk();
    last_walk_ = now_seconds;
    for (ExportPaths::Id id = 0; id < exports_.end(); ++id) {
      if (exports_.held(id, ExportPaths::kTracked)) {
        exports_.hold(id, ExportPaths::kChanged);
      } else {
        exports_.release(id, ExportPaths::kChanged);
      }
    }
  }
  std::vector<fs::path> visit;
  for (ExportPaths::Id id = 0; id < exports_.end(); ++id) {
    if (exports_.held(id, ExportPaths::kChanged)) visit.push_back(exports_.path(id));
  }
  for (const auto& path : waiting) {
    if (!exports_.held(exports_.find(path_view(path)), ExportPaths::kChanged)) {
      visit.push_back(path);
    }
  }
  std::sort(visit.begin(), visit.end(), path_less);
  visit.erase(std::unique(visit.begin(), visit.end()), visit.end());
  return visit;
}

void ExportTracker::look_at_unwatched(double now_seconds) {
  // A look costs a call to the system per folder, thousands of them when the limit is met.
  if (unwatched_.empty() || now_seconds - last_unwatched_look_ < kUnwatchedSeconds) return;
  last_unwatched_look_ = now_seconds;
  std::vector<fs::path> changed;
  std::erase_if(unwatched_, [&](Unwatched& entry) {
    const fs::path folder(PathView(entry.folder));
    const auto id = file_identity(folder, Links::refuse);
    if (!id || !id->directory) {
      // As a watch would report the folder gone.
      if (knows_below(folder)) walk_due_ = true;
      return true;
    }
    if (id->modified_ns == entry.modified_ns) return false;
    changed.push_back(folder);
    return true;
  });
  // Each is listed as a new folder would be, and taken up again if it still cannot be watched;
  // a watch may have been given back meanwhile.
  for (const auto& folder : changed) walk(folder, true, true);
  if (changed.empty()) return;
  // A folder below one listed again is taken up twice: the later time is of the later listing.
  std::sort(unwatched_.begin(), unwatched_.end(), [](const Unwatched& a, const Unwatched& b) {
    return a.folder != b.folder ? a.folder < b.folder : a.modified_ns > b.modified_ns;
  });
  unwatched_.erase(
      std::unique(unwatched_.begin(), unwatched_.end(),
                  [](const Unwatched& a, const Unwatched& b) { return a.folder == b.folder; }),
      unwatched_.end());
}

void ExportTracker::look_at_polled(double now_seconds) {
  // A pass at the poll interval may come a little early; a quarter of it is no real delay.
  if (polled_.empty() || now_seconds - last_poll_ < poll_seconds_ * 0.75) return;
  last_poll_ = now_seconds;
  std::vector<fs::path> changed;
  for (auto it = polled_.begin(); it != polled_.end();) {
    const auto id = file_identity(it->first, Links::refuse);
    if (!id || !id->directory) {
      // As a watch would report the folder gone.
      if (knows_below(it->first)) walk_due_ = true;
      it = polled_.erase(it);
      continue;
    }
    if (id->modified_ns != it->second) {
      it->second = id->modified_ns;
      changed.push_back(it->first);
    }
    ++it;
  }
  if (walk_due_) return;  // the walk lists everything
  for (const auto& folder : changed) relist(folder);
}

void ExportTracker::relist(const fs::path& folder) {
  for (const auto& entry : list_folder(folder)) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      // A folder polled already is looked at by its own time.
      if (entry.path().filename() != "source" && polled_.count(entry.path()) == 0) {
        walk(entry.path(), true, true);
      }
      if (!is_export_location(entry.path())) continue;
    }
    note(entry.path(), true);
  }
}

bool ExportTracker::knows_below(const fs::path& folder) const {
  const auto prefix = (folder / PathText()).native();
  for (ExportPaths::Id id = 0; id < exports_.end(); ++id) {
    if (exports_.held(id, ExportPaths::kTracked) && exports_.starts_with(id, prefix)) return true;
  }
  return catalog_.knows_below(folder);
}

std::vector<fs::path> ExportTracker::take_changed_manifests() {
  std::vector<fs::path> out(changed_manifests_.begin(), changed_manifests_.end());
  changed_manifests_.clear();
  return out;
}

std::vector<fs::path> ExportTracker::exports_beside(const std::vector<fs::path>& manifests) const {
  std::set<std::filesystem::path::string_type, std::less<>> prefixes;
  for (const auto& manifest : manifests) {
    const auto exports =
        HandoffCatalog::exports_folder_of(HandoffCatalog::handoff_folder_of(manifest)) / PathText();
    prefixes.insert(exports.native());
  }
  std::vector<fs::path> out;
  if (prefixes.empty()) return out;
  for (ExportPaths::Id id = 0; id < exports_.end(); ++id) {
    if (exports_.held(id, ExportPaths::kTracked) && prefixes.count(exports_.folder_of(id)) > 0) {
      out.push_back(exports_.path(id));
    }
  }
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

void ExportTracker::settled(const fs::path& export_path) {
  exports_.release(exports_.find(path_view(export_path)), ExportPaths::kChanged);
}

void ExportTracker::forget(const fs::path& export_path) {
  const auto id = exports_.find(path_view(export_path));
  exports_.release(id, ExportPaths::kTracked);
  exports_.release(id, ExportPaths::kChanged);
}

}  // namespace bridge
