#pragma once
// The bridge's HTTP interface as one table: method and path to the operation that answers.
// Adding an endpoint is a row in routes.cpp with its reply beside it (and its description in
// docs/openapi.yaml, against which the end-to-end suite checks every reply). The operations
// do the work; the handler checks hosts and origins, reads bodies and turns failures into
// replies.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/config/bridge_config.h"
#include "agent/config/workspace.h"
#include "agent/creation/creation.h"
#include "agent/exports/return_schedule.h"
#include "agent/handoff/catalog.h"

namespace bridge {

struct HttpRequest;
struct HttpResponse;

struct JsonReply {
  int status = 200;
  boost::json::value body;
  // When to come back, sent as Retry-After (0: not sent).
  int retry_after_seconds = 0;
};

// What a route's `call` is given.
struct RouteCall {
  // The request's Origin header, trimmed; empty without one.
  std::string_view origin;
  // For a route `under` its path: the rest of the request's path after it.
  std::string_view rest;
  // A POST's body; an empty object for a GET.
  const boost::json::object& body;
};

// Written with designated initialisers: a member left out keeps its default.
struct Route {
  std::string method{};  // "GET" or "POST"
  std::string path{};
  // Answers with JSON; a POST route is given the request's body, a JSON object.
  std::function<JsonReply(const boost::json::object& body)> answer{};
  // Answers with a page of its own instead (GET only), made for the request (its language).
  std::function<HttpResponse(const HttpRequest&)> page{};
  // The event logged when a POST is refused.
  std::string refused_event{};
  // Whether the bridge's own status page may also call it (besides the allowed origins).
  bool own_page = false;
  // Whether only the status page may call it from a browser: what it changes is this
  // computer's, not a platform's business.
  bool own_page_only = false;
  // Answers with JSON knowing the origin and the rest of the path (instead of `answer`).
  std::function<JsonReply(const RouteCall&)> call{};
  // Whether `path` is a folder ("/v1/pairing/"): the route answers every path below it that
  // no route names exactly.
  bool under = false;
  // Origins that may call it and read its replies besides the allowed ones (and whose
  // preflight is answered); none when empty.
  std::function<bool(std::string_view origin)> admits{};
};

using Routes = std::vector<Route>;

// The bridge's routes: status, configuration, activity and the status page; handoff creation
// and the source-name check; a person's retry or skip of an export's return.
Routes bridge_routes(const BridgeConfig& config, const Workspace& workspace, Creation& creation,
                     ReturnSchedule& returns, const Activity& activity,
                     const HandoffCatalog& catalog);

// A file the status page saves: its name and its bytes.
struct Download {
  std::string file_name;
  std::string content_type;
  std::string bytes;
};

// The status page's "Save a support file" (GET /v1/diagnostics): what `make` gives, sent as a
// download, and only to the status page (see BridgeHandler::own_page_asks).
Route support_file_route(std::function<Download()> make);

// The status page's "Use it" for a misspelled member of the configuration file: `answer`
// moves its kept value (the serving loop knows the file and starts again with it).
Route use_kept_member_route(std::function<JsonReply(const boost::json::object& body)> answer);

// The bandwidth limits: GET /v1/config/bandwidth answers `current`, and POST (from a browser,
// only from the status page: the line is this computer's, not a platform's) answers `change`
// with the request's body.
Routes bandwidth_routes(std::function<boost::json::object()> current,
                        std::function<boost::json::object(const boost::json::object& body)> change);

}  // namespace bridge
