#pragma once
// Which handoff an export file belongs to, by its folder and its name: the manifests beside
// an export folder first, then the id its name begins with, then the global search over every
// manifest (by suggested export name, then by episode and scene). The manifest chosen is
// always the file as it is on disk now. Belongs to the watcher thread; not thread-safe.

#include <filesystem>
#include <optional>
#include <vector>

#include "agent/exports/manifest_cache.h"
#include "agent/exports/manifest_index.h"
#include "agent/handoff/manifest.h"

namespace bridge {

class ExportMatcher final {
 public:
  // `index` holds the manifests of the global search while a scan runs (see `begin_scan`).
  ExportMatcher(std::filesystem::path handoffs_dir, ManifestCache& cache,
                const ManifestIndex& index)
      : handoffs_dir_(std::move(handoffs_dir)), cache_(cache), index_(index) {}

  // The manifest of the handoff the export at `path` belongs to, or nothing; its file's path
  // goes to `found_at` when given. Manifest files that cannot be used are skipped (and
  // reported once). Fails with IoError or JsonError only when the chosen manifest cannot be
  // read in full after all (it changed meanwhile).
  std::optional<HandoffManifest> manifest_for_export(const std::filesystem::path& path,
                                                     std::filesystem::path* found_at = nullptr);

  // Between these, the global search takes its manifests from the index, read once per scan
  // (a handoff created meanwhile is found at the next scan), and manifests read are kept for
  // the scan only. Outside a scan every search walks the handoffs and reads afresh.
  void begin_scan() {
    scanning_ = true;
    scan_candidates_.reset();
  }
  void end_scan() {
    scanning_ = false;
    scan_candidates_.reset();
    cache_.clear();
  }
  // The scan wrote a manifest: the global search reads the index again at its next need.
  void manifests_changed() { scan_candidates_.reset(); }

 private:
  const std::vector<ManifestCandidate>& global_candidates(std::vector<ManifestCandidate>& fresh);

  std::filesystem::path handoffs_dir_;
  ManifestCache& cache_;
  const ManifestIndex& index_;
  bool scanning_ = false;
  std::optional<std::vector<ManifestCandidate>> scan_candidates_;
};

}  // namespace bridge
