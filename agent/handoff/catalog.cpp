#include "agent/handoff/catalog.h"

#include <algorithm>
#include <functional>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/system/unicode_form.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

// The place of a readable folder's own "manifest.json": found by id, never by the global
// search's names (its exports lie beside it).
constexpr int kReadablePlace = 4;
// The "manifests" of a readable folder: its canvases' handoffs, and the earlier handoffs of a
// task sent again.
constexpr int kDeepManifestsPlace = 3;

bool ends_in_json(const fs::path& name) {
  const auto& text = name.native();
  static const auto suffix = fs::path(".json").native();
  return text.size() > suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_folder(const fs::path& path) {
  const auto id = file_identity(path);
  return id && id->directory;
}

std::vector<fs::path> json_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : list_folder(folder)) {
    if (ends_in_json(entry.path().filename())) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

// A manifest's path below the handoffs folder as the index keeps it: most end in
// "manifest.json", kept as one character of its own (no manifest place is named so) to spare
// a dozen bytes for each of a studio's handoffs.
constexpr fs::path::value_type kManifestJson = 1;

fs::path::string_type stored_name(const fs::path::string_type& relative) {
  static const auto file = fs::path("manifest.json").native();
  if (relative.size() <= file.size() ||
      relative.compare(relative.size() - file.size(), file.size(), file) != 0 ||
      relative[relative.size() - file.size() - 1] != fs::path::preferred_separator) {
    return relative;
  }
  auto out = relative.substr(0, relative.size() - file.size());
  out.push_back(kManifestJson);
  return out;
}

fs::path::string_type path_of_stored(PathView stored) {
  static const auto file = fs::path("manifest.json").native();
  fs::path::string_type out(stored);
  if (!out.empty() && out.back() == kManifestJson) {
    out.pop_back();
    out += file;
  }
  return out;
}

std::uint32_t hash32(std::string_view text) {
  const auto h = std::hash<std::string_view>{}(text);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

void ManifestProblems::report(const fs::path& path, const FileIdentity& id,
                              const std::string& error) {
  {
    MutexLock lock(mutex_);
    if (const auto it = reported_.find(path); it != reported_.end() && it->second == id) return;
    reported_[path] = id;
  }
  activity_.event(EventLevel::warning, "scan_failed",
                  {{"path", path_to_utf8(path)}, {"error", error}});
}

HandoffCatalog::HandoffCatalog(fs::path handoffs_dir, ManifestProblems& problems,
                               bool names_fold_case)
    : handoffs_dir_(std::move(handoffs_dir)),
      problems_(problems),
      fold_case_(names_fold_case),
      searchable_([](PathView a, PathView b) {
        return path_less(fs::path(path_of_stored(a)), fs::path(path_of_stored(b)));
      }) {}

fs::path HandoffCatalog::manifest_file(const fs::path& handoff_dir, std::string_view handoff_id,
                                       bool own_file) {
  if (own_file)
    return handoff_dir / "manifests" / path_from_utf8(std::string(handoff_id) + ".json");
  return handoff_dir / "manifest.json";
}

bool HandoffCatalog::is_manifest_name(const fs::path& path) {
  return path.filename() == "manifest.json" ||
         (path.parent_path().filename() == "manifests" && ends_in_json(path.filename()));
}

fs::path HandoffCatalog::handoff_folder_of(const fs::path& manifest) {
  const auto folder = manifest.parent_path();
  return folder.filename() == "manifests" ? folder.parent_path() : folder;
}

fs::path HandoffCatalog::exports_folder_of(const fs::path& handoff_folder) {
  return handoff_folder / "exports";
}

std::optional<HandoffCatalog::Beside> HandoffCatalog::manifests_beside(
    const fs::path& export_folder) {
  if (export_folder.filename() != "exports") return std::nullopt;
  const auto handoff_folder = export_folder.parent_path();
  // A readable task folder keeps its latest handoff's "manifest.json" beside the "manifests"
  // of its canvases and of the task's earlier handoffs; every one of them is the folder's.
  Beside beside{is_folder(handoff_folder / "manifests"), manifests_in(handoff_folder)};
  if (beside.files.empty() && !beside.own_files) return std::nullopt;
  return beside;
}

std::vector<fs::path> HandoffCatalog::manifests_in(const fs::path& handoff_dir) {
  auto out = json_files_in(handoff_dir / "manifests");
  const auto single = handoff_dir / "manifest.json";
  if (const auto id = file_identity(single); id && id->regular) out.push_back(single);
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

fs::path HandoffCatalog::earlier_manifest_file(const fs::path& handoff_dir,
                                               std::string_view handoff_id) {
  return manifest_file(handoff_dir, handoff_id, true);
}

std::string HandoffCatalog::name_key(std::string_view name) const {
  auto normal = nfc(name);
  return fold_case_ && is_valid_utf8(normal) ? case_fold(normal) : normal;
}

std::uint64_t HandoffCatalog::key_hash(std::string_view handoff_id) const {
  return std::hash<std::string_view>{}(name_key(handoff_id));
}

int HandoffCatalog::place_of(const fs::path& path) const {
  if (path.parent_path().empty()) return -1;
  std::vector<fs::path> parts;
  auto base = handoffs_dir_.begin();
  auto it = path.begin();
  for (; base != handoffs_dir_.end(); ++base, ++it) {
    if (base->empty()) continue;
    if (it == path.end() || *it != *base) return -1;
  }
  for (; it != path.end(); ++it) parts.push_back(*it);
  const auto n = parts.size();
  if (n == 2 && parts[1] == "manifest.json") return 0;
  if (n == 5 && parts[4] == "manifest.json") return kReadablePlace;
  if (n < 3 || !ends_in_json(parts.back()) || parts[n - 2] != "manifests") return -1;
  if (n == 3) return 1;
  if (n == 4) return 2;
  if (n == 6) return kDeepManifestsPlace;
  return -1;
}

bool HandoffCatalog::covers(const fs::path& path) const { return place_of(path) >= 0; }

void HandoffCatalog::update(const fs::path& path) {
  if (const int place = place_of(path); place >= 0) read(path, place, true);
}

void HandoffCatalog::add(const fs::path& path) {
  if (const int place = place_of(path); place >= 0) read(path, place, false);
}

void HandoffCatalog::read(const fs::path& path, int place, bool forget_first) {
  std::optional<ManifestSummary> summary;
  const auto id = file_identity(path);
  if (id && !id->directory) {
    try {
      summary = read_manifest_summary(path);
    } catch (const BridgeError& e) {
      problems_.report(path, *id, e.what());
    }
  }
  {
    MutexLock lock(mutex_);
    // Another write than the bridge's own, or the file is gone.
    own_writes_.erase(path);
  }
  index(path, place, forget_first, summary ? &*summary : nullptr);
}

void HandoffCatalog::written(const fs::path& path, const HandoffManifest& manifest) {
  const int place = place_of(path);
  if (place < 0) return;
  const auto summary = summary_of(manifest);
  index(path, place, true, &summary);
  const auto id = file_identity(path);
  MutexLock lock(mutex_);
  ++written_count_;
  if (id) {
    own_writes_[path] = *id;
  } else {
    own_writes_.erase(path);
  }
}

bool HandoffCatalog::is_own_write(const fs::path& path) const {
  std::optional<FileIdentity> written;
  {
    MutexLock lock(mutex_);
    const auto it = own_writes_.find(path);
    if (it == own_writes_.end()) return false;
    written = it->second;
  }
  return file_identity(path) == written;
}

std::uint64_t HandoffCatalog::written_count() const {
  MutexLock lock(mutex_);
  return written_count_;
}

void HandoffCatalog::index(const fs::path& path, int place, bool forget_first,
                           const ManifestSummary* summary) {
  const auto relative = path.lexically_relative(handoffs_dir_);
  // The hash is taken outside the lock: it normalises text.
  const bool has_id = summary && !summary->handoff_id.empty();
  const std::uint64_t hash = has_id ? key_hash(summary->handoff_id) : 0;
  MutexLock lock(mutex_);
  const auto stored = stored_name(relative.native());
  if (forget_first) {
    searchable_.forget(stored);
    forget(stored);
  }
  if (!summary) return;
  // A task folder's earlier handoffs, kept in its "manifests" beside the latest, stay what
  // they were: found by id and by their folder's exports, never by the global search.
  const bool earlier_of_task = place == kDeepManifestsPlace && !summary->has_canvas_key;
  const bool searchable =
      place != kReadablePlace && !earlier_of_task && summary->usable &&
      (!summary->folded_suggested_name.empty() ||
       (!summary->upper_episode_code.empty() && !summary->upper_scene_code.empty()));
  if (searchable) searchable_.keep(place, stored, *summary, forget_first);
  if (!has_id) return;
  const auto at = static_cast<std::uint32_t>(names_.size());
  names_.insert(names_.end(), stored.begin(), stored.end());
  names_.push_back(0);
  const IdRecord record{hash, hash32(summary->handoff_id), at};
  if (forget_first && sorted_) {
    // One file changed: it takes its place at once rather than costing a sort of all.
    records_.insert(std::upper_bound(records_.begin(), records_.end(), record,
                                     [](const IdRecord& a, const IdRecord& b) {
                                       return a.key_hash < b.key_hash;
                                     }),
                    record);
  } else {
    records_.push_back(record);
    sorted_ = false;
  }
}

void HandoffCatalog::forget(PathView relative) {
  // The names are read in the loop itself: the analysis sees no lock held inside a lambda.
  const auto* names = names_.data();
  auto it = records_.begin();
  while (it != records_.end() && PathView(names + it->name_at) != relative) ++it;
  if (it == records_.end()) return;
  records_.erase(it);
  forgotten_ += relative.size() + 1;
  // The names of forgotten files are dropped once they take more room than the rest.
  if (forgotten_ > 4096 && forgotten_ * 2 > names_.size()) {
    std::vector<fs::path::value_type> kept;
    kept.reserve(names_.size() - forgotten_);
    for (auto& record : records_) {
      const PathView name(names_.data() + record.name_at);
      const auto at = static_cast<std::uint32_t>(kept.size());
      kept.insert(kept.end(), name.begin(), name.end());
      kept.push_back(0);
      record.name_at = at;
    }
    names_ = std::move(kept);
    forgotten_ = 0;
  }
}

void HandoffCatalog::clear() {
  MutexLock lock(mutex_);
  own_writes_.clear();
  searchable_.clear();
  records_.clear();
  records_.shrink_to_fit();
  names_.clear();
  names_.shrink_to_fit();
  forgotten_ = 0;
  sorted_ = true;
}

void HandoffCatalog::rebuild() {
  clear();
  const auto walk = [&](const auto& self, const fs::path& folder, int depth) -> void {
    for (const auto& entry : list_folder(folder)) {
      std::error_code ec;
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
        if (depth < 5) self(self, entry.path(), depth + 1);
      } else {
        add(entry.path());
      }
    }
  };
  walk(walk, handoffs_dir_, 0);
}

fs::path HandoffCatalog::path_at(std::uint32_t name_at) const {
  return handoffs_dir_ / fs::path(path_of_stored(PathView(names_.data() + name_at)));
}

void HandoffCatalog::sort_records() const {
  if (sorted_) return;
  std::stable_sort(records_.begin(), records_.end(),
                   [](const IdRecord& a, const IdRecord& b) { return a.key_hash < b.key_hash; });
  sorted_ = true;
}

std::vector<fs::path> HandoffCatalog::paths_with(std::uint64_t hash,
                                                 std::optional<std::uint32_t> unless_id) const {
  std::vector<fs::path> found;
  MutexLock lock(mutex_);
  sort_records();
  const auto [first, last] = std::equal_range(
      records_.begin(), records_.end(), IdRecord{hash, 0, 0},
      [](const IdRecord& a, const IdRecord& b) { return a.key_hash < b.key_hash; });
  for (auto it = first; it != last; ++it) {
    if (!unless_id || it->id_hash != *unless_id) found.push_back(path_at(it->name_at));
  }
  return found;
}

std::vector<fs::path> HandoffCatalog::manifests_maybe_of(std::string_view handoff_id) const {
  return paths_with(key_hash(handoff_id));
}

std::optional<fs::path> HandoffCatalog::manifest_of(std::string_view handoff_id) const {
  const auto wanted = name_key(handoff_id);
  // The hash only narrows the search: each file found is read as it is now.
  std::optional<fs::path> best;
  double best_created = 0.0;
  for (const auto& path : manifests_maybe_of(handoff_id)) {
    try {
      const auto summary = read_manifest_summary(path);
      if (!summary.usable || name_key(summary.handoff_id) != wanted) continue;
      if (!best || summary.created_at > best_created) {
        best = path;
        best_created = summary.created_at;
      }
    } catch (const BridgeError&) {
      // Reported when the index read it; a file broken since is no handoff's now.
    }
  }
  return best;
}

std::optional<std::string> HandoffCatalog::other_spelling_of(std::string_view handoff_id) const {
  const auto wanted = name_key(handoff_id);
  for (const auto& path : paths_with(key_hash(handoff_id), hash32(handoff_id))) {
    try {
      const auto summary = read_manifest_summary(path);
      if (summary.handoff_id != handoff_id && name_key(summary.handoff_id) == wanted) {
        return summary.handoff_id;
      }
    } catch (const BridgeError&) {
    }
  }
  return std::nullopt;
}

std::vector<ManifestCandidate> HandoffCatalog::global_candidates() const {
  MutexLock lock(mutex_);
  std::vector<ManifestCandidate> out;
  out.reserve(searchable_.size());
  searchable_.each([&](PathView name, ManifestSummary summary) {
    out.push_back({handoffs_dir_ / fs::path(path_of_stored(name)),
                   std::make_shared<const ManifestSummary>(std::move(summary))});
  });
  return out;
}

bool HandoffCatalog::knows_below(const fs::path& folder) const {
  const auto relative = folder.lexically_relative(handoffs_dir_);
  if (relative.empty() || *relative.begin() == "..") return false;
  const auto prefix = (relative / fs::path()).native();
  MutexLock lock(mutex_);
  for (const auto& record : records_) {
    if (PathView(names_.data() + record.name_at).starts_with(prefix)) return true;
  }
  return false;
}

std::size_t HandoffCatalog::size() const {
  MutexLock lock(mutex_);
  return records_.size();
}

}  // namespace bridge
