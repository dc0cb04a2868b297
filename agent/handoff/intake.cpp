// Handoff creation, source download and the source-name check.

#include <optional>

#include "agent/common/errors.h"
#include "agent/common/http_client.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/files.h"
#include "agent/service/bridge_service.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Inside `folder` (strictly) once "." and ".." are resolved.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  const auto normal = path.lexically_normal();
  const auto base = folder.lexically_normal();
  auto p = normal.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == normal.end() || *p != *b) return false;
  }
  for (; p != normal.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

// A name that is taken by a file where a folder must go counts as a conflict.
void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) return;
  if (ec == std::errc::file_exists || ec == std::errc::not_a_directory) {
    throw NameConflict("A file stands where a folder must be created: " + path_to_utf8(folder));
  }
  throw IoError("cannot create the folder " + path_to_utf8(folder) + ": " + ec.message());
}

// A download that cannot fit is refused before its first byte fills the disk.
void refuse_beyond_free_space(const fs::path& folder, std::optional<std::int64_t> length) {
  if (!length) return;
  std::error_code ec;
  const auto space = fs::space(folder, ec);
  if (ec || *length <= 0 || static_cast<std::uintmax_t>(*length) <= space.available) return;
  throw IoError("The source is " + std::to_string(*length) +
                " bytes but the workspace's disk has only " + std::to_string(space.available) +
                " bytes free");
}

}  // namespace

HandoffManifest BridgeService::create_handoff(const json::object& payload) {
  const HandoffManifest manifest = HandoffManifest::from_payload(payload);
  const auto manifest_path = _manifest_path(manifest);
  const auto& url = manifest.source_media_url;
  const bool download = starts_with(url, "http://") || starts_with(url, "https://") ||
                        (!config.platform_base_url.empty() && starts_with(url, "/"));
  {
    std::lock_guard lock(_handoff_lock);
    const auto target = _source_path(manifest, url_name(url));
    const auto handoff_dir = _handoff_dir(manifest);
    // The task id names the task's folder when the task number cleans to nothing.
    const bool task_id_is_folder = _readable_handoff_dir(manifest).has_value() &&
                                   _safe_directory_name(manifest.task_no, "").empty();
    if (!is_portable_name(manifest.handoff_id) ||
        (task_id_is_folder && !is_portable_name(manifest.task_id)) ||
        !lies_inside(handoff_dir, handoffs_dir) || !lies_inside(target, handoffs_dir) ||
        !lies_inside(manifest_path, handoffs_dir)) {
      throw BadValue("Handoff identifiers cannot be used as folder names");
    }
    if (!manifest.canvas_key.empty() && file_identity(target)) {
      throw NameConflict::source_exists(path_to_utf8(target));
    }
    create_folder(handoff_dir);
    create_folder(handoff_dir / "source");
    if (!manifest.canvas_key.empty()) create_folder(handoff_dir / "manifests");
    create_folder(_export_dir(manifest));
  }

  // The transfer runs outside the lock, so other creations go on meanwhile; the name rules
  // are applied again when the downloaded file takes its name.
  std::unique_ptr<NewFile> fetched;
  if (download) fetched = download_source(manifest);
  std::lock_guard lock(_handoff_lock);
  if (fetched) fetched->commit();
  try {
    std::lock_guard manifest_lock(_manifest_locks.of(manifest_path));
    write_file_atomically(manifest_path, to_json_file_text(manifest.to_json()));
  } catch (...) {
    // A source without its manifest would only block a retry with a name conflict.
    std::error_code ignored;
    if (fetched) fs::remove(fetched->path(), ignored);
    throw;
  }
  return manifest;
}

std::unique_ptr<NewFile> BridgeService::download_source(const HandoffManifest& manifest) {
  std::string source_url = manifest.source_media_url;
  if (starts_with(source_url, "/")) {
    source_url = std::string(without_trailing_slashes(config.platform_base_url)) + source_url;
  }
  std::string bearer;
  if (!config.access_token.empty() && http_origin(source_url) == platform_origin(config) &&
      !http_origin(source_url).empty()) {
    bearer = config.access_token;
  }
  auto name = url_name(source_url);
  if (name.empty()) name = "source.mp4";
  const auto target = _source_path(manifest, name);
  if (!manifest.canvas_key.empty() && file_identity(target)) {
    throw NameConflict::source_exists(path_to_utf8(target));
  }
  create_folder(target.parent_path());

  {
    // What a killed download left behind must not stand in the way of this one; a download
    // of the same name still running here keeps its file.
    std::lock_guard lock(_handoff_lock);
    if (_downloads_in_flight[target]++ == 0) NewFile::remove_partial_files(target);
  }
  struct InFlight {
    BridgeService& service;
    const fs::path& target;
    ~InFlight() {
      std::lock_guard lock(service._handoff_lock);
      if (--service._downloads_in_flight[target] == 0) service._downloads_in_flight.erase(target);
    }
  } in_flight{*this, target};

  const auto create_target = [&](std::optional<std::int64_t> length) {
    if (file_identity(target, Links::refuse)) {
      throw NameConflict::source_exists(path_to_utf8(target));
    }
    refuse_beyond_free_space(target.parent_path(), length);
    return std::make_unique<NewFile>(target);
  };
  // A trickle below 1 KiB/s would hold its request's thread for as long as the sender likes.
  return http_download(source_url, bearer, create_target,
                       TransferLimits{120, 1024, &_abandon_downloads});
}

json::object BridgeService::check_source_name(const json::object& payload) const {
  refuse_nul_characters(payload);
  const auto text = [&](std::string_view name) {
    const auto* value = member(payload, name);
    if (is_empty_value(value)) return std::string();
    return value->is_string() ? std::string(value->get_string()) : payload_text(value, name);
  };
  json::object out;
  const auto canvas = _safe_canvas_key(text("canvasKey"));
  if (canvas.empty()) {
    out["available"] = true;
    out["sourcePath"] = "";
    return out;
  }
  const auto name = _safe_source_name(text("sourceFileName"));
  const auto target = handoffs_dir / path_from_utf8(canvas) / "source" / path_from_utf8(name);
  std::error_code ec;
  out["available"] = !fs::exists(fs::symlink_status(target, ec));
  out["sourcePath"] = path_to_utf8(target);
  out["sourceFileName"] = name;
  return out;
}

}  // namespace bridge
