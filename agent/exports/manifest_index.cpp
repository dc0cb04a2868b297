/*
 * Keeps an ordered map of manifest summaries for the global search. update sorts a path into a
 * pattern, reads the file and stores or erases its entry; candidates then lists the usable ones in
 * map order.
 */
#include "agent/exports/manifest_index.h"

#include "agent/common/errors.h"
#include "agent/platform/files.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

bool ends_in_json(const fs::path& name) {
  const auto& text = name.native();
  static const auto suffix = fs::path(".json").native();
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

ManifestIndex::ManifestIndex(fs::path handoffs_dir, ManifestProblems& problems)
    : handoffs_dir_(std::move(handoffs_dir)), problems_(problems) {}

// The pattern number decides before the path, which gives candidates its search order.
bool ManifestIndex::KeyLess::operator()(const Key& a, const Key& b) const {
  if (a.pattern != b.pattern) return a.pattern < b.pattern;
  return path_less(std::filesystem::path(PathView(a.path)),
                   std::filesystem::path(PathView(b.path)));
}

// Counts the components below the handoffs folder: a/manifest.json gives 0, a/manifests/x.json 1,
// a/b/manifests/x.json 2 and a/b/c/d/manifests/x.json 3. Five components match nothing.
int ManifestIndex::pattern_of(const fs::path& path) const {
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
  if (n < 3 || !ends_in_json(parts.back()) || parts[n - 2] != "manifests") return -1;
  if (n == 3) return 1;
  if (n == 4) return 2;
  if (n == 6) return 3;
  return -1;
}

bool ManifestIndex::covers(const fs::path& path) const { return pattern_of(path) >= 0; }

void ManifestIndex::update(const fs::path& path) {
  const int pattern = pattern_of(path);
  if (pattern < 0) return;
  Key key{pattern, PathText(path_view(path), &pool_)};
  const auto id = file_identity(path);
  if (!id || id->directory) {
    entries_.erase(key);
    return;
  }
  Entry entry;
  try {
    // The summary's memory comes from pool_, so candidates handed out must be released before this
    // index is destroyed.
    entry.summary = std::allocate_shared<ManifestSummary>(
        std::pmr::polymorphic_allocator<ManifestSummary>(&pool_), read_manifest_summary(path));
  } catch (const BridgeError& e) {
    problems_.report(path, *id, e.what());
    // Drops what an earlier, readable state of the file left, so the search cannot offer outdated
    // data.
    entries_.erase(key);
    return;
  }
  const auto& s = entry.summary;
  const bool searchable = !s->folded_suggested_name.empty() ||
                          (!s->upper_episode_code.empty() && !s->upper_scene_code.empty());
  if (searchable) {
    entries_[std::move(key)] = std::move(entry);
  } else {
    entries_.erase(key);
  }
}

void ManifestIndex::clear() { entries_.clear(); }

std::vector<ManifestCandidate> ManifestIndex::candidates() const {
  std::vector<ManifestCandidate> out;
  for (const auto& [key, entry] : entries_) {
    // Entries that are searchable but not usable stay in the map and count in size(); they are
    // only left out here.
    if (entry.summary->usable) out.push_back({fs::path(PathView(key.path)), entry.summary});
  }
  return out;
}

}  // namespace bridge
