#include "agent/api/bridge_handler.h"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

#include "agent/api/status_page.h"
#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/config/workspace.h"
#include "agent/platform/files/files.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::int64_t kMaxBodyBytes = 1000000;

std::optional<std::int64_t> parse_integer(std::string_view text) {
  text = trim_ascii_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

json::object error_object(std::string_view message) {
  json::object out;
  // An error text may quote a URL that failed: the page sees it as the log does.
  out["error"] = text_for_people(message);
  return out;
}

json::object error_object(std::string_view message, std::string_view code) {
  json::object out = error_object(message);
  out["code"] = code;
  return out;
}

// A page that rebinds a name of its own to this machine still sends that name as its Host:
// only addresses and "localhost" are names under which the bridge is reached on purpose.
bool is_local_host(std::string_view host) {
  const auto authority = boost::urls::parse_authority(host);
  if (!authority || authority->has_userinfo()) return false;
  switch (authority->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name:
      return equals_ignoring_ascii_case(authority->encoded_host(), "localhost");
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string request_path(std::string_view target) {
  if (target.substr(0, 2) == "//") {
    while (!target.empty() && target.front() == '/') target.remove_prefix(1);
    return "/" + std::string(target);
  }
  return std::string(target);
}

bool BridgeHandler::is_own_origin(std::string_view origin) const {
  const auto port = ":" + std::to_string(config_.listen_port);
  for (const std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin == std::string(host) + port) return true;
  }
  return false;
}

bool BridgeHandler::own_page_asks(const HttpRequest& request) const {
  if (const auto origin = request.header("Origin");
      origin && !trim_ascii_space(*origin).empty() && !is_own_origin(trim_ascii_space(*origin))) {
    return false;
  }
  const auto site = request.header("Sec-Fetch-Site");
  if (!site) return true;
  const auto value = trim_ascii_space(*site);
  return equals_ignoring_ascii_case(value, "same-origin") ||
         equals_ignoring_ascii_case(value, "none");
}

std::optional<std::string> BridgeHandler::cors_origin(const HttpRequest& request) const {
  const auto header = request.header("Origin");
  if (!header) return std::nullopt;
  const auto origin = trim_ascii_space(*header);
  if (origin.empty()) return std::nullopt;
  if (!origins_.allows(origin)) return std::nullopt;
  return std::string(origin);
}

std::optional<std::string> BridgeHandler::readable_by(const HttpRequest& request,
                                                      const Route* route) const {
  if (auto allowed = cors_origin(request)) return allowed;
  const auto origin = trim_ascii_space(request.header("Origin").value_or(std::string_view()));
  if (route == nullptr || !route->admits || origin.empty() || !route->admits(origin)) {
    return std::nullopt;
  }
  return std::string(origin);
}

HttpResponse BridgeHandler::json_reply(const HttpRequest& request, const JsonReply& reply,
                                       const Route& route) const {
  auto response = json_reply(request, reply.status, reply.body, &route);
  if (reply.retry_after_seconds > 0) {
    response.headers.push_back({"Retry-After", std::to_string(reply.retry_after_seconds)});
  }
  return response;
}

HttpResponse BridgeHandler::json_reply(const HttpRequest& request, int status,
                                       const json::value& payload, const Route* route) const {
  HttpResponse response;
  response.status = status;
  response.body = to_json_reply_text(payload);
  if (const auto origin = readable_by(request, route)) {
    response.headers.push_back({"Access-Control-Allow-Origin", *origin});
    response.headers.push_back({"Vary", "Origin"});
    // A page reads only the headers it is told it may: the one that says when to come back.
    response.headers.push_back({"Access-Control-Expose-Headers", "Retry-After"});
  }
  response.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  response.headers.push_back({"Content-Length", std::to_string(response.body.size())});
  return response;
}

HttpResponse BridgeHandler::bad_request() {
  HttpResponse response;
  response.status = 400;
  response.body = to_json_reply_text(error_object("bad_request"));
  response.headers = {{"Content-Type", "application/json; charset=utf-8"},
                      {"Content-Length", std::to_string(response.body.size())}};
  return response;
}

namespace {

// Whether `name` is a header name as HTTP writes one (RFC 9110 token characters).
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

// The request headers a preflight allows: the bridge's own, then the well-formed names the
// page asks for besides (an idempotency key, a request id: a client library's choice, which
// the bridge reads or ignores as it likes), each once.
std::string BridgeHandler::allowed_request_headers(const HttpRequest& request) {
  std::string allowed =
      "Content-Type, Authorization, X-Jianying-Handoff-Token, X-Jianying-Filename";
  std::vector<std::string> seen = {"content-type", "authorization", "x-jianying-handoff-token",
                                   "x-jianying-filename"};
  auto asked = request.header("Access-Control-Request-Headers").value_or(std::string_view());
  while (!asked.empty()) {
    const auto comma = asked.find(',');
    const auto name = trim_ascii_space(asked.substr(0, comma));
    asked = comma == std::string_view::npos ? std::string_view() : asked.substr(comma + 1);
    const auto folded = ascii_lower(name);
    if (!is_header_name(name) || std::find(seen.begin(), seen.end(), folded) != seen.end()) {
      continue;
    }
    seen.push_back(folded);
    allowed += ", " + folded;
  }
  return allowed;
}

HttpResponse BridgeHandler::preflight(const HttpRequest& request) const {
  // A route that admits origins of its own answers their preflight, whatever the method the
  // page means to use.
  const auto path = request_path(request.target);
  const Route* admitting = nullptr;
  for (const std::string_view method : {"POST", "GET"}) {
    const auto* route = find_route(method, path);
    if (route != nullptr && route->admits) admitting = route;
  }
  const auto origin = readable_by(request, admitting);
  if (!origin) return json_reply(request, 403, error_object("origin_forbidden"));
  HttpResponse response;
  response.status = 204;
  response.headers = {
      {"Access-Control-Allow-Origin", *origin},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", allowed_request_headers(request)},
      {"Access-Control-Max-Age", "600"},
      {"Vary", "Origin"},
  };
  // Chromium versions that ask a private-network preflight of a public page reaching this
  // machine get the opt-in, and only an allowed origin gets it.
  if (const auto asked = request.header("Access-Control-Request-Private-Network");
      asked && equals_ignoring_ascii_case(trim_ascii_space(*asked), "true")) {
    response.headers.push_back({"Access-Control-Allow-Private-Network", "true"});
  }
  return response;
}

const Route* BridgeHandler::find_route(std::string_view method, std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.method == method && route.path == path) return &route;
  }
  for (const auto& route : routes_) {
    if (route.method == method && route.under && path.size() > route.path.size() &&
        path.starts_with(route.path)) {
      return &route;
    }
  }
  return nullptr;
}

JsonReply BridgeHandler::call(const Route& route, const HttpRequest& request, std::string_view path,
                              const json::object& body) const {
  if (!route.call) return route.answer(body);
  const auto origin = trim_ascii_space(request.header("Origin").value_or(std::string_view()));
  const auto rest = route.under ? path.substr(route.path.size()) : std::string_view();
  return route.call(RouteCall{origin, rest, body});
}

HttpResponse BridgeHandler::answer_get(const HttpRequest& request, std::string_view path) const {
  const auto* route = find_route("GET", path);
  if (route == nullptr) return json_reply(request, 404, error_object("not_found"));
  if (route->own_page_only && !own_page_asks(request)) {
    return json_reply(request, 403, error_object("origin_forbidden"));
  }
  // A GET route that fails answers as a POST route does, and says so in the log.
  try {
    if (route->page) return route->page(request);
    return json_reply(request, call(*route, request, path, json::object()), *route);
  } catch (const std::exception& e) {
    activity_.event(EventLevel::error, "request_failed",
                    {{"path", text_for_people(path, 200)}, {"error", e.what()}});
    return json_reply(request, 500, error_object(e.what()));
  }
}

std::variant<HttpResponse, BodyNeeded> BridgeHandler::begin(const HttpRequest& request) const {
  // Another account's process on a shared workstation gets nothing: not the handoffs, not
  // the creation of one with a return address of its own.
  if (request.from_other_user) {
    auto response = json_reply(request, 403, error_object("wrong_user"));
    response.omit_body = request.method == "HEAD";
    return response;
  }
  if (const auto host = request.header("Host");
      host && !trim_ascii_space(*host).empty() && !is_local_host(trim_ascii_space(*host))) {
    auto response = json_reply(request, 403, error_object("host_forbidden"));
    response.omit_body = request.method == "HEAD";
    return response;
  }
  if (request.method == "OPTIONS") return preflight(request);
  const auto path = request_path(request.target);
  if (request.method == "GET" || request.method == "HEAD") {
    // HEAD is what uptime checks and load balancers ask: the GET's headers, without its body.
    auto response = answer_get(request, path);
    response.omit_body = request.method == "HEAD";
    return response;
  }
  if (request.method != "POST") return json_reply(request, 501, error_object("not_implemented"));

  const auto* route = find_route("POST", path);
  if (route == nullptr) return json_reply(request, 404, error_object("not_found"));
  if (const auto origin = request.header("Origin");
      origin && !trim_ascii_space(*origin).empty() &&
      (route->own_page_only ? !is_own_origin(trim_ascii_space(*origin))
                            : !cors_origin(request) &&
                                  !(route->own_page && is_own_origin(trim_ascii_space(*origin))) &&
                                  !(route->admits && route->admits(trim_ascii_space(*origin))))) {
    return json_reply(request, 403, error_object("origin_forbidden"));
  }
  // The framing has let through only a chunked body here, whose length shows at its end: it
  // may be as long as any body.
  if (request.header("Transfer-Encoding"))
    return BodyNeeded{static_cast<std::size_t>(kMaxBodyBytes)};
  std::int64_t length = 0;
  if (const auto header = request.header("Content-Length");
      header && !trim_ascii_space(*header).empty()) {
    const auto parsed = parse_integer(*header);
    if (!parsed) {
      return json_reply(request, 400, error_object("Content-Length must be an integer"), route);
    }
    length = *parsed;
  }
  if (length <= 0 || length > kMaxBodyBytes) {
    return json_reply(request, 400, error_object("Invalid request body"), route);
  }
  return BodyNeeded{static_cast<std::size_t>(length)};
}

HttpResponse BridgeHandler::handle(const HttpRequest& request) {
  const auto* route = find_route("POST", request_path(request.target));
  if (route == nullptr) return json_reply(request, 404, error_object("not_found"));
  const auto refused = [&](int status, const std::exception& e, std::string_view code = {}) {
    // A route that any page may call leaves its refusals to the request log, which counts
    // them per origin instead of writing each.
    if (!route->refused_event.empty()) {
      activity_.event(status >= 500 ? EventLevel::error : EventLevel::warning, route->refused_event,
                      {{"status", std::to_string(status)}, {"error", e.what()}});
    }
    return json_reply(request, status,
                      code.empty() ? error_object(e.what()) : error_object(e.what(), code), route);
  };
  try {
    return answer_post(request, *route);
  } catch (const NameConflict& e) {
    return refused(409, e, e.code());
  } catch (const Busy& e) {
    activity_.event(EventLevel::warning, route->refused_event,
                    {{"status", "503"}, {"error", e.what()}});
    auto response = json_reply(request, 503, error_object("busy"));
    response.headers.push_back({"Retry-After", std::to_string(e.retry_after_seconds())});
    return response;
  } catch (const BadValue& e) {
    return refused(400, e);
  } catch (const JsonError& e) {
    return refused(400, e);
  } catch (const TransferError& e) {
    return refused(502, e, "download_failed");
  } catch (const IoError& e) {
    return refused(500, e, "workspace_error");
  } catch (const fs::filesystem_error& e) {
    return refused(500, e, "workspace_error");
  } catch (const std::exception& e) {
    return refused(500, e);
  }
}

HttpResponse BridgeHandler::answer_post(const HttpRequest& request, const Route& route) const {
  if (!is_valid_utf8(request.body)) throw BadValue("Request body is not valid UTF-8");
  json::value parsed;
  try {
    parsed = parse_json(request.body);
  } catch (const JsonError& e) {
    throw JsonError(std::string("Request body is not valid JSON: ") + e.what());
  }
  if (!parsed.is_object()) throw BadValue("Request body must be a JSON object");
  return json_reply(request,
                    call(route, request, request_path(request.target), parsed.get_object()), route);
}

}  // namespace bridge
