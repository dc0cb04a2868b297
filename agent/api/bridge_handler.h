#pragma once
// The request handler: maps a request to a reply without touching the socket. Routes go to
// the service's operations; failures become JSON error replies. One handler serves every
// connection thread at once; it holds no state of its own.

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/common/http_client.h"

namespace bridge {

class BridgeService;

struct HttpRequest {
  std::string method;
  // The request target as sent, query included, nothing decoded.
  std::string target;
  std::vector<HttpHeader> headers;
  std::string body;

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
  explicit BridgeHandler(BridgeService& service) : service_(service) {}

  // Decides from the request line and headers alone: either the reply, or how many bytes of
  // body to read before calling `handle`. The body of a refused request is never read.
  std::variant<HttpResponse, BodyNeeded> begin(const HttpRequest& request) const;

  // Answers a request whose body has been read. Never throws.
  HttpResponse handle(const HttpRequest& request);

  // The reply to a request that could not be parsed.
  static HttpResponse bad_request();

  // The origin value to echo when the request's "Origin" is allowed, else nothing.
  std::optional<std::string> _cors_origin(const HttpRequest& request) const;

 private:
  HttpResponse _json(const HttpRequest& request, int status,
                     const boost::json::value& payload) const;
  HttpResponse do_OPTIONS(const HttpRequest& request) const;
  HttpResponse do_GET(const HttpRequest& request) const;
  HttpResponse do_POST(const HttpRequest& request);

  BridgeService& service_;
};

// The built-in allowed browser origins.
extern const std::vector<std::string_view> DEFAULT_CORS_ORIGINS;

// The request path: the target with two or more leading slashes reduced to one.
std::string request_path(std::string_view target);

}  // namespace bridge
