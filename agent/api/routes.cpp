#include "agent/api/routes.h"

#include "agent/api/bridge_handler.h"
#include "agent/api/status_page.h"
#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/product.h"
#include "agent/common/text.h"
#include "agent/platform/files.h"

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

// Every configuration field but the secrets, then the derived folders.
json::object public_config_reply(const BridgeConfig& config, const Workspace& workspace) {
  json::object out = config.to_json(BridgeConfig::Secrets::left_out);
  // An address may carry credentials of its own; they are as secret as the token.
  out["platform_base_url"] = without_user_information(config.platform_base_url);
  json::array origins;
  for (const auto& origin : config.allowed_origins) {
    origins.emplace_back(without_user_information(origin));
  }
  out["allowed_origins"] = std::move(origins);
  out["accessTokenConfigured"] = !config.access_token.empty();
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

}  // namespace

Routes bridge_routes(const BridgeConfig& config, const Workspace& workspace, Intake& intake,
                     ReturnSchedule& returns, const Activity& activity) {
  const auto get = [](std::string path, std::function<json::object()> answer) {
    return Route{"GET",
                 std::move(path),
                 [answer = std::move(answer)](const json::object&) {
                   return JsonReply{200, answer()};
                 },
                 {},
                 {}};
  };
  return {
      get("/health", [&workspace] { return health_reply(workspace); }),
      get("/v1/config", [&] { return public_config_reply(config, workspace); }),
      get("/v1/activity", [&activity] { return activity.feed(); }),
      Route{"GET",
            "/",
            {},
            [](const HttpRequest& request) {
              return status_page_response(
                  language_from_accept_language(request.header("Accept-Language").value_or("")));
            },
            {}},
      Route{"POST",
            "/v1/handoffs",
            [&](const json::object& body) {
              const auto created = intake.create_handoff(body);
              // A handoff posted again gets its failing returns tried again at once.
              returns.handoff_posted(created.manifest.handoff_id);
              return JsonReply{201, created_reply(created, workspace)};
            },
            {},
            "handoff_refused"},
      Route{"POST",
            "/v1/handoffs/check",
            [&intake](const json::object& body) {
              return JsonReply{200, intake.check_source_name(body)};
            },
            {},
            "check_refused"},
      Route{"POST",
            "/v1/exports/retry",
            [&](const json::object& body) {
              return export_request(body, ReturnRequest::retry, returns, activity);
            },
            {},
            "export_request_refused",
            true},
      Route{"POST",
            "/v1/exports/skip",
            [&](const json::object& body) {
              return export_request(body, ReturnRequest::skip, returns, activity);
            },
            {},
            "export_request_refused",
            true},
  };
}

}  // namespace bridge
