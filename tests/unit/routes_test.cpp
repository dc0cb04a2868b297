/*
 * Checks how the bridge's HTTP routes answer, against a BridgeService built on a scratch
 * directory. The fixture's SetUp makes the service and then the route table from it, and the tests
 * look at that table from three sides. One compares it row by row, one hands requests to
 * BridgeHandler::begin to see which origins get through, and the others call a route's answer or
 * page directly, which leaves out the handler and so its origin check. SetUp names no port, so the
 * status page's own addresses in the cases rest on the default one.
 */
#include "agent/api/routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/api/bridge_handler.h"
#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/product.h"
#include "agent/common/text.h"
#include "agent/service/bridge_service.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The routes of a service on a scratch workspace, as the serving loop puts them together: the
// service's own and the status page's "Use it".
class RoutesTest : public test_support::ScratchTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base's has to be called by hand, and
    // before dir_ is used for the workspace.
    ScratchTest::SetUp();
    BridgeConfig config;
    config.workspace_dir = path_to_utf8(dir_ / "workspace");
    config.platform_base_url = "https://ana:pw@platform.example/";
    config.access_token = "platform-secret";
    config.allowed_origins = {"https://studio.example"};
    service_ = std::make_unique<BridgeService>(config);
    routes_ = bridge_routes(service_->config, service_->workspace, service_->creation(),
                            service_->returns(), service_->activity, service_->catalog());
    // Added after the service's own routes, so it is the last row in the table test, which
    // compares by position. The stub only counts its calls, which lets a test tell whether the
    // route was answered.
    routes_.push_back(use_kept_member_route([this](const json::object&) {
      ++kept_answers_;
      return JsonReply{200, json::object{{"member", "listen_port"}}};
    }));
  }

  // Matches method and path exactly and gives null when no row fits. The pointer goes into
  // routes_, so it holds only as long as that vector is not changed.
  const Route* route(std::string_view method, std::string_view path) const {
    for (const auto& r : routes_) {
      if (r.method == method && r.path == path) return &r;
    }
    return nullptr;
  }

  BridgeHandler handler() {
    return BridgeHandler(service_->config, service_->origins(), routes_, service_->activity);
  }

  // Declared before routes_ and therefore destroyed after it: whatever the routes refer to in the
  // service outlives them. Keep this order.
  std::unique_ptr<BridgeService> service_;
  Routes routes_;
  int kept_answers_ = 0;
};

HttpRequest request(std::string method, std::string path, std::optional<std::string> origin) {
  // The arguments are moved from here, which is why the lines below read out.method. A missing
  // origin adds no header at all, which is not the same as an empty one. A POST announces two
  // bytes, the length of "{}", but carries no body, since begin is to decide before one is read.
  HttpRequest out{std::move(method), std::move(path), {}, {}};
  if (origin) out.headers.push_back({"Origin", *origin});
  if (out.method == "POST") out.headers.push_back({"Content-Length", "2"});
  return out;
}

// What the table holds, row by row: how each route answers and who may call it.
TEST_F(RoutesTest, EveryRouteIsOneRowOfTheTable) {
  // Compared by position, so a new route needs its row at the same place here. A row that only the
  // status page may call sets both own_page and own_page_only.
  static const struct {
    const char* method;
    const char* path;
    bool page;  // answers with a page of its own instead of JSON
    const char* refused_event;
    bool own_page;
    bool own_page_only;
  } rows[] = {
      {"GET", "/health", false, "", false, false},
      {"GET", "/v1/config", false, "", false, false},
      {"GET", "/v1/activity", false, "", false, false},
      {"GET", "/v1/help", false, "", false, false},
      {"GET", "/", true, "", false, false},
      {"POST", "/v1/handoffs", false, "handoff_refused", false, false},
      {"POST", "/v1/handoffs/check", false, "check_refused", false, false},
      {"POST", "/v1/exports/retry", false, "export_request_refused", true, false},
      {"POST", "/v1/exports/skip", false, "export_request_refused", true, false},
      {"POST", "/v1/folders/open", false, "open_folder_refused", true, true},
      {"POST", "/v1/config/use-kept", false, "config_refused", true, true},
  };
  // An ASSERT, because the loop indexes rows with the position in routes_ and would run past the
  // end if the table had grown.
  ASSERT_EQ(routes_.size(), std::size(rows));
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const auto& got = routes_[i];
    const auto& want = rows[i];
    SCOPED_TRACE(got.method + " " + got.path);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.path, want.path);
    // Exactly one way to answer; a page only for a GET.
    EXPECT_EQ(static_cast<bool>(got.page), want.page);
    // With the line before, this makes page and answer exclude each other: a row with want.page
    // true must have a page and no answer, any other row the reverse.
    EXPECT_NE(static_cast<bool>(got.answer), want.page);
    EXPECT_EQ(got.refused_event, want.refused_event);
    EXPECT_EQ(got.own_page, want.own_page);
    EXPECT_EQ(got.own_page_only, want.own_page_only);
  }
}

// Who may call what from a browser: any page may read (a reply without the cross-origin
// headers stays unreadable to it); a POST only from an allowed origin, the status page where
// its row says so, and what changes this computer only from the status page. A program that
// sends no Origin is no browser page.
TEST_F(RoutesTest, OriginsDecideWhoMayCallEachRoute) {
  const std::optional<std::string> none;
  const std::string own = "http://127.0.0.1:18787";
  const std::string platform = "https://platform.example";
  const std::string studio = "https://studio.example";
  // SetUp does not configure this origin, yet the handoff cases expect it to be let through. It is
  // no status page, so opening a folder is still refused to it.
  const std::string built_in = "https://platform.tevak.example";
  const std::string stranger = "https://evil.example";
  // No HTTP status is negative, so this cannot be mistaken for an expected reply.
  static const auto kBody = -1;  // the route wants its body: the request goes on
  const struct {
    const char* method;
    const char* path;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {"GET", "/health", stranger, 200},
      {"GET", "/v1/config", stranger, 200},
      {"GET", "/v1/activity", none, 200},
      {"GET", "/", own, 200},
      {"GET", "/v1/nothing", own, 404},
      {"POST", "/v1/nothing", platform, 404},
      {"POST", "/health", platform, 404},
      {"POST", "/v1/handoffs", platform, kBody},
      {"POST", "/v1/handoffs", studio, kBody},
      {"POST", "/v1/handoffs", built_in, kBody},
      {"POST", "/v1/handoffs", none, kBody},
      {"POST", "/v1/handoffs", own, 403},
      {"POST", "/v1/handoffs", stranger, 403},
      {"POST", "/v1/handoffs/check", stranger, 403},
      {"POST", "/v1/handoffs/check", platform, kBody},
      {"POST", "/v1/exports/retry", own, kBody},
      {"POST", "/v1/exports/retry", platform, kBody},
      {"POST", "/v1/exports/retry", stranger, 403},
      {"POST", "/v1/exports/skip", "http://localhost:18787", kBody},
      {"POST", "/v1/exports/skip", "http://localhost:18788", 403},
      {"POST", "/v1/folders/open", own, kBody},
      {"POST", "/v1/folders/open", "http://[::1]:18787", kBody},
      {"POST", "/v1/folders/open", none, kBody},
      {"POST", "/v1/folders/open", platform, 403},
      {"POST", "/v1/folders/open", built_in, 403},
      {"POST", "/v1/config/use-kept", own, kBody},
      {"POST", "/v1/config/use-kept", studio, 403},
      {"POST", "/v1/config/use-kept", stranger, 403},
  };
  const auto h = handler();
  for (const auto& c : cases) {
    const auto label =
        std::string(c.method) + " " + c.path + " from " + c.origin.value_or("no origin");
    // begin sees the method, path and headers only. BodyNeeded means that the route exists and the
    // origin may call it; the answer itself would come after the body.
    const auto outcome = h.begin(request(c.method, c.path, c.origin));
    if (c.status == kBody) {
      EXPECT_TRUE(std::holds_alternative<BodyNeeded>(outcome)) << label;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << label;
    const auto& reply = std::get<HttpResponse>(outcome);
    EXPECT_EQ(reply.status, c.status) << label << ": " << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, R"({"error": "origin_forbidden"})") << label;
    }
  }
  EXPECT_EQ(kept_answers_, 0) << "no body was read, nothing was answered";
}

// The status routes answer from the service's state; the configuration without its secrets.
TEST_F(RoutesTest, StatusRoutesAnswerFromTheService) {
  const auto& workspace = service_->workspace;
  const auto health = route("GET", "/health")->answer({});
  EXPECT_EQ(health.status, 200);
  // The whole body is compared, so a field added to the health reply fails here until it is
  // listed.
  EXPECT_EQ(health.body, (json::object{{"name", BRIDGE_NAME},
                                       {"version", BRIDGE_VERSION},
                                       {"ok", true},
                                       {"workspaceDir", path_to_utf8(workspace.root)}}));

  const auto config = route("GET", "/v1/config")->answer({});
  EXPECT_EQ(config.status, 200);
  const auto text = to_json_reply_text(config.body);
  // The search runs over the finished text, so a secret is found under whatever key or depth it
  // appears.
  EXPECT_EQ(text.find("platform-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
  // The route's reply is the shown configuration plus these three fields.
  auto expected = service_->config.shown_json();
  expected["handoffDir"] = path_to_utf8(workspace.handoffs_dir);
  expected["exportDir"] = path_to_utf8(workspace.exports_dir);
  expected["jianyingExecutable"] = "";
  EXPECT_EQ(text, to_json_reply_text(expected));
  EXPECT_EQ(config.body.at("platform_base_url"), "https://platform.example/");
  EXPECT_EQ(config.body.at("accessTokenConfigured"), true);

  const auto activity = route("GET", "/v1/activity")->answer({});
  EXPECT_EQ(activity.status, 200);
  EXPECT_TRUE(activity.body.as_object().at("exports").is_array());

  const auto page = route("GET", "/")->page(HttpRequest{"GET", "/", {}, {}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
}

// A person's requests name an export or a folder the bridge knows; anything else is no
// business of a page. The folders are refused before any file manager is asked to show one.
TEST_F(RoutesTest, APersonsRequestsNameWhatTheBridgeKeeps) {
  const auto& workspace = service_->workspace;
  // This folder really exists, as does the file below, so refusing them cannot be put down to a
  // missing path.
  fs::create_directories(dir_ / "elsewhere");
  test_support::write_bytes(workspace.root / "file.txt", "x");
  static const struct {
    const char* path;
    const char* label;
  } missing_path[] = {
      {"/v1/exports/retry", "retry"}, {"/v1/exports/skip", "skip"}, {"/v1/folders/open", "open"}};
  for (const auto& c : missing_path) {
    // No path, an empty one and one that is a number: each ends in a BadValue exception instead of
    // a reply.
    for (const auto& body :
         {json::object{}, json::object{{"path", ""}}, json::object{{"path", 3}}}) {
      EXPECT_THROW(route("POST", c.path)->answer(body), BadValue)
          << c.label << " " << json::serialize(body);
    }
  }
  for (const char* path : {"/v1/exports/retry", "/v1/exports/skip"}) {
    // The path lies in the exports folder but was never written there: the right place alone does
    // not make an export known.
    const auto reply =
        route("POST", path)
            ->answer(json::object{{"path", path_to_utf8(workspace.exports_dir / "unknown.mp4")}});
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, (json::object{{"error", "unknown_export"}})) << path;
  }
  // Each row fails for a reason of its own. "workspace" is the right folder name, but not an
  // absolute path; root/.. is a real folder, but one level too high.
  const struct {
    const char* label;
    std::string path;
  } refused_folders[] = {
      {"outside the workspace", path_to_utf8(dir_ / "elsewhere")},
      {"above the workspace", path_to_utf8(workspace.root / "..")},
      {"relative", "workspace"},
      {"a file", path_to_utf8(workspace.root / "file.txt")},
      {"not there", path_to_utf8(workspace.root / "missing")},
  };
  for (const auto& c : refused_folders) {
    // The same status and error for all five, so the reply does not tell a page whether a path
    // exists.
    const auto reply = route("POST", "/v1/folders/open")->answer(json::object{{"path", c.path}});
    EXPECT_EQ(reply.status, 404) << c.label;
    EXPECT_EQ(reply.body, (json::object{{"error", "unknown_folder"}})) << c.label;
  }
}

}  // namespace
}  // namespace bridge
