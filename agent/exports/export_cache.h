#pragma once
// What the export scan may remember between uses of a file without re-reading it: digests
// of export files and what matching needs of each manifest file. An entry is used only while
// its file's identity (device, inode, size, modification and status-change times) is the one
// it was read with, so results are always those of re-reading.
// Belongs to the watcher thread; not thread-safe.

#include <boost/json/object.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/handoff/handoff_manifest.h"
#include "agent/platform/files.h"

namespace bridge {

// What export matching reads of a manifest file.
struct ManifestSummary {
  // Its status is "sent" or "returned".
  bool usable = false;
  std::string folded_suggested_name;
  std::string upper_episode_code;
  std::string upper_scene_code;
  double created_at = 0.0;
};

struct ManifestCandidate {
  std::filesystem::path path;
  std::shared_ptr<const ManifestSummary> summary;
};

// What matching needs of the manifest file at `path`, read now. Fails with IoError when it
// cannot be read and JsonError when it is not a JSON object.
std::shared_ptr<const ManifestSummary> read_manifest_summary(const std::filesystem::path& path);

class ExportCache final {
 public:
  // Digests are kept between runs in the file `digest_store` (none when empty): a restart
  // reads no export again whose identity is unchanged. A store that is missing or broken is
  // rebuilt as exports are hashed.
  explicit ExportCache(std::filesystem::path digest_store = {});

  // Writes the digests to the store when they changed since it was read or last written,
  // leaving out files that are gone. Fails with IoError.
  void save_digests();

  // The summary of the manifest file at `path` with identity `id`. Fails with IoError when it
  // cannot be read and JsonError when it is not a JSON object.
  std::shared_ptr<const ManifestSummary> summary(const std::filesystem::path& path,
                                                 const FileIdentity& id);
  // The record in the manifest file at `path`. Fails with IoError or JsonError.
  HandoffManifest manifest(const std::filesystem::path& path);
  // The SHA-256 hex digest of the export file at `path` with identity `id`.
  std::string digest(const std::filesystem::path& path, const FileIdentity& id);

  // The usable manifests of the global search, read once per scan: during a scan the
  // handoffs are those it first met (a handoff created meanwhile is found at the next scan,
  // and the chosen manifest is always loaded as it is now). Outside a scan every search
  // reads afresh.
  void begin_scan() {
    scanning_ = true;
    scan_candidates_.reset();
  }
  void end_scan() {
    scanning_ = false;
    scan_candidates_.reset();
  }
  // The scan wrote a manifest: read again at the next need.
  void forget_candidates() { scan_candidates_.reset(); }
  bool scanning() const { return scanning_; }
  std::optional<std::vector<ManifestCandidate>>& scan_candidates() { return scan_candidates_; }

 private:
  template <typename T>
  struct Entry {
    FileIdentity identity;
    T value;
  };
  std::map<std::filesystem::path, Entry<std::shared_ptr<const ManifestSummary>>> summaries_;
  std::map<std::filesystem::path, Entry<HandoffManifest>> manifests_;
  std::map<std::filesystem::path, Entry<std::string>> digests_;
  std::optional<std::vector<ManifestCandidate>> scan_candidates_;
  bool scanning_ = false;
  std::filesystem::path digest_store_;
  bool digests_changed_ = false;
};

// The SHA-256 digest of a file's bytes as 64 lower-case hexadecimal characters, read in
// pieces of `chunk_size` bytes. Fails with IoError.
std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size = 1 << 20);

}  // namespace bridge
