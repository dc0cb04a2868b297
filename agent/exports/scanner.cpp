#include "agent/exports/scanner.h"

#include <algorithm>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/files.h"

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

}  // namespace

ExportScanner::ExportScanner(const BridgeConfig& config, const Layout& layout,
                             ExportMatcher& matcher, ExportTracker& tracker, DigestStore& digests,
                             StripedLocks& manifest_locks, Activity& activity, const Clock& clock,
                             UploadCallback upload)
    : config_(config),
      layout_(layout),
      matcher_(matcher),
      tracker_(tracker),
      digests_(digests),
      manifest_locks_(manifest_locks),
      activity_(activity),
      clock_(clock),
      upload_(std::move(upload)) {}

bool ExportScanner::record_return(const HandoffManifest& found, const std::string& file_name,
                                  const std::string& digest) {
  const auto target = layout_.manifest_path(found);
  std::lock_guard lock(manifest_locks_.of(target));
  // The handoff may have been posted again while its export uploaded: the record goes into
  // the manifest as it is now, so the new token and return address survive. Only where no
  // readable manifest stands (a folder moved by hand) is the copy that was found written.
  HandoffManifest manifest = found;
  try {
    manifest = read_manifest(target);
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
  create_folders(target.parent_path());
  write_manifest(target, manifest);
  matcher_.manifests_changed();
  tracker_.manifest_written(target);
  return true;
}

void ExportScanner::note_export(const fs::path& path, const std::string& handoff_id,
                                const std::string& state, const std::string& reason,
                                EventFields extra) const {
  if (!activity_.export_state(path, handoff_id, state, reason)) return;
  EventFields fields = {{"path", path_to_utf8(path)}};
  if (!handoff_id.empty()) fields.push_back({"handoff", handoff_id});
  if (!reason.empty()) fields.push_back({"reason", reason});
  for (auto& field : extra) fields.push_back(std::move(field));
  const auto level = state == "failed" ? EventLevel::warning : EventLevel::info;
  activity_.event(level, "export_" + state, fields);
}

std::vector<fs::path> ExportScanner::scan_exports() {
  struct ScanScope {
    ExportMatcher& matcher;
    explicit ScanScope(ExportMatcher& m) : matcher(m) { matcher.begin_scan(); }
    ~ScanScope() { matcher.end_scan(); }
    ScanScope(const ScanScope&) = delete;
    ScanScope& operator=(const ScanScope&) = delete;
  } scope(matcher_);
  std::vector<fs::path> waiting;
  for (const auto& [path, observation] : export_observations_) waiting.push_back(path);
  auto paths = tracker_.to_visit(waiting, clock_.steady_seconds());
  std::sort(paths.begin(), paths.end(), path_less);

  std::vector<fs::path> returned;
  for (const auto& path : paths) {
    scan_at_ = path;
    // A link in an export folder could point anywhere: only real files are returned.
    const auto id = file_identity(path, Links::refuse);
    if (!id) {
      tracker_.forget(path);
      export_observations_.erase(path);
      continue;
    }
    if (!id->regular || !has_export_extension(path)) {
      tracker_.settled(path);
      continue;
    }
    auto manifest = matcher_.manifest_for_export(path);
    if (!manifest) {
      // Looked at again when a manifest changes.
      export_observations_.erase(path);
      tracker_.settled(path);
      note_export(path, "", "unmatched");
      continue;
    }
    // From here on it is looked at again while it waits to stop changing; only a hand-over
    // that the platform did not take leaves it to be offered again as it is.
    tracker_.settled(path);

    const double now = clock_.wall_seconds();
    const auto previous = export_observations_.find(path);
    const bool changed = previous == export_observations_.end() ||
                         previous->second.size != id->size ||
                         previous->second.modified_ns != id->modified_ns;
    if (changed) {
      export_observations_[path] = {id->size, id->modified_ns, now};
      if (config_.export_stable_seconds > 0) {
        note_export(path, manifest->handoff_id, "waiting");
        continue;
      }
    } else if (now - previous->second.first_seen < std::max(0.0, config_.export_stable_seconds)) {
      continue;
    }

    const auto digest = digests_.digest(path, *id);
    const auto file_name = path_to_utf8(path.filename());
    const auto returns = returns_of(*manifest);
    if (const auto* known = returns.if_contains(file_name);
        known != nullptr && known->is_string() && known->get_string() == digest) {
      note_export(path, manifest->handoff_id, "returned");
      continue;
    }

    export_observations_.erase(path);
    if (upload_) {
      tracker_.offer_again(path);
      note_export(path, manifest->handoff_id, "uploading", {}, {{"sha256", digest}});
      std::optional<boost::json::value> reply;
      try {
        reply = upload_(*manifest, path);
      } catch (const std::exception& e) {
        note_export(path, manifest->handoff_id, "failed", e.what());
        throw;
      }
      if (!reply || reply->is_null()) {
        note_export(path, manifest->handoff_id, "failed",
                    manifest->handoff_token.empty() ? "the handoff has no handoff token"
                                                    : "no return address, or the platform "
                                                      "answered null");
        continue;
      }
    }
    const bool recorded = record_return(*manifest, file_name, digest);
    tracker_.settled(path);
    if (recorded) {
      note_export(path, manifest->handoff_id, "returned", {}, {{"sha256", digest}});
      returned.push_back(path);
    }
  }
  digests_.save();
  return returned;
}

std::optional<double> ExportScanner::next_stable_at() const {
  std::optional<double> earliest;
  for (const auto& [path, observation] : export_observations_) {
    const double ready = observation.first_seen + std::max(0.0, config_.export_stable_seconds);
    if (!earliest || ready < *earliest) earliest = ready;
  }
  return earliest;
}

}  // namespace bridge
