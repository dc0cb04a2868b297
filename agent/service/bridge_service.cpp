#include "agent/service/bridge_service.h"

#include "agent/common/errors.h"
#include "agent/common/http_client.h"
#include "agent/common/text.h"
#include "agent/platform/system.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Expanded, absolute against the working directory, symbolic links resolved where the path
// exists already.
fs::path resolve_folder(const std::string& text) {
  const auto expanded = path_from_utf8(expand_user(text));
  try {
    auto resolved = fs::weakly_canonical(fs::absolute(expanded.empty() ? fs::path(".") : expanded));
    if (resolved.has_relative_path() && resolved.filename().empty())
      resolved = resolved.parent_path();
    return resolved;
  } catch (const fs::filesystem_error& e) {
    throw IoError(std::string("cannot resolve the folder ") + text + ": " + e.what());
  }
}

fs::path exports_folder(const BridgeConfig& config, const fs::path& root) {
  if (config.jianying_export_dir.empty()) return root / "exports";
  return resolve_folder(config.jianying_export_dir);
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw IoError("cannot create the folder " + path_to_utf8(folder) + ": " + ec.message());
}

}  // namespace

std::string platform_origin(const BridgeConfig& config) {
  std::string_view base = config.platform_base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return http_origin(base);
}

BridgeService::BridgeService(BridgeConfig config_in, UploadCallback callback_in)
    : config(std::move(config_in)),
      callback(std::move(callback_in)),
      root(resolve_folder(config.workspace_dir)),
      handoffs_dir(root / "handoffs"),
      exports_dir(exports_folder(config, root)),
      logs_dir(root / "logs"),
      _export_tracker(exports_dir, handoffs_dir),
      _export_cache(root / ".export-digests.json") {
  create_folder(handoffs_dir);
  create_folder(exports_dir);
  create_folder(logs_dir);
}

BridgeService::~BridgeService() { stop_watching(); }

json::object BridgeService::health() const {
  json::object out;
  out["name"] = BRIDGE_NAME;
  out["version"] = BRIDGE_VERSION;
  out["ok"] = true;
  out["workspaceDir"] = path_to_utf8(root);
  return out;
}

json::object BridgeService::public_config() const {
  json::object out;
  for (const auto& [name, value] : config.to_json()) {
    if (name != "access_token") out[name] = value;
  }
  out["accessTokenConfigured"] = !config.access_token.empty();
  out["handoffDir"] = path_to_utf8(handoffs_dir);
  out["exportDir"] = path_to_utf8(exports_dir);
  out["jianyingExecutable"] = config.jianying_executable;
  return out;
}

}  // namespace bridge
