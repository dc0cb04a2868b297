#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "agent/api/bridge_handler.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/service/bridge_service.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class HandlerTest : public test_support::ScratchTest {
 protected:
  // A service on a workspace of its own, so that every case sees only its configuration.
  BridgeService& service_with(const std::string& platform_base_url,
                              const std::vector<std::string>& allowed_origins) {
    BridgeConfig config;
    config.workspace_dir = path_to_utf8(dir_ / ("workspace" + std::to_string(services_.size())));
    config.platform_base_url = platform_base_url;
    config.allowed_origins = allowed_origins;
    services_.push_back(std::make_unique<BridgeService>(config));
    return *services_.back();
  }

  std::vector<std::unique_ptr<BridgeService>> services_;

  static BridgeHandler handler_of(BridgeService& service) {
    return BridgeHandler(service.config, service.origins(), service.routes(), service.activity);
  }
};

HttpRequest request(std::string method, std::string target, std::vector<HttpHeader> headers = {},
                    std::string body = {}) {
  return HttpRequest{std::move(method), std::move(target), std::move(headers), std::move(body)};
}

std::string headers_text(const HttpResponse& response) {
  std::string out;
  for (const auto& h : response.headers) out += h.name + ": " + h.value + "\n";
  return out;
}

TEST_F(HandlerTest, AFailingGetRouteAnswers500AndAnotherUsersRequest403) {
  auto& service = service_with("", {});
  Routes routes = service.routes();
  routes.push_back({"GET",
                    "/boom",
                    [](const json::object&) -> JsonReply {
                      throw std::runtime_error("the feed broke at https://u:SECRET@h/?k=SECRET");
                    },
                    {},
                    "",
                    false});
  const BridgeHandler handler(service.config, service.origins(), routes, service.activity);
  const auto failed = std::get<HttpResponse>(handler.begin(request("GET", "/boom")));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error": "the feed broke at https://h/"})");

  auto other = request("GET", "/health");
  other.from_other_user = true;
  const auto refused = std::get<HttpResponse>(handler.begin(other));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error": "wrong_user"})");
  other.method = "POST";
  other.target = "/v1/handoffs";
  EXPECT_EQ(std::get<HttpResponse>(handler.begin(other)).status, 403) << "before the body";
}

TEST_F(HandlerTest, OriginIsAllowedOnlyWhenItEqualsAnEntryExactly) {
  static const std::optional<std::string> kAbsent;
  static const struct {
    const char* label;
    std::optional<std::string> origin;  // nothing: no "Origin" header
    const char* platform_base_url;
    std::vector<std::string> allowed_origins;
    std::optional<std::string> expected;
  } cases[] = {
      {"loopback page", "http://127.0.0.1:8787", "", {}, "http://127.0.0.1:8787"},
      {"localhost page", "http://localhost:8787", "", {}, "http://localhost:8787"},
      {"production", "https://platform.tevak.example", "", {}, "https://platform.tevak.example"},
      {"staging",
       "https://staging.platform.tevak.example",
       "",
       {},
       "https://staging.platform.tevak.example"},
      {"page without origin is not built in", "null", "", {}, kAbsent},
      {"page without origin when listed", "null", "", {"null"}, "null"},
      {"trailing slash echoed", "http://localhost:8787/", "", {}, "http://localhost:8787/"},
      {"trimmed header", "  http://localhost:8787\t", "", {}, "http://localhost:8787"},
      {"letter case counts", "HTTP://LOCALHOST:8787", "", {}, kAbsent},
      {"other port", "http://localhost:8788", "", {}, kAbsent},
      {"no port", "http://localhost", "", {}, kAbsent},
      {"https instead of http", "https://localhost:8787", "", {}, kAbsent},
      {"prefix of an entry", "http://localhost:878", "", {}, kAbsent},
      {"entry with a path", "http://localhost:8787/app", "", {}, kAbsent},
      {"NULL in capitals", "NULL", "", {}, kAbsent},
      {"no header", kAbsent, "", {}, kAbsent},
      {"empty header", "", "", {}, kAbsent},
      {"blank header", "   ", "", {}, kAbsent},
      {"extra origin",
       "https://studio.example",
       "",
       {"https://studio.example"},
       "https://studio.example"},
      {"extra origin written with a slash",
       "https://studio.example",
       "",
       {"https://studio.example/"},
       "https://studio.example"},
      {"extra origin written with spaces",
       "https://studio.example/",
       "",
       {"  https://studio.example//  "},
       "https://studio.example/"},
      {"empty extra origins allow nothing", "/", "", {"", "/", "  "}, kAbsent},
      {"extra origin in other case",
       "https://Studio.example",
       "",
       {"https://studio.example"},
       kAbsent},
      {"platform origin",
       "https://app.example.com:8443",
       "https://app.example.com:8443/studio/",
       {},
       "https://app.example.com:8443"},
      {"platform path plays no part",
       "https://app.example.com:8443/studio",
       "https://app.example.com:8443/studio/",
       {},
       kAbsent},
      {"platform port counts",
       "https://app.example.com",
       "https://app.example.com:8443/studio/",
       {},
       kAbsent},
      {"platform with a query",
       "https://app.example.com",
       "https://app.example.com?tenant=1",
       {},
       "https://app.example.com"},
      {"platform without scheme", "app.example.com", "app.example.com", {}, kAbsent},
      {"platform without host", "https://", "https://", {}, kAbsent},
  };
  for (const auto& c : cases) {
    auto handler = handler_of(service_with(c.platform_base_url, c.allowed_origins));
    std::vector<HttpHeader> headers;
    if (c.origin) headers.push_back({"Origin", *c.origin});
    EXPECT_EQ(handler.cors_origin(request("OPTIONS", "/v1/handoffs", headers)), c.expected)
        << c.label;
  }
}

// The outcome of `begin`: the reply's status and body, or the length of body to read.
struct Outcome {
  int status = 0;
  std::string body;
  std::size_t body_needed = 0;
};

Outcome begin(const BridgeHandler& handler, const HttpRequest& req) {
  const auto result = handler.begin(req);
  if (const auto* needed = std::get_if<BodyNeeded>(&result)) return {0, "", needed->length};
  const auto& response = std::get<HttpResponse>(result);
  return {response.status, response.body, 0};
}

TEST_F(HandlerTest, RequestLineAndHeadersDecideTheReply) {
  auto handler = handler_of(service_with("", {}));
  const auto& service = *services_.back();
  const std::string health =
      R"({"name": "TEVAK Jianying Bridge", "version": "0.1.1", "ok": true, )"
      R"("workspaceDir": )" +
      to_json_reply_text(boost::json::string(path_to_utf8(service.workspace.root))) + "}";
  const auto length = [](const char* value) {
    return std::vector<HttpHeader>{{"Content-Length", value}};
  };
  static const std::string kInvalidBody = R"({"error": "Invalid request body"})";
  static const std::string kNotFound = R"({"error": "not_found"})";

  const struct {
    const char* label;
    HttpRequest req;
    int status;  // 0: the body is to be read
    std::string body;
    std::size_t body_needed;
  } cases[] = {
      {"health", request("GET", "/health"), 200, health, 0},
      {"health with a query", request("GET", "/health?probe=1"), 404, kNotFound, 0},
      {"health with a trailing slash", request("GET", "/health/"), 404, kNotFound, 0},
      {"two leading slashes", request("GET", "//health"), 200, health, 0},
      {"three leading slashes", request("GET", "///health"), 200, health, 0},
      {"encoded path is not decoded", request("GET", "/h%65alth"), 404, kNotFound, 0},
      {"unknown route", request("GET", "/v1/handoffs"), 404, kNotFound, 0},
      {"other method", request("PUT", "/health"), 501, R"({"error": "not_implemented"})", 0},
      {"post elsewhere", request("POST", "/health", length("2")), 404, kNotFound, 0},
      {"post with a trailing slash", request("POST", "/v1/handoffs/", length("2")), 404, kNotFound,
       0},
      {"length not an integer", request("POST", "/v1/handoffs", length("abc")), 400,
       R"({"error": "Content-Length must be an integer"})", 0},
      {"length with a fraction", request("POST", "/v1/handoffs", length("12.0")), 400,
       R"({"error": "Content-Length must be an integer"})", 0},
      {"no length", request("POST", "/v1/handoffs"), 400, kInvalidBody, 0},
      {"empty length", request("POST", "/v1/handoffs", length("")), 400, kInvalidBody, 0},
      {"zero length", request("POST", "/v1/handoffs", length("0")), 400, kInvalidBody, 0},
      {"negative length", request("POST", "/v1/handoffs", length("-5")), 400, kInvalidBody, 0},
      {"length over the limit", request("POST", "/v1/handoffs", length("1000001")), 400,
       kInvalidBody, 0},
      {"length at the limit", request("POST", "/v1/handoffs", length("1000000")), 0, "", 1000000},
      {"check route", request("POST", "/v1/handoffs/check", length("17")), 0, "", 17},
      {"forbidden origin before the length",
       request("POST", "/v1/handoffs",
               {{"Origin", "https://evil.example"}, {"Content-Length", "abc"}}),
       403, R"({"error": "origin_forbidden"})", 0},
      {"blank origin goes on",
       request("POST", "/v1/handoffs", {{"Origin", " "}, {"Content-Length", "9"}}), 0, "", 9},
  };
  for (const auto& c : cases) {
    const auto got = begin(handler, c.req);
    EXPECT_EQ(got.status, c.status) << c.label;
    EXPECT_EQ(got.body, c.body) << c.label;
    EXPECT_EQ(got.body_needed, c.body_needed) << c.label;
  }
}

// A page that rebinds a name of its own to this machine sends that name as its Host.
TEST_F(HandlerTest, OnlyAddressesAndLocalhostAreServedAsHost) {
  auto handler = handler_of(service_with("", {}));
  static const std::string kForbidden = R"({"error": "host_forbidden"})";
  const struct {
    const char* label;
    std::optional<std::string> host;
    bool served;
  } cases[] = {
      {"no Host", std::nullopt, true},
      {"empty Host", "", true},
      {"loopback address with port", "127.0.0.1:18787", true},
      {"loopback address without port", "127.0.0.1", true},
      {"other address", "192.168.1.20:80", true},
      {"bracketed IPv6", "[::1]:18787", true},
      {"localhost", "localhost:18787", true},
      {"localhost in capitals", "LOCALHOST", true},
      {"rebinding name", "evil.example:18787", false},
      {"name ending in localhost", "evil.localhost:18787", false},
      {"localhost with a trailing dot", "localhost.:18787", false},
      {"user information", "user@127.0.0.1:18787", false},
      {"IPv6 without brackets", "::1", false},
      {"port that is not a number", "127.0.0.1:http", false},
      {"address-like name", "127.0.0.1.evil.example", false},
  };
  for (const char* method : {"GET", "OPTIONS", "POST"}) {
    for (const auto& c : cases) {
      std::vector<HttpHeader> headers = {{"Origin", "http://localhost:8787"},
                                         {"Content-Length", "2"}};
      if (c.host) headers.push_back({"Host", *c.host});
      const auto got = begin(handler, request(method, "/health", headers));
      EXPECT_EQ(got.status == 403, !c.served) << method << " " << c.label;
      EXPECT_EQ(got.body == kForbidden, !c.served) << method << " " << c.label;
    }
  }
}

TEST_F(HandlerTest, RepliesCarryCrossOriginHeadersOnlyForAllowedOrigins) {
  auto handler = handler_of(service_with("", {}));
  const auto reply = [&](const char* method, std::vector<HttpHeader> headers) {
    auto result = handler.begin(request(method, "/health", std::move(headers)));
    return std::get<HttpResponse>(result);
  };

  const auto allowed = reply("GET", {{"Origin", "http://localhost:8787/"}});
  EXPECT_EQ(headers_text(allowed),
            "Access-Control-Allow-Origin: http://localhost:8787/\n"
            "Vary: Origin\n"
            "Access-Control-Expose-Headers: Retry-After\n"
            "Content-Type: application/json; charset=utf-8\n"
            "Content-Length: " +
                std::to_string(allowed.body.size()) + "\n");

  const auto refused = reply("GET", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(headers_text(refused),
            "Content-Type: application/json; charset=utf-8\n"
            "Content-Length: " +
                std::to_string(refused.body.size()) + "\n");

  const auto preflight = reply("OPTIONS", {{"origin", "http://localhost:8787"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(headers_text(preflight),
            "Access-Control-Allow-Origin: http://localhost:8787\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization, X-Jianying-Handoff-Token, "
            "X-Jianying-Filename\n"
            "Access-Control-Max-Age: 600\n"
            "Vary: Origin\n");

  static const struct {
    const char* label;
    std::vector<HttpHeader> headers;
  } refused_preflights[] = {
      {"no origin", {}},
      {"letter case counts", {{"Origin", "HTTP://LOCALHOST:8787"}}},
  };
  for (const auto& c : refused_preflights) {
    const auto forbidden = reply("OPTIONS", c.headers);
    EXPECT_EQ(forbidden.status, 403) << c.label;
    EXPECT_EQ(forbidden.body, R"({"error": "origin_forbidden"})") << c.label;
    EXPECT_EQ(headers_text(forbidden),
              "Content-Type: application/json; charset=utf-8\n"
              "Content-Length: " +
                  std::to_string(forbidden.body.size()) + "\n")
        << c.label;
  }

  // HEAD: the GET's reply, its headers sent without its body.
  const auto head = reply("HEAD", {});
  const auto get = reply("GET", {});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.omit_body);
  EXPECT_FALSE(get.omit_body);
  EXPECT_EQ(headers_text(head), headers_text(get));
}

TEST_F(HandlerTest, BodiesThatAreNotAJsonObjectAreRefusedAndNothingIsCreated) {
  auto handler = handler_of(service_with("", {}));
  const auto& service = *services_.back();
  static const struct {
    const char* label;
    const char* target;
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {"not UTF-8", "/v1/handoffs", "{\"handoffId\": \"\xC3\x28\"}",
       "Request body is not valid UTF-8"},
      {"not JSON", "/v1/handoffs", "{handoffId: 1}", "Request body is not valid JSON: "},
      {"array", "/v1/handoffs", "[{\"handoffId\": \"h1\"}]", "Request body must be a JSON object"},
      {"string on the check route", "/v1/handoffs/check", "\"x\"",
       "Request body must be a JSON object"},
      {"missing creator", "/v1/handoffs",
       R"({"handoffId": "h1", "projectId": "p", "taskId": "t", "sourceNodeId": "n",)"
       R"( "sourceVersionId": "v", "sourceMediaUrl": "/m.mp4"})",
       "Missing handoff fields: createdBy"},
  };
  for (const auto& c : cases) {
    const auto response = handler.handle(
        request("POST", c.target, {{"Content-Length", std::to_string(c.body.size())}}, c.body));
    EXPECT_EQ(response.status, 400) << c.label;
    const auto reply = json::parse(response.body).as_object();
    EXPECT_EQ(reply.size(), 1u) << c.label;
    EXPECT_EQ(std::string(reply.at("error").as_string()).rfind(c.error_prefix, 0), 0u)
        << c.label << ": " << response.body;
  }
  EXPECT_TRUE(fs::is_empty(service.workspace.handoffs_dir));
}

TEST_F(HandlerTest, CheckWithoutCanvasAnswersAvailable) {
  auto handler = handler_of(service_with("", {}));
  const std::string body = R"({"canvasKey": "", "sourceFileName": "a.mp4"})";
  const auto response = handler.handle(request(
      "POST", "/v1/handoffs/check", {{"Content-Length", std::to_string(body.size())}}, body));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"available": true, "sourcePath": ""})");
}

}  // namespace
}  // namespace bridge
