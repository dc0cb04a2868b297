#pragma once
// The manifest files export matching has read, kept while each file's identity (device,
// inode, size, modification and status-change times) is the one it was read with, so that
// results are always those of reading again. A file that cannot be read or is not a manifest
// is remembered as such, reported once and skipped by matching, never rethrown at every
// look-up. Belongs to the watcher thread; not thread-safe.

#include <filesystem>
#include <map>
#include <memory>

#include "agent/handoff/catalog.h"
#include "agent/handoff/manifest.h"
#include "agent/platform/files/files.h"

namespace bridge {

class ManifestCache final {
 public:
  explicit ManifestCache(ManifestProblems& problems) : problems_(problems) {}

  // The summary of the manifest file at `path` with identity `id`, or nothing when it cannot
  // be read or is not a manifest (reported once).
  std::shared_ptr<const ManifestSummary> summary(const std::filesystem::path& path,
                                                 const FileIdentity& id);
  // The record in the manifest file at `path`, read once with its summary while the file is
  // unchanged. Fails with IoError or JsonError.
  HandoffManifest manifest(const std::filesystem::path& path);

  // Forgets the files read: what was read for one pass costs no memory while the watcher
  // rests (a manifest that cannot be used is still reported once).
  void clear() {
    summaries_.clear();
    manifests_.clear();
  }

 private:
  template <typename T>
  struct Entry {
    FileIdentity identity;
    T value;
  };
  ManifestProblems& problems_;
  // A null summary: the file at that identity cannot be used.
  std::map<std::filesystem::path, Entry<std::shared_ptr<const ManifestSummary>>> summaries_;
  std::map<std::filesystem::path, Entry<HandoffManifest>> manifests_;
};

}  // namespace bridge
