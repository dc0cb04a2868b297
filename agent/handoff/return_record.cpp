#include "agent/handoff/return_record.h"

#include "agent/common/errors.h"
#include "agent/common/mutex.h"
#include "agent/platform/files/files.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {
// A task sent again moves its earlier handoff's manifest aside while the record may be on its
// way: the handoff is asked for again where its file now stands, a few times.
constexpr int kTries = 3;

// The manifest at `target` as it is now, or nothing when no readable one stands there.
std::optional<HandoffManifest> read_if_readable(const fs::path& target) {
  try {
    return read_manifest(target);
  } catch (const IoError&) {
  } catch (const JsonError&) {
  }
  return std::nullopt;
}

HandoffManifest with_return(HandoffManifest manifest, const ReturnToRecord& what) {
  auto returns = returns_of(manifest);
  returns[what.file_name] = what.digest;
  manifest.returned_exports = std::move(returns);
  manifest.returned_file = what.file_name;
  manifest.returned_sha256 = what.digest;
  manifest.status = std::string(kStatusReturned);
  return manifest;
}
}  // namespace

fs::path ReturnRecorder::where_now(const HandoffManifest& found) const {
  if (auto path = catalog_.manifest_of(found.handoff_id)) return std::move(*path);
  return layout_.manifest_path(found);
}

std::optional<RecordedReturn> ReturnRecorder::record(const ReturnToRecord& what) const {
  std::optional<fs::path> target = what.found_at.empty() ? where_now(what.found) : what.found_at;
  for (int attempt = 0; attempt < kTries && target; ++attempt) {
    std::optional<fs::path> retry_at;
    if (auto recorded = record_at(what, *target, retry_at)) return recorded;
    target = std::move(retry_at);
  }
  return std::nullopt;
}

std::optional<RecordedReturn> ReturnRecorder::record_at(const ReturnToRecord& what,
                                                        const fs::path& target,
                                                        std::optional<fs::path>& retry_at) const {
  retry_at.reset();
  MutexLock lock(manifest_locks_.of(target));
  const auto now = read_if_readable(target);
  if (!now) {
    // No readable manifest stands where the match found it (a folder moved by hand): where the
    // handoff is now, and only where that is this very place is the copy that was found written.
    if (auto elsewhere = where_now(what.found); elsewhere != target) {
      retry_at = std::move(elsewhere);
      return std::nullopt;
    }
  } else if (now->handoff_id != what.found.handoff_id) {
    // Another handoff took this file's place since it was found: ask again, unless the
    // catalog still says it is here (a folder shared by readable handoffs that now holds a
    // newer one only).
    if (auto elsewhere = catalog_.manifest_of(what.found.handoff_id);
        elsewhere && *elsewhere != target) {
      retry_at = std::move(elsewhere);
    }
    return std::nullopt;
  }
  RecordedReturn recorded{target, with_return(now ? *now : what.found, what)};
  // A handoff folder moved by hand must not cost the record of a return.
  create_folders(target.parent_path());
  write_manifest(target, recorded.manifest);
  return recorded;
}

}  // namespace bridge
