#pragma once
// Records that an export was returned, in the manifest file of the handoff it belongs to:
// under that file's lock, the file is read again as it is now (the handoff may have been
// posted again while its export uploaded, with a new token and return address), the return is
// merged in and the file written back. The caller passes what its match found out (the
// handoff and where its manifest file was); the catalog is asked only when that file no
// longer holds the handoff. Thread-safe (manifest writes are shared with intake through
// `manifest_locks`).

#include <filesystem>
#include <optional>
#include <string>

#include "agent/common/striped_locks.h"
#include "agent/handoff/catalog.h"
#include "agent/handoff/layout.h"
#include "agent/handoff/manifest.h"

namespace bridge {

// One return to record: the handoff's manifest as the match read it and the file it was read
// from, the export's name as recorded (UTF-8) and the SHA-256 (hex) of what was returned.
struct ReturnToRecord {
  const HandoffManifest& found;
  const std::filesystem::path& found_at;
  const std::string& file_name;
  const std::string& digest;
};

// What a recorded return wrote: the manifest file and the record now in it.
struct RecordedReturn {
  std::filesystem::path path;
  HandoffManifest manifest;
};

class ReturnRecorder final {
 public:
  ReturnRecorder(const HandoffCatalog& catalog, const Layout& layout, StripedLocks& manifest_locks)
      : catalog_(catalog), layout_(layout), manifest_locks_(manifest_locks) {}

  // Adds the return to the handoff's manifest file. Nothing when that file now belongs to
  // another handoff and was left alone. Fails with IoError.
  std::optional<RecordedReturn> record(const ReturnToRecord& what) const;

  // One try of that at `target`: `retry_at` is set, and nothing written, when the handoff's
  // file moved away from `target` meanwhile.
  std::optional<RecordedReturn> record_at(const ReturnToRecord& what,
                                          const std::filesystem::path& target,
                                          std::optional<std::filesystem::path>& retry_at) const;

 private:
  // Where the handoff's manifest file is now by the catalog; where its layout puts it when the
  // catalog knows none (a folder moved by hand).
  std::filesystem::path where_now(const HandoffManifest& found) const;

  const HandoffCatalog& catalog_;
  const Layout& layout_;
  StripedLocks& manifest_locks_;
};

}  // namespace bridge
