#pragma once
// The request handler: maps a request to a reply without touching the socket. The Host and
// Origin are checked, the body read as a JSON object and handed to the route's operation, and
// failures become JSON error replies (and events in the log). One handler serves every
// connection thread at once; it holds no state of its own.

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/api/routes.h"
#include "agent/config/allowed_origins.h"
#include "agent/config/bridge_config.h"
#include "agent/platform/net/http_client.h"

namespace bridge {

struct HttpRequest {
  std::string method;
  // The request target as sent, query included, nothing decoded.
  std::string target;
  std::vector<HttpHeader> headers;
  std::string body;
  // The program that sent it runs as another user of this machine.
  bool from_other_user = false;

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  // In the order they are sent, after the server's own identification and date.
  std::vector<HttpHeader> headers;
  std::string body;
  // A reply to HEAD describes its body but does not carry it.
  bool omit_body = false;
};

// A POST whose body is still to be read: this many bytes.
struct BodyNeeded {
  std::size_t length = 0;
};

class BridgeHandler final {
 public:
  // `origins` decides which pages may read the replies; it must outlive the handler.
  BridgeHandler(const BridgeConfig& config, const AllowedOrigins& origins, Routes routes,
                Activity& activity)
      : config_(config), origins_(origins), routes_(std::move(routes)), activity_(activity) {}

  // Decides from the request line and headers alone: either the reply, or how many bytes of
  // body to read before calling `handle`. The body of a refused request is never read.
  std::variant<HttpResponse, BodyNeeded> begin(const HttpRequest& request) const;

  // Answers a request whose body has been read. Never throws.
  HttpResponse handle(const HttpRequest& request);

  // The reply to a request that could not be parsed.
  static HttpResponse bad_request();

  // The origin value to echo when the request's "Origin" is allowed, else nothing.
  std::optional<std::string> cors_origin(const HttpRequest& request) const;

  // Whether `origin` is the bridge's own, that of its status page.
  bool is_own_origin(std::string_view origin) const;

  // Whether a GET of what only the status page may read comes from it or from no page at all
  // (a program, an address typed in): no "Origin" but the bridge's own, and no "Sec-Fetch-Site"
  // but "same-origin" or "none". Browsers send no Origin with a GET from another site's page,
  // but say where it comes from in Sec-Fetch-Site.
  bool own_page_asks(const HttpRequest& request) const;

 private:
  // With the cross-origin headers for an allowed origin, or one that `route` admits.
  HttpResponse json_reply(const HttpRequest& request, int status, const boost::json::value& payload,
                          const Route* route = nullptr) const;
  HttpResponse json_reply(const HttpRequest& request, const JsonReply& reply,
                          const Route& route) const;
  // The origin to echo: an allowed one, or one that a route at the request's path admits.
  std::optional<std::string> readable_by(const HttpRequest& request, const Route* route) const;
  HttpResponse preflight(const HttpRequest& request) const;
  // The reply of the GET route at `path` (404 when there is none).
  HttpResponse answer_get(const HttpRequest& request, std::string_view path) const;
  static std::string allowed_request_headers(const HttpRequest& request);
  // The route of exactly that path, else the route `under` a folder the path lies in.
  const Route* find_route(std::string_view method, std::string_view path) const;
  JsonReply call(const Route& route, const HttpRequest& request, std::string_view path,
                 const boost::json::object& body) const;
  HttpResponse answer_post(const HttpRequest& request, const Route& route) const;

  const BridgeConfig& config_;
  const AllowedOrigins& origins_;
  const Routes routes_;
  Activity& activity_;
};

// The request path: the target with two or more leading slashes reduced to one.
std::string request_path(std::string_view target);

}  // namespace bridge
