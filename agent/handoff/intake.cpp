#include "agent/handoff/intake.h"

#include <algorithm>

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/text.h"
#include "agent/platform/clock.h"
#include "agent/platform/files.h"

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

Intake::Intake(const BridgeConfig& config, const Layout& layout, HttpTransport& http,
               const Editor& editor, Activity& activity, const Clock& clock,
               StripedLocks& manifest_locks)
    : config_(config),
      layout_(layout),
      http_(http),
      editor_(editor),
      activity_(activity),
      clock_(clock),
      manifest_locks_(manifest_locks) {}

CreatedHandoff Intake::create_handoff(const json::object& payload) {
  const HandoffManifest manifest = HandoffManifest::from_payload(payload, clock_.wall_seconds());
  const auto manifest_path = layout_.manifest_path(manifest);
  const auto& handoffs_dir = layout_.workspace().handoffs_dir;
  const auto handoff_dir = layout_.handoff_dir(manifest);
  const auto export_dir = layout_.export_dir(manifest);
  const auto& url = manifest.source_media_url;
  const bool download = starts_with(url, "http://") || starts_with(url, "https://") ||
                        (!config_.platform_base_url.empty() && starts_with(url, "/"));
  {
    std::lock_guard lock(handoff_lock_);
    const auto target = layout_.source_path(manifest, url_name(url));
    // The task id names the task's folder when the task number cleans to nothing.
    const bool task_id_is_folder = layout_.readable_handoff_dir(manifest).has_value() &&
                                   Layout::safe_directory_name(manifest.task_no, "").empty();
    if (!is_portable_name(manifest.handoff_id) ||
        (task_id_is_folder && !is_portable_name(manifest.task_id)) ||
        !lies_inside(handoff_dir, handoffs_dir) || !lies_inside(target, handoffs_dir) ||
        !lies_inside(manifest_path, handoffs_dir)) {
      throw BadValue("Handoff identifiers cannot be used as folder names");
    }
    if (!manifest.canvas_key.empty() && file_identity(target)) {
      throw NameConflict::source_exists(path_to_utf8(target));
    }
    create_folders(handoff_dir);
    create_folders(handoff_dir / "source");
    if (!manifest.canvas_key.empty()) create_folders(handoff_dir / "manifests");
    create_folders(export_dir);
  }

  // The transfer runs outside the lock, so other creations go on meanwhile; the name rules
  // are applied again when the downloaded file takes its name.
  std::unique_ptr<NewFile> fetched;
  if (download) fetched = download_source(manifest);
  {
    std::lock_guard lock(handoff_lock_);
    if (fetched) fetched->commit();
    try {
      std::lock_guard manifest_lock(manifest_locks_.of(manifest_path));
      write_manifest(manifest_path, manifest);
    } catch (...) {
      // A source without its manifest would only block a retry with a name conflict.
      std::error_code ignored;
      if (fetched) fs::remove(fetched->path(), ignored);
      throw;
    }
  }

  CreatedHandoff created;
  created.manifest = manifest;
  created.handoff_dir = handoff_dir;
  auto sources = list_folder(created.handoff_dir / "source");
  if (!sources.empty()) {
    created.source_path =
        std::min_element(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
          return path_less(a.path(), b.path());
        })->path();
  }
  created.export_dir = export_dir;
  created.export_file_prefix = Layout::export_filename_prefix(manifest);
  created.export_file_name = Layout::export_filename(manifest);
  created.editor_status = editor_.launch(created.source_path);
  activity_.event(EventLevel::info, "handoff_created",
                  {{"handoff", manifest.handoff_id},
                   {"folder", path_to_utf8(created.handoff_dir)},
                   {"source", created.source_path ? path_to_utf8(*created.source_path) : ""}});
  activity_.event(created.editor_status == "launch_failed" ? EventLevel::error : EventLevel::info,
                  "editor", {{"status", created.editor_status}});
  return created;
}

std::unique_ptr<NewFile> Intake::download_source(const HandoffManifest& manifest) {
  std::string source_url = manifest.source_media_url;
  if (starts_with(source_url, "/")) {
    source_url = std::string(without_trailing_slashes(config_.platform_base_url)) + source_url;
  }
  std::string bearer;
  if (!config_.access_token.empty() && http_origin(source_url) == platform_origin(config_) &&
      !http_origin(source_url).empty()) {
    bearer = config_.access_token;
  }
  auto name = url_name(source_url);
  if (name.empty()) name = "source.mp4";
  const auto target = layout_.source_path(manifest, name);
  if (!manifest.canvas_key.empty() && file_identity(target)) {
    throw NameConflict::source_exists(path_to_utf8(target));
  }
  create_folders(target.parent_path());

  {
    // What a killed download left behind must not stand in the way of this one; a download
    // of the same name still running here keeps its file.
    std::lock_guard lock(handoff_lock_);
    if (downloads_in_flight_[target]++ == 0) NewFile::remove_partial_files(target);
  }
  struct InFlight {
    Intake& intake;
    const fs::path& target;
    ~InFlight() {
      std::lock_guard lock(intake.handoff_lock_);
      if (--intake.downloads_in_flight_[target] == 0) intake.downloads_in_flight_.erase(target);
    }
  } in_flight{*this, target};

  const auto create_target = [&](std::optional<std::int64_t> length) {
    if (file_identity(target, Links::refuse)) {
      throw NameConflict::source_exists(path_to_utf8(target));
    }
    refuse_beyond_free_space(target.parent_path(), length);
    return std::make_unique<NewFile>(target);
  };
  const auto shown_url = loggable_url(source_url);
  activity_.event(EventLevel::info, "download_started",
                  {{"handoff", manifest.handoff_id}, {"url", shown_url}});
  const auto transfer =
      activity_.begin_transfer("download", manifest.handoff_id, path_to_utf8(target.filename()));
  const double started = clock_.steady_seconds();
  try {
    // A trickle below 1 KiB/s would hold its request's thread for as long as the sender likes.
    auto fetched =
        http_.download(source_url, bearer, create_target,
                       TransferLimits{120, 1024, &abandon_downloads_, transfer->counter()});
    const double seconds = clock_.steady_seconds() - started;
    const auto bytes = transfer->counter()->done.load();
    activity_.event(
        EventLevel::info, "download_finished",
        {{"handoff", manifest.handoff_id},
         {"bytes", std::to_string(bytes)},
         {"seconds", format_fixed(seconds, 3)},
         {"mib_per_s",
          format_fixed(static_cast<double>(bytes) / (1 << 20) / std::max(seconds, 1e-6), 1)}});
    return fetched;
  } catch (const std::exception& e) {
    activity_.event(EventLevel::error, "download_failed",
                    {{"handoff", manifest.handoff_id}, {"url", shown_url}, {"error", e.what()}});
    throw;
  }
}

json::object Intake::check_source_name(const json::object& payload) const {
  refuse_nul_characters(payload);
  const auto text = [&](std::string_view name) {
    const auto* value = member(payload, name);
    if (is_empty_value(value)) return std::string();
    return value->is_string() ? std::string(value->get_string()) : payload_text(value, name);
  };
  json::object out;
  const auto canvas = Layout::safe_canvas_key(text("canvasKey"));
  if (canvas.empty()) {
    out["available"] = true;
    out["sourcePath"] = "";
    return out;
  }
  const auto name = Layout::safe_source_name(text("sourceFileName"));
  const auto target =
      layout_.workspace().handoffs_dir / path_from_utf8(canvas) / "source" / path_from_utf8(name);
  std::error_code ec;
  out["available"] = !fs::exists(fs::symlink_status(target, ec));
  out["sourcePath"] = path_to_utf8(target);
  out["sourceFileName"] = name;
  return out;
}

}  // namespace bridge
