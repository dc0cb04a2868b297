#pragma once
// Which handoff an export file belongs to, by its name and its folder. A name that begins
// with a known handoff's "<id>__" goes to that handoff, in every layout, wherever its manifest
// lives. Otherwise, in a handoff's own export folder, the manifests of that folder (every
// handoff a task was sent as): by suggested export name, then the handoff that has this
// content on record as returned, then by episode and scene, then the folder's latest handoff.
// Elsewhere the handoff whose id the whole name is, then the global search over the manifests
// the catalog keeps (by suggested export name, then by episode and scene). The rules that go
// by episode and scene, or by the latest handoff, claim only fresh work: never for a handoff
// created after the export last changed, nor an export whose content was returned to another
// handoff. The manifest chosen is always the file as it is on disk now. Belongs to the
// watcher thread; not thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exports/manifest_cache.h"
#include "agent/handoff/catalog.h"
#include "agent/handoff/manifest.h"

namespace bridge {

// The name that the export at `path` is a sync client's conflict copy of, or nothing. A copy's
// name is the original's with a mark before its extension: OneDrive's "-<computer>" (and
// "-<computer>-<n>"), where `computer` is this computer's name in any case; Dropbox's
// " (… conflicted copy …)" and " (Case Conflict)"; Syncthing's ".sync-conflict-…"; and the
// " (<n>)" of OneDrive and Google Drive, which people and programs make too, so that it counts
// only while a file of the original name lies beside it.
std::optional<std::string> conflict_copy_of(const std::filesystem::path& path,
                                            std::string_view computer);

// What the export scan knows of an export file beyond its name.
struct ExportFacts {
  // Its last modification, in nanoseconds since the epoch.
  std::int64_t modified_ns = 0;
  // Its SHA-256 hex digest when that is known without reading it, else empty.
  std::string_view sha256;
};

class ExportMatcher final {
 public:
  ExportMatcher(ManifestCache& cache, HandoffCatalog& catalog) : cache_(cache), catalog_(catalog) {}

  // The manifest of the handoff the export at `path` belongs to, or nothing; its file's path
  // goes to `found_at` when given. Without `facts`, the file is looked at for them. Manifest
  // files that cannot be used are skipped (and reported once). Fails with IoError or
  // JsonError only when the chosen manifest cannot be read in full after all (it changed
  // meanwhile).
  std::optional<HandoffManifest> manifest_for_export(const std::filesystem::path& path,
                                                     std::filesystem::path* found_at = nullptr,
                                                     const ExportFacts* facts = nullptr);

  // Between these, the catalog is what the scan's tracker keeps current and the manifests
  // read are kept for the scan only. Outside a scan every search reads the handoffs afresh.
  // Within a scan, the candidates of the global search are taken from the catalog again only
  // after the scan's own records of returns changed it.
  void begin_scan() {
    scanning_ = true;
    scan_candidates_.reset();
  }
  void end_scan() {
    scanning_ = false;
    scan_candidates_.reset();
    cache_.clear();
  }

 private:
  const std::vector<ManifestCandidate>& global_candidates();
  // The latest created of `held` whose id is `id` as the file system compares names.
  const ManifestCandidate* latest_named(const std::vector<ManifestCandidate>& held,
                                        std::string_view id) const;
  // The rules of a handoff's own export folder, over the manifests `local` of its folder.
  const ManifestCandidate* in_task_folder(const std::vector<ManifestCandidate>& local,
                                          const std::string& file_name, const ExportFacts& facts);
  // The rules of the shared export folder, over the catalog's searchable manifests.
  const ManifestCandidate* in_global_search(const std::string& file_name, const ExportFacts& facts);

  ManifestCache& cache_;
  HandoffCatalog& catalog_;
  bool scanning_ = false;
  std::optional<std::vector<ManifestCandidate>> scan_candidates_;
  // The catalog's count of the bridge's own writes when the candidates were taken.
  std::uint64_t candidates_written_ = 0;
};

}  // namespace bridge
