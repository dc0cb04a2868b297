#include "agent/exports/matcher.h"

#include <algorithm>
#include <memory>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/exports/episode_scene.h"
#include "agent/platform/files.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end(), path_less);
  return paths;
}

bool is_json_name(const fs::path& path) {
  const auto name = path.filename().native();
  return name.size() >= 5 && name.compare(name.size() - 5, 5, fs::path(".json").native()) == 0;
}

bool folder_exists(const fs::path& path) {
  const auto id = file_identity(path);
  return id && id->directory;
}

// The manifest files below the handoffs folder that the global search reads, in order:
// "*/manifest.json", then "*/manifests/*.json", "*/*/manifests/*.json" and
// "*/*/*/*/manifests/*.json", each pattern's matches in ascending path order.
std::vector<fs::path> global_manifest_files(const fs::path& handoffs_dir) {
  std::vector<fs::path> by_pattern[4];
  const auto collect_json = [](const fs::path& manifests, std::vector<fs::path>& out) {
    for (const auto& entry : list_folder(manifests)) {
      if (is_json_name(entry.path())) out.push_back(entry.path());
    }
  };
  // One walk four levels down serves all patterns.
  const auto walk = [&](const auto& self, const fs::path& folder, int depth) -> void {
    for (const auto& entry : list_folder(folder)) {
      const auto& path = entry.path();
      const auto name = path.filename();
      if (depth == 1 && name == "manifest.json") by_pattern[0].push_back(path);
      // The listing knows each entry's type; only links cost a look at their target.
      std::error_code ec;
      if (!entry.is_directory(ec)) continue;
      if (name == "manifests") {
        if (depth == 1) collect_json(path, by_pattern[1]);
        if (depth == 2) collect_json(path, by_pattern[2]);
        if (depth == 4) collect_json(path, by_pattern[3]);
      }
      if (depth < 4) self(self, path, depth + 1);
    }
  };
  walk(walk, handoffs_dir, 0);

  // The patterns reach different depths, so no file is met twice.
  std::vector<fs::path> all;
  for (auto& paths : by_pattern) {
    for (auto& path : sorted(std::move(paths))) all.push_back(std::move(path));
  }
  return all;
}

// Reads the given manifest files and keeps the usable ones, in order.
std::vector<ManifestCandidate> usable_candidates(ManifestCache& cache,
                                                 const std::vector<fs::path>& files) {
  std::vector<ManifestCandidate> candidates;
  for (const auto& path : files) {
    const auto id = file_identity(path);
    if (!id || id->directory) continue;  // removed since it was listed
    auto summary = cache.summary(path, *id);
    if (summary && summary->usable) candidates.push_back({path, std::move(summary)});
  }
  return candidates;
}

const ManifestCandidate* by_file_name(const std::vector<ManifestCandidate>& candidates,
                                      const std::string& folded_name) {
  for (const auto& candidate : candidates) {
    if (candidate.summary->folded_suggested_name == folded_name) return &candidate;
  }
  return nullptr;
}

// The latest-created candidate naming the export's episode and scene; the first met wins a tie.
const ManifestCandidate* by_episode_scene(const std::vector<ManifestCandidate>& candidates,
                                          const EpisodeScene& wanted) {
  const ManifestCandidate* best = nullptr;
  for (const auto& candidate : candidates) {
    const auto& s = *candidate.summary;
    if (s.upper_episode_code != wanted.episode || s.upper_scene_code != wanted.scene) continue;
    if (best == nullptr || s.created_at > best->summary->created_at) best = &candidate;
  }
  return best;
}

}  // namespace

std::optional<HandoffManifest> ExportMatcher::manifest_for_export(const fs::path& path,
                                                                  fs::path* found_at) {
  const auto file_name = path_to_utf8(path.filename());
  const auto folder = path.parent_path();
  const auto parent = folder.parent_path();
  const auto read = [&](const fs::path& manifest) -> std::optional<HandoffManifest> {
    auto found = cache_.manifest(manifest);
    if (found_at != nullptr) *found_at = manifest;
    return found;
  };
  const auto load = [&](const ManifestCandidate* chosen) -> std::optional<HandoffManifest> {
    if (chosen == nullptr) return std::nullopt;
    return read(chosen->path);
  };
  const auto usable = [&](const fs::path& manifest, const FileIdentity& id) {
    const auto summary = cache_.summary(manifest, id);
    return summary && summary->usable;
  };

  if (folder.filename() == "exports") {
    if (folder_exists(parent / "manifests")) {
      std::vector<fs::path> files;
      for (const auto& entry : list_folder(parent / "manifests")) {
        if (is_json_name(entry.path())) files.push_back(entry.path());
      }
      const auto json_candidates = usable_candidates(cache_, sorted(std::move(files)));
      if (const auto* hit = by_file_name(json_candidates, case_fold(file_name))) return load(hit);
      if (const auto wanted = episode_scene_of(file_name)) {
        if (const auto* hit = by_episode_scene(json_candidates, *wanted)) return load(hit);
      }
      if (json_candidates.size() == 1) return load(&json_candidates.front());
      return std::nullopt;
    }
    // A readable handoff without canvas key keeps its one manifest beside its exports.
    const auto single = parent / "manifest.json";
    if (const auto id = file_identity(single); id && id->regular) {
      if (usable(single, *id)) return read(single);
      return std::nullopt;
    }
  }

  // Global search: first the id folder the file name points at.
  auto stem = path_to_utf8(path.stem());
  if (const auto cut = stem.find("__"); cut != std::string::npos) stem.resize(cut);
  const auto direct = handoffs_dir_ / path_from_utf8(stem) / "manifest.json";
  const bool plain_name = !stem.empty() && stem != "." && stem != "..";
  if (const auto id = file_identity(direct); plain_name && id && id->regular) {
    if (usable(direct, *id)) return read(direct);
  }

  std::vector<ManifestCandidate> fresh;
  const auto& candidates = global_candidates(fresh);
  if (const auto* hit = by_file_name(candidates, case_fold(file_name))) return load(hit);
  const auto wanted = episode_scene_of(file_name);
  if (!wanted) return std::nullopt;
  return load(by_episode_scene(candidates, *wanted));
}

const std::vector<ManifestCandidate>& ExportMatcher::global_candidates(
    std::vector<ManifestCandidate>& fresh) {
  if (!scanning_) {
    fresh = usable_candidates(cache_, global_manifest_files(handoffs_dir_));
    return fresh;
  }
  // The scan's tracker keeps the index current, so no search walks the handoffs.
  if (!scan_candidates_) scan_candidates_ = index_.candidates();
  return *scan_candidates_;
}

}  // namespace bridge
