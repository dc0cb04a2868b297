#pragma once
// The record of one handoff: built from the payload the platform's page posts, written into
// the workspace as a manifest file, read back when an export turns up, and rewritten when an
// export has been returned. This is the one reader and writer of the manifest format: every
// caller goes through `read_manifest` and `write_manifest`, so the type rules live here only.
// Pure functions and values; thread-safe.

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/activity/activity.h"

namespace bridge {

inline constexpr std::string_view kStatusSent = "sent";
inline constexpr std::string_view kStatusReturned = "returned";

struct HandoffManifest {
  std::string handoff_id;
  std::string project_id;
  std::string task_id;
  std::string source_node_id;
  std::string source_version_id;
  std::string source_media_url;
  std::string created_by;
  std::string source_file_name;
  std::string canvas_key;
  std::string project_name;
  std::string task_no;
  std::string episode_code;
  std::string scene_code;
  std::string editor = "jianying";
  std::string status = std::string(kStatusSent);
  // Seconds since the Unix epoch.
  double created_at = 0.0;
  // The last export returned and its SHA-256 hex digest.
  std::string returned_file;
  std::string returned_sha256;
  // Every export returned for this handoff: file name to SHA-256 hex digest, in order.
  boost::json::object returned_exports;
  // Per-handoff credential for the return upload.
  std::string handoff_token;
  std::string return_url;
  std::int64_t export_version = 0;
  std::string suggested_export_filename;

  // Builds a record from a posted payload. Fails with BadValue naming the missing members
  // ("Missing handoff fields: ...") or the member that cannot be converted.
  // `now` is the creation time used when the payload gives none (seconds since the epoch).
  static HandoffManifest from_payload(const boost::json::object& payload, double now);

  // Reads a record from a parsed manifest file. Fails with JsonError when a required member
  // is missing or a member has the wrong type.
  static HandoffManifest from_json(const boost::json::object& object);

  // The record with its field names, in field order.
  boost::json::object to_json() const;

  friend bool operator==(const HandoffManifest&, const HandoffManifest&) = default;
};

// Reads the manifest file at `path` (a regular file of at most 16 MiB). Fails with IoError when
// it cannot be read and JsonError when it is not a manifest.
HandoffManifest read_manifest(const std::filesystem::path& path);

// Replaces the manifest file at `path` atomically. Fails with IoError.
void write_manifest(const std::filesystem::path& path, const HandoffManifest& manifest);

// The returns a manifest records, counting the single return that older manifests kept
// outside the map.
boost::json::object returns_of(const HandoffManifest& manifest);

// The digest recorded for the return of the export named `file_name`, or empty text (what
// `returns_of` holds for that name, without copying it).
std::string returned_digest(const HandoffManifest& manifest, std::string_view file_name);

// What export matching compares of a manifest, in the forms it compares them.
struct ManifestSummary {
  // Its "handoff_id" when that is text, whatever the status.
  std::string handoff_id;
  // Its "status" is "sent" or "returned"; matching ignores every other manifest.
  bool usable = false;
  // It names a canvas: its handoff shares its folder's "manifests" by that, not by being sent
  // again to a task folder.
  bool has_canvas_key = false;
  std::string folded_suggested_name;
  std::string upper_episode_code;
  std::string upper_scene_code;
  double created_at = 0.0;
  // The first 8 bytes of each digest returned for it, sorted: enough to tell whether an
  // export's content went to this handoff.
  std::vector<std::uint64_t> returned;

  bool has_returned(std::string_view sha256_hex) const;
  friend bool operator==(const ManifestSummary&, const ManifestSummary&) = default;
};

// What matching needs of the manifest file at `path`. A usable manifest is read by the same
// rules as `read_manifest`, so matching never chooses one that cannot be loaded. Fails with
// IoError when it cannot be read and JsonError when it is not JSON, or is usable but not a
// manifest.
ManifestSummary read_manifest_summary(const std::filesystem::path& path);
// What `read_manifest_summary` gives, and for a usable manifest the whole record as
// `read_manifest` gives it, from one read of the file. Fails as `read_manifest_summary`.
struct ManifestReading {
  ManifestSummary summary;
  std::optional<HandoffManifest> manifest;
};
ManifestReading read_manifest_for_matching(const std::filesystem::path& path);
// The summary of a usable manifest record, as reading it from its file would give.
ManifestSummary summary_of(const HandoffManifest& manifest);

// What people call the handoff: its project, episode, scene and task, and the name its
// export should have.
HandoffNames names_of(const HandoffManifest& manifest);

// Fails with BadValue naming the first member of `payload` whose text holds a NUL character.
void refuse_nul_characters(const boost::json::object& payload);

// A JSON value turned into trimmed text: strings as they are, integers as digits, reals in
// their shortest form. Empty values (null, false, 0, "", [], {}) give empty text; true and
// non-empty containers are refused with BadValue naming `member`.
std::string payload_text(const boost::json::value* value, std::string_view member);

// The member of that name, or nothing.
const boost::json::value* member(const boost::json::object& object, std::string_view name);

// Whether a payload value counts as empty: absent, null, false, 0, "", [] or {}.
bool is_empty_value(const boost::json::value* value);

}  // namespace bridge
