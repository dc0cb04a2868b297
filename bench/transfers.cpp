#include "bench/transfers.h"

#include <chrono>
#include <stdexcept>

#include "agent/common/text.h"
#include "agent/service/bridge_service.h"

namespace bench {
namespace fs = std::filesystem;

namespace {

bridge::BridgeConfig config_for(const fs::path& workspace, const std::string& base_url) {
  bridge::BridgeConfig config;
  config.workspace_dir = workspace.string();
  config.platform_base_url = base_url;
  config.jianying_executable.clear();
  return config;
}

// A handoff in an id folder, the layout whose source file may be replaced between runs.
bridge::HandoffManifest bench_handoff(const std::string& source_url) {
  bridge::HandoffManifest manifest;
  manifest.handoff_id = "bench-transfer";
  manifest.project_id = "bench-project";
  manifest.task_id = "bench-task";
  manifest.source_node_id = "node";
  manifest.source_version_id = "version";
  manifest.source_media_url = source_url;
  manifest.created_by = "bench";
  manifest.handoff_token = "bench-token";
  return manifest;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TransferTiming time_download(const fs::path& workspace, const std::string& base_url,
                             const std::string& source_url) {
  bridge::BridgeService service(config_for(workspace, base_url));
  const auto manifest = bench_handoff(source_url);
  const auto start = std::chrono::steady_clock::now();
  auto fetched = service.intake().download_source(
      manifest, service.layout().source_path(manifest, bridge::url_name(source_url)));
  fetched->commit();
  const auto& written = fetched->path();
  const double seconds = seconds_since(start);
  return {seconds, static_cast<std::int64_t>(fs::file_size(written))};
}

TransferTiming time_upload(const fs::path& workspace, const std::string& base_url,
                           const fs::path& file) {
  bridge::BridgeService service(config_for(workspace, base_url));
  // The scan hashes an export before it hands it over; only the hand-over is timed.
  const bridge::UploadJob job{bench_handoff("/unused"),
                              {},
                              file,
                              bridge::path_to_utf8(file.filename()),
                              *bridge::file_identity(file, bridge::Links::refuse),
                              bridge::sha256_file(file)};
  const auto start = std::chrono::steady_clock::now();
  service.uploader().upload_returned_file(job);
  const double seconds = seconds_since(start);
  return {seconds, static_cast<std::int64_t>(fs::file_size(file))};
}

}  // namespace bench
