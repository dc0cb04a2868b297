#include "bench/scan_fixture.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/common/json_text.h"
#include "agent/exports/digest_store.h"
#include "agent/handoff/layout.h"
#include "tests/unit/containers.h"
#include "tests/unit/containers.h"

namespace bench {
namespace fs = std::filesystem;

namespace {

std::string numbered(const char* format, int n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, n);
  return buffer;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// `bytes` bytes of their own for each index, so that no two exports share a digest.
std::string random_content(int index, std::size_t bytes) {
  std::string content(bytes, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  state *= static_cast<std::uint64_t>(index) + 1u;
  for (std::size_t i = 0; i < bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    content[i] = static_cast<char>(state & 0xFF);
  }
  return content;
}

// `bytes` bytes in all, of their own for each index, inside the boxes of an MP4.
std::string export_content(int index, std::size_t bytes) {
  const auto [head, tail] = bridge::test_support::media_frame(0, "x.mp4");
  const std::size_t wrapping = head.size() + tail.size();
  if (bytes <= wrapping) return random_content(index, bytes);
  return bridge::test_support::media(random_content(index, bytes - wrapping), "x.mp4");
}

enum class Layout { kReadable, kCanvas, kIdFolder };

Layout layout_of(int index) {
  switch (index % 3) {
    case 0:
      return Layout::kReadable;
    case 1:
      return Layout::kCanvas;
    default:
      return Layout::kIdFolder;
  }
}

bridge::HandoffManifest handoff(int i) {
  bridge::HandoffManifest m;
  m.handoff_id = numbered("h%07d-0a1b", i);
  m.project_id = numbered("prj%05d-5e6f-bench", i % 20);
  m.task_id = numbered("task-%07d", i);
  m.source_node_id = numbered("node-%07d", i);
  m.source_version_id = numbered("version-%07d", i);
  m.source_media_url = numbered("https://platform.tevak.example/media/clip-%07d.mp4", i);
  m.created_by = "editor-01";
  m.source_file_name = numbered("clip-%07d.mp4", i);
  m.episode_code = numbered("EP%02d", 1 + i % 4);
  m.scene_code = numbered("SC%02d", 1 + (i / 4) % 5);
  m.created_at = 1700000000.25 + i;
  m.handoff_token = numbered("token-%07d", i);
  m.export_version = 1;
  switch (layout_of(i)) {
    case Layout::kReadable:
      m.project_name = numbered("Project %02d", i % 20);
      m.task_no = numbered("T-%07d", i);
      break;
    case Layout::kCanvas:
      m.canvas_key = numbered("canvas-%03d", (i / 3) % 100);
      break;
    case Layout::kIdFolder:
      break;
  }
  return m;
}

}  // namespace


ScanFixture build_scan_fixture(const fs::path& workspace, int handoffs, int returned, int strays,
                               std::size_t export_bytes) {
  if (handoffs < 3 * returned) throw std::runtime_error("too few handoffs for the exports");
  if (fs::exists(workspace))
    throw std::runtime_error("fixture exists already: " + workspace.string());

  bridge::BridgeConfig config;
  config.workspace_dir = workspace.string();
  // The bridge's own folders and paths.
  const bridge::Layout layout(bridge::Workspace::open(config));

  std::vector<bridge::HandoffManifest> manifests;
  manifests.reserve(static_cast<std::size_t>(handoffs));
  for (int i = 0; i < handoffs; ++i) manifests.push_back(handoff(i));

  ScanFixture fixture;
  fixture.workspace = layout.workspace().root;

  // Returned exports, a third each found by id prefix, by suggested file name and by episode
  // and scene. The last two live in canvas folders, which the global search reaches.
  for (int e = 0; e < returned; ++e) {
    const int kind = e % 3;
    auto& m = manifests[static_cast<std::size_t>(3 * e + (kind == 0 ? 2 : 1))];
    std::string name;
    if (kind == 0) {
      name = m.handoff_id + "__export.mp4";
    } else if (kind == 1) {
      m.suggested_export_filename = numbered("Canvas final cut %03d.mp4", e);
      name = m.suggested_export_filename;
    } else {
      m.episode_code = numbered("EP%d", 900 + e);
      m.scene_code = numbered("SC%d", 900 + e);
      name = m.episode_code + "_" + m.scene_code + "_V001.mp4";
    }
    const auto path = layout.workspace().exports_dir / name;
    write_bytes(path, bridge::test_support::media(export_content(e, export_bytes), path));
    const auto digest = bridge::sha256_file(path);
    m.returned_exports[name] = digest;
    m.returned_file = name;
    m.returned_sha256 = digest;
    m.status = std::string(bridge::kStatusReturned);
    fixture.returned_exports.push_back(path);
  }

  // Exports that name no handoff: an unknown id prefix, or an episode nobody has.
  for (int s = 0; s < strays; ++s) {
    const auto name =
        s % 2 == 0 ? numbered("orphan-%02d__cut.mp4", s) : numbered("EP77_SC%02d_V001.mov", s);
    const auto path = layout.workspace().exports_dir / name;
    write_bytes(path,
                bridge::test_support::media(export_content(returned + s, export_bytes), path));
    fixture.stray_exports.push_back(path);
  }

  for (const auto& m : manifests) {
    const auto folder = layout.handoff_dir(m);
    fs::create_directories(folder / "source");
    if (!m.canvas_key.empty()) fs::create_directories(folder / "manifests");
    fs::create_directories(layout.export_dir(m));
    // The source folders hold files too, as after real downloads; their size does not matter.
    write_bytes(layout.source_path(m, bridge::url_name(m.source_media_url)), "source");
    write_bytes(layout.manifest_path(m), bridge::to_json_file_text(m.to_json(), "\n"));
  }
  return fixture;
}

}  // namespace bench
