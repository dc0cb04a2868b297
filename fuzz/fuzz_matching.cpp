// Export matching on arbitrary file names, against a small workspace of every layout.

#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/service/bridge_service.h"

namespace fs = std::filesystem;

namespace {

// The id's length sets scene and creation time, so ids of different lengths give different
// records: h1 gets SC02 and 2.0, h22 gets SC00 and 3.0.
bridge::HandoffManifest handoff(const std::string& id) {
  bridge::HandoffManifest m;
  m.handoff_id = id;
  m.project_id = "project-" + id;
  m.task_id = "task-" + id;
  m.source_node_id = m.source_version_id = m.created_by = "x";
  m.source_media_url = "/media/" + id + ".mp4";
  m.episode_code = "EP01";
  m.scene_code = "SC0" + std::to_string(id.size() % 3);
  m.created_at = static_cast<double>(id.size());
  return m;
}

// The workspace is written on the first call and reused for every later input, so only the file
// name varies between runs.
bridge::BridgeService& workspace() {
  static const fs::path root =
      fs::temp_directory_path() / ("bridge-fuzz-" + std::to_string(::getpid()));
  static std::unique_ptr<bridge::BridgeService> service = [] {
    bridge::BridgeConfig config;
    config.workspace_dir = root.string();
    auto s = std::make_unique<bridge::BridgeService>(config);
    // Folders come first, as the manifest's parent must exist before the file is written; the path
    // follows from the fields set on the record.
    auto write = [&](bridge::HandoffManifest m) {
      const auto path = s->layout().manifest_path(m);
      fs::create_directories(path.parent_path());
      fs::create_directories(s->layout().export_dir(m));
      bridge::write_file_atomically(path, bridge::to_json_file_text(m.to_json(), "\n"));
    };
    write(handoff("h1"));
    auto canvas = handoff("h22");
    canvas.canvas_key = "canvas";
    canvas.suggested_export_filename = "Ä Final.MP4";
    write(canvas);
    // This record has a canvas key beside its project name and task number, while the next has
    // none, so the readable layout is met in both forms.
    auto readable = handoff("h333");
    readable.project_name = "Show";
    readable.task_no = "T-1";
    readable.canvas_key = "c";
    write(readable);
    auto readable_single = handoff("h4444");
    readable_single.project_name = "Show";
    readable_single.task_no = "T-2";
    write(readable_single);
    return s;
  }();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  // Keeps only names that can be a single path component of 1 to 255 bytes. The explicit length 2
  // is needed to put the NUL into the search set, as the literal would otherwise end before it.
  if (name.empty() || name.size() > 255 || !bridge::is_valid_utf8(name) ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos || name == "." ||
      name == "..") {
    return 0;
  }
  auto& service = workspace();
  const auto readable_exports = service.workspace.handoffs_dir / "Show__project-" / "EP01" / "SC00";
  for (const auto& folder : {service.workspace.exports_dir, readable_exports / "T-1" / "exports",
                             readable_exports / "T-2" / "exports"}) {
    // The match itself is ignored; a crash or an escaping exception is the finding. No file is
    // created at the path, so the name and its folder are the input.
    service.matcher().manifest_for_export(folder / bridge::path_from_utf8(name));
  }
  return 0;
}
