// One export scan: find finished exports, wait until they stop changing, hash them, hand
// them to the upload callback and record the returns in their manifests.

#include <algorithm>
#include <set>

#include "agent/common/clock.h"
#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/files.h"
#include "agent/service/bridge_service.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

bool has_export_extension(const fs::path& path) {
  const auto name = path_to_utf8(path.filename());
  const auto dot = name.rfind('.');
  // A name that only begins with a dot, such as ".mp4", has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".mov" || extension == ".mxf" || extension == ".webm" || extension == ".mp4";
}

// The returns a manifest records, counting the single return that older manifests kept
// outside the map.
boost::json::object returns_of(const HandoffManifest& manifest) {
  auto returns = manifest.returned_exports;
  if (returns.empty() && !manifest.returned_file.empty() && !manifest.returned_sha256.empty()) {
    returns[manifest.returned_file] = manifest.returned_sha256;
  }
  return returns;
}

}  // namespace

bool BridgeService::record_return(const HandoffManifest& found, const std::string& file_name,
                                  const std::string& digest) {
  const auto target = _manifest_path(found);
  std::lock_guard lock(_manifest_locks.of(target));
  // The handoff may have been posted again while its export uploaded: the record goes into
  // the manifest as it is now, so the new token and return address survive. Only where no
  // readable manifest stands (a folder moved by hand) is the copy that was found written.
  HandoffManifest manifest = found;
  try {
    manifest = _load_manifest(target);
  } catch (const IoError&) {
  } catch (const JsonError&) {
  }
  // A folder shared by readable handoffs now belongs to a newer one, whose manifest stays.
  if (manifest.handoff_id != found.handoff_id) return false;
  auto returns = returns_of(manifest);
  returns[file_name] = digest;
  manifest.returned_exports = std::move(returns);
  manifest.returned_file = file_name;
  manifest.returned_sha256 = digest;
  manifest.status = std::string(kStatusReturned);
  // A handoff folder moved by hand must not cost the record of a return.
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  write_file_atomically(target, to_json_file_text(manifest.to_json()));
  _export_cache.forget_candidates();
  _export_tracker.manifest_written(target);
  return true;
}

std::vector<fs::path> BridgeService::scan_exports() {
  struct ScanScope {
    ExportCache& cache;
    explicit ScanScope(ExportCache& c) : cache(c) { cache.begin_scan(); }
    ~ScanScope() { cache.end_scan(); }
    ScanScope(const ScanScope&) = delete;
    ScanScope& operator=(const ScanScope&) = delete;
  } scope(_export_cache);
  std::vector<fs::path> waiting;
  for (const auto& [path, observation] : _export_observations) waiting.push_back(path);
  auto paths = _export_tracker.to_visit(waiting, steady_seconds());
  std::sort(paths.begin(), paths.end(), path_less);

  std::vector<fs::path> returned;
  for (const auto& path : paths) {
    // A link in an export folder could point anywhere: only real files are returned.
    const auto id = file_identity(path, Links::refuse);
    if (!id) {
      _export_tracker.forget(path);
      _export_observations.erase(path);
      continue;
    }
    if (!id->regular || !has_export_extension(path)) {
      _export_tracker.settled(path);
      continue;
    }
    auto manifest = _manifest_for_export(path);
    if (!manifest) {
      // Looked at again when a manifest changes.
      _export_observations.erase(path);
      _export_tracker.settled(path);
      continue;
    }
    // From here on it is looked at again while it waits to stop changing; only a hand-over
    // that the platform did not take leaves it to be offered again as it is.
    _export_tracker.settled(path);

    const double now = wall_clock_seconds();
    const auto previous = _export_observations.find(path);
    const bool changed = previous == _export_observations.end() ||
                         previous->second.size != id->size ||
                         previous->second.modified_ns != id->modified_ns;
    if (changed) {
      _export_observations[path] = {id->size, id->modified_ns, now};
      if (config.export_stable_seconds > 0) continue;
    } else if (now - previous->second.first_seen < std::max(0.0, config.export_stable_seconds)) {
      continue;
    }

    const auto digest = _export_cache.digest(path, *id);
    const auto file_name = path_to_utf8(path.filename());
    const auto returns = returns_of(*manifest);
    if (const auto* known = returns.if_contains(file_name);
        known != nullptr && known->is_string() && known->get_string() == digest) {
      continue;
    }

    _export_observations.erase(path);
    if (callback) {
      _export_tracker.offer_again(path);
      const auto reply = callback(*manifest, path);
      if (!reply || reply->is_null()) continue;
    }
    const bool recorded = record_return(*manifest, file_name, digest);
    _export_tracker.settled(path);
    if (recorded) returned.push_back(path);
  }
  _export_cache.save_digests();
  return returned;
}

}  // namespace bridge
