#pragma once
// The manifest files export matching has read, kept while each file's identity (device,
// inode, size, modification and status-change times) is the one it was read with, so that
// results are always those of reading again. Belongs to the watcher thread; not thread-safe.

#include <filesystem>
#include <map>
#include <memory>

#include "agent/handoff/manifest.h"
#include "agent/platform/files.h"

namespace bridge {

struct ManifestCandidate {
  std::filesystem::path path;
  std::shared_ptr<const ManifestSummary> summary;
};

class ManifestCache final {
 public:
  // The summary of the manifest file at `path` with identity `id`. Fails with IoError when it
  // cannot be read and JsonError when it is not a manifest.
  std::shared_ptr<const ManifestSummary> summary(const std::filesystem::path& path,
                                                 const FileIdentity& id);
  // The record in the manifest file at `path`. Fails with IoError or JsonError.
  HandoffManifest manifest(const std::filesystem::path& path);

 private:
  template <typename T>
  struct Entry {
    FileIdentity identity;
    T value;
  };
  std::map<std::filesystem::path, Entry<std::shared_ptr<const ManifestSummary>>> summaries_;
  std::map<std::filesystem::path, Entry<HandoffManifest>> manifests_;
};

}  // namespace bridge
