#include "agent/exports/matcher.h"

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/exports/episode_scene.h"
#include "agent/platform/files/files.h"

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

// The latest-created candidate that `wanted` accepts and for which the export is fresh; the
// first met wins a tie.
template <typename Wanted>
const ManifestCandidate* latest_fresh(
    const std::vector<ManifestCandidate>& candidates, const Wanted& wanted,
    const ExportFacts& facts, const std::vector<const std::vector<ManifestCandidate>*>& others) {
  const ManifestCandidate* best = nullptr;
  for (const auto& candidate : candidates) {
    if (!wanted(*candidate.summary)) continue;
    if (best != nullptr && candidate.summary->created_at <= best->summary->created_at) continue;
    if (is_fresh_for(candidate, facts, others)) best = &candidate;
  }
  return best;
}

const ManifestCandidate* by_episode_scene(
    const std::vector<ManifestCandidate>& candidates, const EpisodeScene& wanted,
    const ExportFacts& facts, const std::vector<const std::vector<ManifestCandidate>*>& others) {
  return latest_fresh(
      candidates,
      [&](const ManifestSummary& s) {
        return s.upper_episode_code == wanted.episode && s.upper_scene_code == wanted.scene;
      },
      facts, others);
}

// The latest-created candidate that has this content on record already: an export returned
// once stays its handoff's, whatever came to the folder since.
const ManifestCandidate* by_history(const std::vector<ManifestCandidate>& candidates,
                                    const ExportFacts& facts) {
  const ManifestCandidate* best = nullptr;
  if (facts.sha256.empty()) return best;
  for (const auto& candidate : candidates) {
    if (!candidate.summary->has_returned(facts.sha256)) continue;
    if (best == nullptr || candidate.summary->created_at > best->summary->created_at) {
      best = &candidate;
    }
  }
  return best;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool ends_with_folded(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         case_fold(std::string(text.substr(text.size() - tail.size()))) ==
             case_fold(std::string(tail));
}

// The part of `stem` before a mark that makes a name a conflict copy for sure, or nothing.
std::optional<std::string_view> before_sure_mark(std::string_view stem, std::string_view computer) {
  // Syncthing: "<name>.sync-conflict-<date>-<time>-<device>".
  if (const auto at = stem.find(".sync-conflict-"); at != std::string_view::npos && at > 0) {
    return stem.substr(0, at);
  }
  // Dropbox: "<name> (<who>'s conflicted copy <date>)", "<name> (Case Conflict)", or in
  // Chinese "<name> (<who> 的冲突副本 <date>)".
  if (!stem.empty() && stem.back() == ')') {
    const auto open = stem.rfind(" (");
    if (open != std::string_view::npos && open > 0) {
      const auto inside = case_fold(std::string(stem.substr(open + 2)));
      for (const char* mark : {"conflicted copy", "case conflict", "冲突副本", "衝突複本"}) {
        if (inside.find(mark) != std::string::npos) return stem.substr(0, open);
      }
    }
  }
  // OneDrive: "<name>-<computer>" or "<name>-<computer>-<n>".
  if (!computer.empty()) {
    auto rest = stem;
    if (const auto dash = rest.rfind('-');
        dash != std::string_view::npos && all_digits(rest.substr(dash + 1))) {
      if (ends_with_folded(rest.substr(0, dash), "-" + std::string(computer))) {
        rest = rest.substr(0, dash);
      }
    }
    const auto mark = "-" + std::string(computer);
    if (rest.size() > mark.size() && ends_with_folded(rest, mark)) {
      return rest.substr(0, rest.size() - mark.size());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> conflict_copy_of(const fs::path& path, std::string_view computer) {
  const auto name = path_to_utf8(path.filename());
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view stem(name.data(), dot);
  const std::string_view extension(name.data() + dot, name.size() - dot);
  if (const auto base = before_sure_mark(stem, computer)) {
    return std::string(*base) + std::string(extension);
  }
  // "<name> (<n>)": a copy only beside a file of the original name.
  if (stem.size() < 4 || stem.back() != ')') return std::nullopt;
  const auto open = stem.rfind(" (");
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  const auto number = stem.substr(open + 2, stem.size() - open - 3);
  if (!all_digits(number) || number.size() > 3) return std::nullopt;
  auto original = std::string(stem.substr(0, open)) + std::string(extension);
  const auto beside = file_identity(path.parent_path() / path_from_utf8(original), Links::refuse);
  if (!beside || !beside->regular) return std::nullopt;
  return original;
}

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
  const ManifestCandidate* chosen = nullptr;
  std::vector<ManifestCandidate> held;
  // The name up to its first "__" names a handoff; a name without one may be an id whole.
  auto stem = path_to_utf8(path.stem());
  const auto cut = stem.find("__");
  if (cut != std::string::npos) stem.resize(cut);
  const auto by_id = [&] {
    if (stem.empty()) return;
    held = usable_candidates(cache_, catalog_.manifests_maybe_of(stem));
    chosen = latest_named(held, stem);
  };

  // A name that says whose it is decides first, in every layout, wherever that handoff's
  // manifest lives. Each file is read at most once a scan: an id's many exports share it.
  if (cut != std::string::npos) by_id();
  if (chosen == nullptr) {
    if (const auto beside = HandoffCatalog::manifests_beside(path.parent_path())) {
      held = usable_candidates(cache_, beside->files);
      chosen = in_task_folder(held, file_name, facts);
    } else {
      if (cut == std::string::npos) by_id();
      if (chosen == nullptr) chosen = in_global_search(file_name, facts);
    }
  }
  if (chosen == nullptr) return std::nullopt;
  auto found = cache_.manifest(chosen->path);
  if (found_at != nullptr) *found_at = chosen->path;
  return found;
}

const ManifestCandidate* ExportMatcher::latest_named(const std::vector<ManifestCandidate>& held,
                                                     std::string_view id) const {
  const ManifestCandidate* best = nullptr;
  const auto wanted = catalog_.name_key(id);
  for (const auto& candidate : held) {
    if (catalog_.name_key(candidate.summary->handoff_id) != wanted) continue;
    if (best == nullptr || candidate.summary->created_at > best->summary->created_at) {
      best = &candidate;
    }
  }
  return best;
}

const ManifestCandidate* ExportMatcher::in_task_folder(const std::vector<ManifestCandidate>& local,
                                                       const std::string& file_name,
                                                       const ExportFacts& facts) {
  // A folder holds every handoff its task was sent as: the export goes to the one its name
  // or its recorded return names, else to the latest for which it is fresh work.
  if (const auto* hit = by_file_name(local, case_fold(file_name))) return hit;
  if (const auto* hit = by_history(local, facts)) return hit;
  const std::vector<const std::vector<ManifestCandidate>*> others = {&local, &global_candidates()};
  if (const auto wanted = episode_scene_of(file_name)) {
    if (const auto* hit = by_episode_scene(local, *wanted, facts, others)) return hit;
  }
  return latest_fresh(
      local, [](const ManifestSummary&) { return true; }, facts, others);
}

const ManifestCandidate* ExportMatcher::in_global_search(const std::string& file_name,
                                                         const ExportFacts& facts) {
  const auto& candidates = global_candidates();
  if (const auto* hit = by_file_name(candidates, case_fold(file_name))) return hit;
  const auto wanted = episode_scene_of(file_name);
  if (!wanted) return nullptr;
  return by_episode_scene(candidates, *wanted, facts, {&candidates});
}

const std::vector<ManifestCandidate>& ExportMatcher::global_candidates() {
  // Within a scan the tracker keeps the catalog current, so the candidates are taken once, and
  // again only after the scan's own write changed them.
  const auto written = catalog_.written_count();
  if (!scanning_ || !scan_candidates_ || written != candidates_written_) {
    scan_candidates_ = catalog_.global_candidates();
    candidates_written_ = written;
  }
  return *scan_candidates_;
}

}  // namespace bridge
