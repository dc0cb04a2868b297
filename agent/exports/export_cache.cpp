#include "agent/exports/export_cache.h"

#include <vector>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/sha256.h"
#include "agent/service/bridge_service.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// A member "taken as text": strings as they are, numbers in their text form, anything
// else (absent, null) as empty text.
std::string member_text(const json::object& object, std::string_view name) {
  const auto* value = member(object, name);
  if (value == nullptr) return {};
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_int64()) return std::to_string(value->get_int64());
  if (value->is_uint64()) return std::to_string(value->get_uint64());
  if (value->is_double()) return format_real(value->get_double());
  return {};
}

double member_real(const json::object& object, std::string_view name) {
  const auto* value = member(object, name);
  if (value == nullptr || value->is_null()) return 0.0;
  if (value->is_number()) return value->to_number<double>();
  if (value->is_bool()) return value->get_bool() ? 1.0 : 0.0;
  if (value->is_string()) {
    const auto text = trim_unicode_space(value->get_string());
    try {
      std::size_t used = 0;
      const double real = std::stod(text, &used);
      if (used == text.size()) return real;
    } catch (const std::exception&) {
    }
  }
  throw JsonError("Manifest member " + std::string(name) + " is not a number");
}

// Room for the digests of some hundred thousand exports.
constexpr std::int64_t kMaxDigestStoreBytes = std::int64_t{64} << 20;

// Far beyond any manifest the bridge writes, however many returns it records.
constexpr std::int64_t kMaxManifestBytes = std::int64_t{16} << 20;

json::object read_manifest_object(const fs::path& path) {
  const auto text = read_file(path, kMaxManifestBytes);
  if (!is_valid_utf8(text)) throw JsonError("Manifest is not valid UTF-8: " + path_to_utf8(path));
  auto value = parse_json(text);
  if (!value.is_object()) throw JsonError("Manifest is not a JSON object: " + path_to_utf8(path));
  return std::move(value.get_object());
}

}  // namespace

std::string sha256_file(const fs::path& path, std::size_t chunk_size) {
  // An export is only ever read as the file in the export folder, never through a link.
  InputFile file(path, Links::refuse);
  Sha256 digest;
  std::vector<char> buffer(chunk_size == 0 ? 1 : chunk_size);
  for (;;) {
    const auto n = file.read(buffer.data(), buffer.size());
    if (n == 0) break;
    digest.update(buffer.data(), n);
  }
  const auto bytes = digest.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0F]);
  }
  return hex;
}

HandoffManifest BridgeService::_load_manifest(const fs::path& path) {
  return HandoffManifest::from_json(read_manifest_object(path));
}

std::shared_ptr<const ManifestSummary> read_manifest_summary(const fs::path& path) {
  const auto object = read_manifest_object(path);
  auto summary = std::make_shared<ManifestSummary>();
  const auto status = member_text(object, "status");
  const auto* status_value = object.if_contains("status");
  summary->usable = status_value != nullptr && status_value->is_string() &&
                    (status == kStatusSent || status == kStatusReturned);
  summary->folded_suggested_name = case_fold(member_text(object, "suggested_export_filename"));
  summary->upper_episode_code = to_upper(member_text(object, "episode_code"));
  summary->upper_scene_code = to_upper(member_text(object, "scene_code"));
  summary->created_at = member_real(object, "created_at");
  return summary;
}

std::shared_ptr<const ManifestSummary> ExportCache::summary(const fs::path& path,
                                                            const FileIdentity& id) {
  if (auto it = summaries_.find(path); it != summaries_.end() && it->second.identity == id) {
    return it->second.value;
  }
  auto summary = read_manifest_summary(path);
  summaries_[path] = {id, summary};
  return summary;
}

HandoffManifest ExportCache::manifest(const fs::path& path) {
  const auto id = file_identity(path);
  if (id) {
    if (auto it = manifests_.find(path); it != manifests_.end() && it->second.identity == *id) {
      return it->second.value;
    }
  }
  auto manifest = BridgeService::_load_manifest(path);
  if (id) manifests_[path] = {*id, manifest};
  return manifest;
}

std::string ExportCache::digest(const fs::path& path, const FileIdentity& id) {
  if (auto it = digests_.find(path); it != digests_.end() && it->second.identity == id) {
    return it->second.value;
  }
  auto hex = sha256_file(path);
  digests_[path] = {id, hex};
  digests_changed_ = true;
  return hex;
}

ExportCache::ExportCache(fs::path digest_store) : digest_store_(std::move(digest_store)) {
  if (digest_store_.empty() || !file_identity(digest_store_)) return;
  // The store only spares reading files again: when it cannot be used it is rebuilt.
  try {
    const auto text = read_file(digest_store_, kMaxDigestStoreBytes);
    const auto value = parse_json(text);
    const auto& entries = value.at("digests").as_array();
    for (const auto& item : entries) {
      const auto& e = item.as_object();
      FileIdentity id;
      id.device = e.at("device").to_number<std::uint64_t>();
      id.inode = e.at("inode").to_number<std::uint64_t>();
      id.size = e.at("size").to_number<std::int64_t>();
      id.modified_ns = e.at("modified_ns").to_number<std::int64_t>();
      id.changed_ns = e.at("changed_ns").to_number<std::int64_t>();
      id.regular = true;
      const auto& hex = e.at("sha256").as_string();
      if (hex.size() != 64) continue;
      digests_[path_from_utf8(e.at("path").as_string())] = {id, std::string(hex)};
    }
  } catch (const std::exception&) {
    digests_.clear();
  }
}

void ExportCache::save_digests() {
  if (digest_store_.empty() || !digests_changed_) return;
  json::array entries;
  for (auto it = digests_.begin(); it != digests_.end();) {
    if (!file_identity(it->first, Links::refuse)) {
      it = digests_.erase(it);
      continue;
    }
    const auto& id = it->second.identity;
    json::object e;
    e["path"] = path_to_utf8(it->first);
    e["device"] = id.device;
    e["inode"] = id.inode;
    e["size"] = id.size;
    e["modified_ns"] = id.modified_ns;
    e["changed_ns"] = id.changed_ns;
    e["sha256"] = it->second.value;
    entries.push_back(std::move(e));
    ++it;
  }
  json::object store;
  store["digests"] = std::move(entries);
  write_file_atomically(digest_store_, to_json_file_text(store));
  digests_changed_ = false;
}

}  // namespace bridge
