#pragma once
// A workspace laid out as the bridge leaves it after many handoffs and returns, for timing
// export scans: every folder, source file and manifest file where the bridge's own layout
// puts them, and manifests in the bridge's file form.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct ScanFixture {
  std::filesystem::path workspace;
  // Export files in the shared exports folder, each recorded as returned in its manifest.
  std::vector<std::filesystem::path> returned_exports;
  // Export files in the shared exports folder that belong to no handoff.
  std::vector<std::filesystem::path> stray_exports;
};

// Writes a workspace at `workspace` (which must not exist yet) holding `handoffs` handoffs,
// a third each in readable folders (project, episode, scene, task; one "manifest.json"),
// canvas folders ("manifests/<id>.json") and id folders ("<id>/manifest.json"), with status
// "sent"; `returned` export files of `export_bytes` bytes in the shared exports folder, tied
// to their handoffs by id prefix, suggested file name or episode and scene, and recorded as
// returned in those manifests (name to SHA-256, status "returned"), each a whole MP4; and
// `strays` export files of the same size that match no handoff. Requires `handoffs` >= 3 *
// `returned`. Fails with std::runtime_error or the bridge's errors.
ScanFixture build_scan_fixture(const std::filesystem::path& workspace, int handoffs, int returned,
                               int strays, std::size_t export_bytes);

}  // namespace bench
