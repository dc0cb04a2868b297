/*
 * Answers from two maps keyed by path and reads a file only when its stored identity differs;
 * reading a summary can also fill the record map, which the later request for the whole manifest
 * draws on.
 */
#include "agent/exports/manifest_cache.h"

#include "agent/common/errors.h"
#include "agent/common/text.h"

namespace bridge {
namespace fs = std::filesystem;

std::shared_ptr<const ManifestSummary> ManifestCache::summary(const fs::path& path,
                                                              const FileIdentity& id) {
  if (auto it = summaries_.find(path); it != summaries_.end() && it->second.identity == id) {
    return it->second.value;
  }
  std::shared_ptr<const ManifestSummary> summary;
  try {
    auto reading = read_manifest_for_matching(path);
    summary = std::make_shared<const ManifestSummary>(std::move(reading.summary));
    // The record of the same read: the one matching chooses is not read a second time.
    if (reading.manifest) manifests_[path] = {id, std::move(*reading.manifest)};
  } catch (const BridgeError& e) {
    problems_.report(path, id, e.what());
  }
  // Reached after a caught failure too: the null stored then answers the next look-up at this
  // identity without another read.
  summaries_[path] = {id, summary};
  return summary;
}

HandoffManifest ManifestCache::manifest(const fs::path& path) {
  // Taken before the read: if the file is replaced in between, the newer content is kept under the
  // older identity, so the next look-up misses and reads again instead of serving stale content.
  const auto id = file_identity(path);
  if (id) {
    if (auto it = manifests_.find(path); it != manifests_.end() && it->second.identity == *id) {
      return it->second.value;
    }
  }
  auto manifest = read_manifest(path);
  // Without an identity there is nothing to compare later, so the record is returned but not kept.
  if (id) manifests_[path] = {*id, manifest};
  return manifest;
}

}  // namespace bridge
