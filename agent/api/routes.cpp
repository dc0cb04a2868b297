#include "agent/api/routes.h"

#include <map>
#include <optional>

#include "agent/api/bridge_handler.h"
#include "agent/api/status_page.h"
#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/product.h"
#include "agent/common/text.h"
#include "agent/common/words.h"
#include "agent/config/browser_gate.h"
#include "agent/platform/desktop/browser_policy.h"
#include "agent/platform/files/cloud_folders.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/process.h"

namespace bridge {
namespace json = boost::json;

namespace {

// {"name", "version", "ok", "workspaceDir"}.
json::object health_reply(const Workspace& workspace) {
  json::object out;
  out["name"] = BRIDGE_NAME;
  out["version"] = BRIDGE_VERSION;
  out["ok"] = true;
  out["workspaceDir"] = path_to_utf8(workspace.root);
  return out;
}

// What the configuration shows (no secret), then the derived folders.
json::object public_config_reply(const BridgeConfig& config, const Workspace& workspace) {
  json::object out = config.shown_json();
  out["handoffDir"] = path_to_utf8(workspace.handoffs_dir);
  out["exportDir"] = path_to_utf8(workspace.exports_dir);
  out["jianyingExecutable"] = config.jianying_executable;
  return out;
}

json::object created_reply(const CreatedHandoff& created, const Workspace& workspace) {
  json::object out;
  out["handoff"] = created.manifest.to_json();
  out["workspaceDir"] = path_to_utf8(workspace.root);
  out["sourcePath"] = created.source_path ? path_to_utf8(*created.source_path) : std::string();
  out["exportDir"] = path_to_utf8(created.export_dir);
  out["exportFilePrefix"] = created.export_file_prefix;
  out["suggestedExportFileName"] = created.export_file_name;
  out["jianyingLaunchStatus"] = created.editor_status;
  return out;
}

// {"path", "action"} once the watcher has been asked; 404 for an export the bridge does not
// know.
JsonReply export_request(const json::object& body, ReturnRequest what, ReturnSchedule& returns,
                         const Activity& activity) {
  const auto* given = body.if_contains("path");
  if (given == nullptr || !given->is_string() || given->get_string().empty()) {
    throw BadValue("path must be a string");
  }
  const auto path = path_from_utf8(given->get_string());
  if (!returns.knows(path) && !activity.knows_export(path)) {
    json::object error;
    error["error"] = "unknown_export";
    return {404, std::move(error)};
  }
  returns.request(path, what);
  json::object out;
  out["path"] = given->get_string();
  out["action"] = what == ReturnRequest::retry ? "retry" : "skip";
  return {200, std::move(out)};
}

// What the page's help says of this computer, looked up when asked (the page asks as it
// opens): {"browserGate": {"origin", "browsers": [{"browser", "verdict", "word", "policy",
// "pattern", "where"}]}, "share": {"folder", "kind"} or null, "cloudClient": name or null}.
// "origin" is the platform's page's, empty (and no browsers) when no platform is set.
json::object help_reply(const BridgeConfig& config, const Workspace& workspace) {
  json::object gate;
  const auto origin = http_origin(config.platform_base_url);
  gate["origin"] = origin;
  json::array browsers;
  if (!origin.empty()) {
    for (const auto& verdict : judge_each_browser(read_browser_policies(), origin)) {
      json::object item;
      item["browser"] = verdict.browser;
      item["verdict"] = gate_kind_name(verdict.kind);
      // The page's words for it, which it fills with the members here.
      item["word"] = word_name(gate_word(verdict));
      item["policy"] = verdict.policy;
      item["pattern"] = verdict.pattern;
      item["where"] = verdict.where;
      browsers.push_back(std::move(item));
    }
  }
  gate["browsers"] = std::move(browsers);
  json::object out;
  out["browserGate"] = std::move(gate);
  if (const auto share = network_folder(workspace.root, workspace.exports_dir)) {
    json::object item;
    item["folder"] = path_to_utf8(share->folder);
    item["kind"] = share->kind;
    out["share"] = std::move(item);
  } else {
    out["share"] = nullptr;
  }
  if (const auto client = cloud_sync_client_of(workspace.root)) {
    out["cloudClient"] = *client;
  } else {
    out["cloudClient"] = nullptr;
  }
  return out;
}

// Whether `path` is the folder `base` or lies inside it, by their names.
bool is_in_folder(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto relative = path.lexically_relative(base.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// {"path"} once the file manager was asked to show the folder; 404 for what is not a folder
// of the workspace or the export folder: a page may show only where the bridge keeps work.
JsonReply open_folder_request(const json::object& body, const Workspace& workspace) {
  const auto* given = body.if_contains("path");
  if (given == nullptr || !given->is_string() || given->get_string().empty()) {
    throw BadValue("path must be a string");
  }
  const auto path = path_from_utf8(given->get_string()).lexically_normal();
  const auto identity = path.is_absolute() ? file_identity(path) : std::nullopt;
  if (!identity || !identity->directory ||
      !(is_in_folder(path, workspace.root) || is_in_folder(path, workspace.exports_dir))) {
    json::object error;
    error["error"] = "unknown_folder";
    return {404, std::move(error)};
  }
  open_folder(path);
  json::object out;
  out["path"] = given->get_string();
  return {200, std::move(out)};
}

// The latest created handoff of the task folder that holds the handoff `handoff_id`'s
// manifest, when that folder holds more than one; else empty text.
std::string current_of_task(const HandoffCatalog& catalog, std::string_view handoff_id,
                            std::map<std::filesystem::path, std::string>& by_folder) {
  const auto places = catalog.manifests_maybe_of(handoff_id);
  if (places.empty()) return {};
  const auto folder = HandoffCatalog::handoff_folder_of(places.front());
  const auto [known, fresh] = by_folder.try_emplace(folder);
  if (!fresh) return known->second;
  // Only a task's folder keeps its exports beside its handoffs; a canvas folder's handoffs
  // are of many media, none of them the others' successor.
  const auto exports = file_identity(HandoffCatalog::exports_folder_of(folder));
  const auto files = HandoffCatalog::manifests_in(folder);
  if (!exports || !exports->directory || files.size() < 2) return {};
  std::optional<ManifestSummary> latest;
  for (const auto& file : files) {
    try {
      auto summary = read_manifest_summary(file);
      if (summary.usable && (!latest || summary.created_at > latest->created_at)) {
        latest = std::move(summary);
      }
    } catch (const BridgeError&) {
      // Skipped here as matching skips it.
    }
  }
  if (latest) known->second = latest->handoff_id;
  return known->second;
}

// The activity, each export also telling the current handoff of its task when the task was
// sent more than once ("currentHandoffId").
json::object activity_reply(const Activity& activity, const HandoffCatalog& catalog) {
  auto feed = activity.feed();
  std::map<std::string, std::string> current_by_id;
  std::map<std::filesystem::path, std::string> current_by_folder;
  for (auto& item : feed["exports"].as_array()) {
    auto& entry = item.as_object();
    const auto* id = entry.if_contains("handoffId");
    if (id == nullptr || !id->is_string() || id->get_string().empty()) continue;
    const std::string handoff(id->get_string());
    auto [current, fresh] = current_by_id.try_emplace(handoff);
    if (fresh) current->second = current_of_task(catalog, handoff, current_by_folder);
    if (!current->second.empty()) entry["currentHandoffId"] = current->second;
  }
  return feed;
}

// A GET route answering 200 with what `answer` gives.
Route get_route(std::string path, std::function<json::object()> answer) {
  return {.method = "GET",
          .path = std::move(path),
          .answer = [answer = std::move(answer)](const json::object&) {
            return JsonReply{200, answer()};
          }};
}

// What a page may ask of the bridge's state: health, configuration, activity, and the status
// page itself.
Routes status_routes(const BridgeConfig& config, const Workspace& workspace,
                     const Activity& activity, const HandoffCatalog& catalog) {
  return {
      get_route("/health", [&workspace] { return health_reply(workspace); }),
      get_route("/v1/config", [&] { return public_config_reply(config, workspace); }),
      get_route("/v1/activity",
                [&activity, &catalog] { return activity_reply(activity, catalog); }),
      get_route("/v1/help", [&config, &workspace] { return help_reply(config, workspace); }),
      {.method = "GET",
       .path = "/",
       .page =
           [](const HttpRequest& request) {
             return status_page_response(
                 language_from_accept_language(request.header("Accept-Language").value_or("")));
           }},
  };
}

// A platform's page creating handoffs and checking source names.
Routes handoff_routes(const Workspace& workspace, Creation& creation, ReturnSchedule& returns) {
  return {
      {.method = "POST",
       .path = "/v1/handoffs",
       .answer =
           [&](const json::object& body) {
             const auto created = creation.create_handoff(body);
             // A handoff posted again gets its failing returns tried again at once.
             returns.handoff_posted(created.manifest.handoff_id);
             return JsonReply{201, created_reply(created, workspace)};
           },
       .refused_event = "handoff_refused"},
      {.method = "POST",
       .path = "/v1/handoffs/check",
       .answer =
           [&creation](const json::object& body) {
             return JsonReply{200, creation.check_source_name(body)};
           },
       .refused_event = "check_refused"},
  };
}

// A person's retry or skip of an export's return, and showing a folder: from the status page
// too; the folder only from it.
Routes person_routes(const Workspace& workspace, ReturnSchedule& returns,
                     const Activity& activity) {
  const auto asked = [&returns, &activity](ReturnRequest what) {
    return [&returns, &activity, what](const json::object& body) {
      return export_request(body, what, returns, activity);
    };
  };
  return {
      {.method = "POST",
       .path = "/v1/exports/retry",
       .answer = asked(ReturnRequest::retry),
       .refused_event = "export_request_refused",
       .own_page = true},
      {.method = "POST",
       .path = "/v1/exports/skip",
       .answer = asked(ReturnRequest::skip),
       .refused_event = "export_request_refused",
       .own_page = true},
      {.method = "POST",
       .path = "/v1/folders/open",
       .answer =
           [&workspace](const json::object& body) { return open_folder_request(body, workspace); },
       .refused_event = "open_folder_refused",
       .own_page = true,
       .own_page_only = true},
  };
}

}  // namespace

Routes bridge_routes(const BridgeConfig& config, const Workspace& workspace, Creation& creation,
                     ReturnSchedule& returns, const Activity& activity,
                     const HandoffCatalog& catalog) {
  Routes routes = status_routes(config, workspace, activity, catalog);
  for (const auto& group : {handoff_routes(workspace, creation, returns),
                            person_routes(workspace, returns, activity)}) {
    routes.insert(routes.end(), group.begin(), group.end());
  }
  return routes;
}

Route use_kept_member_route(std::function<JsonReply(const json::object& body)> answer) {
  return {.method = "POST",
          .path = "/v1/config/use-kept",
          .answer = std::move(answer),
          .refused_event = "config_refused",
          .own_page = true,
          .own_page_only = true};
}

Route support_file_route(std::function<Download()> make) {
  return {.method = "GET",
          .path = "/v1/diagnostics",
          .page =
              [make = std::move(make)](const HttpRequest&) {
                auto file = make();
                HttpResponse response;
                response.headers = {
                    {"Content-Type", file.content_type},
                    {"Content-Disposition", "attachment; filename=\"" + file.file_name + "\""},
                    // It tells about this computer: no cache keeps a copy.
                    {"Cache-Control", "no-store"},
                    {"Content-Length", std::to_string(file.bytes.size())}};
                response.body = std::move(file.bytes);
                return response;
              },
          .own_page = true,
          .own_page_only = true};
}

Routes bandwidth_routes(std::function<json::object()> current,
                        std::function<json::object(const json::object& body)> change) {
  return {
      get_route("/v1/config/bandwidth", std::move(current)),
      {.method = "POST",
       .path = "/v1/config/bandwidth",
       .answer =
           [change = std::move(change)](const json::object& body) {
             return JsonReply{200, change(body)};
           },
       .refused_event = "config_refused",
       .own_page = true,
       .own_page_only = true},
  };
}

}  // namespace bridge
