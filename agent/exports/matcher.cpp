#include "agent/exports/matcher.h"

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/exports/episode_scene.h"
#include "agent/platform/files.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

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

// Whether the rules that guess (episode and scene, a single candidate) may give the export
// to `candidate`: it changed after the handoff was created, and its content, when known,
// went to no other handoff that `others` hold.
bool is_fresh_for(const ManifestCandidate& candidate, const ExportFacts& facts,
                  const std::vector<const std::vector<ManifestCandidate>*>& others) {
  const auto& s = *candidate.summary;
  if (!facts.sha256.empty()) {
    if (s.has_returned(facts.sha256)) return true;
    for (const auto* group : others) {
      for (const auto& other : *group) {
        if (other.summary != candidate.summary && other.summary->has_returned(facts.sha256))
          return false;
      }
    }
  }
  const double modified = static_cast<double>(facts.modified_ns) / 1e9;
  return s.created_at <= 0.0 || facts.modified_ns == 0 || modified >= s.created_at;
}

// The latest-created candidate naming the export's episode and scene for which the export
// is fresh; the first met wins a tie.
const ManifestCandidate* by_episode_scene(
    const std::vector<ManifestCandidate>& candidates, const EpisodeScene& wanted,
    const ExportFacts& facts, const std::vector<const std::vector<ManifestCandidate>*>& others) {
  const ManifestCandidate* best = nullptr;
  for (const auto& candidate : candidates) {
    const auto& s = *candidate.summary;
    if (s.upper_episode_code != wanted.episode || s.upper_scene_code != wanted.scene) continue;
    if (best != nullptr && s.created_at <= best->summary->created_at) continue;
    if (is_fresh_for(candidate, facts, others)) best = &candidate;
  }
  return best;
}

}  // namespace

std::optional<HandoffManifest> ExportMatcher::manifest_for_export(const fs::path& path,
                                                                  fs::path* found_at,
                                                                  const ExportFacts* given) {
  const auto file_name = path_to_utf8(path.filename());
  ExportFacts facts;
  if (given != nullptr) {
    facts = *given;
  } else if (const auto id = file_identity(path)) {
    facts.modified_ns = id->modified_ns;
  }
  if (!scanning_) catalog_.rebuild();
  const auto read = [&](const fs::path& manifest) -> std::optional<HandoffManifest> {
    auto found = cache_.manifest(manifest);
    if (found_at != nullptr) *found_at = manifest;
    return found;
  };
  const auto load = [&](const ManifestCandidate* chosen) -> std::optional<HandoffManifest> {
    if (chosen == nullptr) return std::nullopt;
    return read(chosen->path);
  };

  // The handoff whose id the name begins with ("<id>__"), among `candidates`.
  auto stem = path_to_utf8(path.stem());
  if (const auto cut = stem.find("__"); cut != std::string::npos) stem.resize(cut);
  const auto by_id = [&](const std::vector<ManifestCandidate>& candidates) {
    const ManifestCandidate* best = nullptr;
    if (stem.empty()) return best;
    const auto wanted = catalog_.name_key(stem);
    for (const auto& candidate : candidates) {
      if (catalog_.name_key(candidate.summary->handoff_id) != wanted) continue;
      if (best == nullptr || candidate.summary->created_at > best->summary->created_at) {
        best = &candidate;
      }
    }
    return best;
  };

  if (const auto beside = HandoffCatalog::manifests_beside(path.parent_path())) {
    const auto local = usable_candidates(cache_, beside->files);
    if (const auto* hit = by_file_name(local, case_fold(file_name))) return load(hit);
    if (const auto* hit = by_id(local)) return load(hit);
    const std::vector<const std::vector<ManifestCandidate>*> others = {&local,
                                                                       &global_candidates()};
    if (const auto wanted = episode_scene_of(file_name)) {
      if (const auto* hit = by_episode_scene(local, *wanted, facts, others)) return load(hit);
    }
    if (local.size() == 1 && is_fresh_for(local.front(), facts, others)) {
      return load(&local.front());
    }
    return std::nullopt;
  }

  // Global search: first the handoff the file name's "<id>__" points at, in any layout. Each
  // file is read at most once a scan: an id's many exports share its manifest.
  if (!stem.empty()) {
    const auto named = usable_candidates(cache_, catalog_.manifests_maybe_of(stem));
    if (const auto* hit = by_id(named)) return load(hit);
  }

  const auto& candidates = global_candidates();
  if (const auto* hit = by_file_name(candidates, case_fold(file_name))) return load(hit);
  const auto wanted = episode_scene_of(file_name);
  if (!wanted) return std::nullopt;
  return load(by_episode_scene(candidates, *wanted, facts, {&candidates}));
}

const std::vector<ManifestCandidate>& ExportMatcher::global_candidates() {
  // Within a scan the tracker keeps the catalog current, so the candidates are taken once.
  if (!scanning_ || !scan_candidates_) scan_candidates_ = catalog_.global_candidates();
  return *scan_candidates_;
}

}  // namespace bridge
