#include "agent/handoff/manifest.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/files/files.h"

namespace bridge {
namespace json = boost::json;

namespace {

double to_real(const json::value& value) {
  static constexpr char kMessage[] = "createdAt must be a number";
  double result = 0;
  if (value.is_double()) {
    result = value.get_double();
  } else if (value.is_int64()) {
    result = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    result = static_cast<double>(value.get_uint64());
  } else if (value.is_string()) {
    const auto text = trim_unicode_space(value.get_string());
    const auto* first = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
    const auto* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, result);
    if (text.empty() || ec != std::errc() || end != last) throw BadValue(kMessage);
  } else {
    throw BadValue(kMessage);
  }
  if (!std::isfinite(result)) throw BadValue(kMessage);
  return result;
}

std::int64_t to_integer(const json::value& value) {
  static constexpr char kMessage[] = "exportVersion must be an integer";
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw BadValue(kMessage);
    }
    return static_cast<std::int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    const double truncated = std::trunc(value.get_double());
    // Outside this range (infinity included) the value has no 64-bit integer.
    if (!(truncated >= -9.2233720368547758e18 && truncated < 9.2233720368547758e18)) {
      throw BadValue(kMessage);
    }
    return static_cast<std::int64_t>(truncated);
  }
  if (value.is_string()) {
    const auto text = trim_unicode_space(value.get_string());
    const auto* first = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
    const auto* last = text.data() + text.size();
    std::int64_t result = 0;
    auto [end, ec] = std::from_chars(first, last, result);
    if (text.empty() || ec != std::errc() || end != last) throw BadValue(kMessage);
    return result;
  }
  throw BadValue(kMessage);
}

// Manifest files are written by the bridge; a member of another type means the file was
// changed by hand and cannot be trusted.
std::string file_text(const json::object& object, std::string_view name) {
  const auto* value = member(object, name);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string())
    throw JsonError("Manifest member " + std::string(name) + " must be a string");
  return std::string(value->get_string());
}

// The "export_version" member: an integer, or a real within range that a hand edit left.
std::int64_t export_version_of(const json::object& object) {
  const auto* version = member(object, "export_version");
  if (version == nullptr || version->is_null()) return 0;
  if (version->is_int64()) return version->get_int64();
  if (version->is_uint64()) {
    // A hand-edited number beyond the range would not survive a rewrite unchanged.
    if (version->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw JsonError("Manifest member export_version is out of range");
    }
    return static_cast<std::int64_t>(version->get_uint64());
  }
  if (version->is_double()) {
    const double value = version->get_double();
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
      throw JsonError("Manifest member export_version is out of range");
    }
    return static_cast<std::int64_t>(value);
  }
  throw JsonError("Manifest member export_version must be an integer");
}

// The "returned_exports" member when it is an object: names to digests, in order.
json::object returned_exports_of(const json::object& object) {
  json::object out;
  const auto* returned = member(object, "returned_exports");
  if (returned == nullptr || !returned->is_object()) return out;
  for (const auto& [name, digest] : returned->get_object()) {
    if (!digest.is_string())
      throw JsonError("Manifest member returned_exports must map names to digests");
    out[name] = digest;
  }
  return out;
}

}  // namespace

const json::value* member(const json::object& object, std::string_view name) {
  return object.if_contains(json::string_view(name.data(), name.size()));
}

bool is_empty_value(const json::value* value) {
  if (value == nullptr) return true;
  switch (value->kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return !value->get_bool();
    case json::kind::int64:
      return value->get_int64() == 0;
    case json::kind::uint64:
      return value->get_uint64() == 0;
    case json::kind::double_:
      return value->get_double() == 0.0;
    case json::kind::string:
      return value->get_string().empty();
    case json::kind::array:
      return value->get_array().empty();
    case json::kind::object:
      return value->get_object().empty();
  }
  return true;
}

std::string payload_text(const json::value* value, std::string_view name) {
  if (is_empty_value(value)) return {};
  switch (value->kind()) {
    case json::kind::string:
      return trim_unicode_space(value->get_string());
    case json::kind::int64:
      return std::to_string(value->get_int64());
    case json::kind::uint64:
      return std::to_string(value->get_uint64());
    case json::kind::double_:
      return format_real(value->get_double());
    default:
      throw BadValue(std::string(name) + " must be a string or a number");
  }
}

void refuse_nul_characters(const json::object& payload) {
  for (const auto& [name, value] : payload) {
    if (value.is_string() && value.get_string().find('\0') != json::string::npos) {
      throw BadValue(std::string(name) + " must not contain a NUL character");
    }
  }
}

HandoffManifest HandoffManifest::from_payload(const json::object& payload, double now) {
  // A NUL would cut a name short on its way to the file system.
  refuse_nul_characters(payload);
  // The handoff token travels in a request header of every return.
  if (const auto* token = member(payload, "handoffToken");
      token != nullptr && token->is_string() &&
      token->get_string().find_first_of("\r\n") != json::string::npos) {
    throw BadValue("handoffToken must not contain a line break");
  }
  static constexpr std::string_view kRequired[] = {
      "handoffId",       "projectId",      "taskId",   "sourceNodeId",
      "sourceVersionId", "sourceMediaUrl", "createdBy"};
  std::string missing;
  for (auto name : kRequired) {
    if (payload_text(member(payload, name), name).empty()) {
      missing += missing.empty() ? "" : ", ";
      missing += name;
    }
  }
  if (!missing.empty()) throw BadValue("Missing handoff fields: " + missing);

  const auto text = [&](std::string_view name) {
    return payload_text(member(payload, name), name);
  };
  HandoffManifest m;
  m.handoff_id = text("handoffId");
  m.project_id = text("projectId");
  m.task_id = text("taskId");
  m.source_node_id = text("sourceNodeId");
  m.source_version_id = text("sourceVersionId");
  m.source_media_url = text("sourceMediaUrl");
  m.created_by = text("createdBy");
  m.source_file_name = text("sourceFileName");
  m.canvas_key = text("canvasKey");
  m.project_name = text("projectName");
  m.task_no = text("taskNo");
  m.episode_code = text("episodeCode");
  m.scene_code = text("sceneCode");
  // An empty "editor" means the default, while one of only spaces trims to empty text.
  m.editor = is_empty_value(member(payload, "editor")) ? "jianying" : text("editor");
  const auto* created_at = member(payload, "createdAt");
  m.created_at = is_empty_value(created_at) ? now : to_real(*created_at);
  const auto* export_version = member(payload, "exportVersion");
  m.export_version = is_empty_value(export_version) ? 0 : to_integer(*export_version);
  m.handoff_token = text("handoffToken");
  m.return_url = text("returnUrl");
  m.suggested_export_filename = text("suggestedExportFileName");
  return m;
}

HandoffManifest HandoffManifest::from_json(const json::object& object) {
  static constexpr std::string_view kRequired[] = {
      "handoff_id",        "project_id",       "task_id",   "source_node_id",
      "source_version_id", "source_media_url", "created_by"};
  for (auto name : kRequired) {
    if (member(object, name) == nullptr) {
      throw JsonError("Manifest lacks the member " + std::string(name));
    }
  }
  HandoffManifest m;
  m.handoff_id = file_text(object, "handoff_id");
  m.project_id = file_text(object, "project_id");
  m.task_id = file_text(object, "task_id");
  m.source_node_id = file_text(object, "source_node_id");
  m.source_version_id = file_text(object, "source_version_id");
  m.source_media_url = file_text(object, "source_media_url");
  m.created_by = file_text(object, "created_by");
  m.source_file_name = file_text(object, "source_file_name");
  m.canvas_key = member(object, "canvas_key") != nullptr ? file_text(object, "canvas_key")
                                                         : file_text(object, "canvasKey");
  m.project_name = file_text(object, "project_name");
  m.task_no = file_text(object, "task_no");
  m.episode_code = file_text(object, "episode_code");
  m.scene_code = file_text(object, "scene_code");
  if (member(object, "editor") != nullptr) m.editor = file_text(object, "editor");
  if (member(object, "status") != nullptr) m.status = file_text(object, "status");
  if (const auto* created_at = member(object, "created_at"); created_at != nullptr) {
    if (!created_at->is_number()) throw JsonError("Manifest member created_at must be a number");
    m.created_at = created_at->to_number<double>();
  }
  m.returned_file = file_text(object, "returned_file");
  m.returned_sha256 = file_text(object, "returned_sha256");
  m.returned_exports = returned_exports_of(object);
  m.handoff_token = file_text(object, "handoff_token");
  m.return_url = file_text(object, "return_url");
  m.export_version = export_version_of(object);
  m.suggested_export_filename = file_text(object, "suggested_export_filename");
  return m;
}

json::object HandoffManifest::to_json() const {
  json::object out;
  out["handoff_id"] = handoff_id;
  out["project_id"] = project_id;
  out["task_id"] = task_id;
  out["source_node_id"] = source_node_id;
  out["source_version_id"] = source_version_id;
  out["source_media_url"] = source_media_url;
  out["created_by"] = created_by;
  out["source_file_name"] = source_file_name;
  out["canvas_key"] = canvas_key;
  out["project_name"] = project_name;
  out["task_no"] = task_no;
  out["episode_code"] = episode_code;
  out["scene_code"] = scene_code;
  out["editor"] = editor;
  out["status"] = status;
  out["created_at"] = created_at;
  out["returned_file"] = returned_file;
  out["returned_sha256"] = returned_sha256;
  out["returned_exports"] = returned_exports;
  out["handoff_token"] = handoff_token;
  out["return_url"] = return_url;
  out["export_version"] = export_version;
  out["suggested_export_filename"] = suggested_export_filename;
  return out;
}

namespace {
// Far beyond any manifest the bridge writes, however many returns it records.
constexpr std::int64_t kMaxManifestBytes = std::int64_t{16} << 20;

// A digest's first 8 bytes (16 hexadecimal characters) as a number; case does not count.
std::uint64_t digest_prefix(std::string_view hex) {
  std::uint64_t value = 0;
  for (char c : hex.substr(0, 16)) {
    const auto lower = static_cast<char>(c | 0x20);
    const int digit = c >= '0' && c <= '9'           ? c - '0'
                      : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10
                                                     : 0;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

json::object read_manifest_object(const std::filesystem::path& path) {
  const auto text = read_file(path, kMaxManifestBytes);
  if (!is_valid_utf8(text)) throw JsonError("Manifest is not valid UTF-8: " + path_to_utf8(path));
  auto value = parse_json(text);
  if (!value.is_object()) throw JsonError("Manifest is not a JSON object: " + path_to_utf8(path));
  return std::move(value.get_object());
}

}  // namespace

HandoffManifest read_manifest(const std::filesystem::path& path) {
  return HandoffManifest::from_json(read_manifest_object(path));
}

ManifestReading read_manifest_for_matching(const std::filesystem::path& path) {
  const auto object = read_manifest_object(path);
  ManifestReading reading;
  if (const auto* id = member(object, "handoff_id"); id != nullptr && id->is_string()) {
    reading.summary.handoff_id = id->get_string();
  }
  // Matching ignores any other status, or none, whatever else the file holds.
  const auto* status = member(object, "status");
  if (status == nullptr || !status->is_string() ||
      (status->get_string() != kStatusSent && status->get_string() != kStatusReturned)) {
    return reading;
  }
  reading.manifest = HandoffManifest::from_json(object);
  reading.summary = summary_of(*reading.manifest);
  return reading;
}

ManifestSummary read_manifest_summary(const std::filesystem::path& path) {
  return std::move(read_manifest_for_matching(path).summary);
}

ManifestSummary summary_of(const HandoffManifest& manifest) {
  ManifestSummary summary;
  summary.handoff_id = manifest.handoff_id;
  summary.usable = manifest.status == kStatusSent || manifest.status == kStatusReturned;
  if (!summary.usable) return summary;
  summary.folded_suggested_name = case_fold(manifest.suggested_export_filename);
  summary.upper_episode_code = to_upper(manifest.episode_code);
  summary.upper_scene_code = to_upper(manifest.scene_code);
  summary.created_at = manifest.created_at;
  summary.has_canvas_key = !manifest.canvas_key.empty();
  for (const auto& [name, digest] : returns_of(manifest)) {
    if (digest.is_string()) summary.returned.push_back(digest_prefix(digest.get_string()));
  }
  std::sort(summary.returned.begin(), summary.returned.end());
  return summary;
}

bool ManifestSummary::has_returned(std::string_view sha256_hex) const {
  return std::binary_search(returned.begin(), returned.end(), digest_prefix(sha256_hex));
}

void write_manifest(const std::filesystem::path& path, const HandoffManifest& manifest) {
  write_json_file(path, manifest.to_json());
}

std::string returned_digest(const HandoffManifest& manifest, std::string_view file_name) {
  if (manifest.returned_exports.empty()) {
    return manifest.returned_file == file_name ? manifest.returned_sha256 : std::string();
  }
  const auto* known = manifest.returned_exports.if_contains(file_name);
  return known != nullptr && known->is_string() ? std::string(known->get_string()) : std::string();
}

json::object returns_of(const HandoffManifest& manifest) {
  auto returns = manifest.returned_exports;
  if (returns.empty() && !manifest.returned_file.empty() && !manifest.returned_sha256.empty()) {
    returns[manifest.returned_file] = manifest.returned_sha256;
  }
  return returns;
}

HandoffNames names_of(const HandoffManifest& manifest) {
  return {manifest.project_name, manifest.episode_code, manifest.scene_code, manifest.task_no,
          manifest.suggested_export_filename};
}

}  // namespace bridge
