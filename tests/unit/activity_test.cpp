#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "agent/activity/activity.h"
#include "agent/api/request_logger.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

class ActivityTest : public test_support::ScratchTest {};

TEST_F(ActivityTest, LogIsRotatedBySizeKeepingFourOlderFiles) {
  const auto log = dir_ / "logs" / "bridge.log";
  Activity activity(log);
  const std::string payload(1000, 'x');
  // About 26 MiB of lines: more than the five files hold together.
  for (int i = 0; i < 27000; ++i) {
    activity.event(EventLevel::info, "request", {{"n", std::to_string(i)}, {"pad", payload}});
  }
  for (const char* name :
       {"bridge.log", "bridge.1.log", "bridge.2.log", "bridge.3.log", "bridge.4.log"}) {
    const auto path = dir_ / "logs" / name;
    ASSERT_TRUE(fs::exists(path)) << name;
    EXPECT_LE(fs::file_size(path), 5u << 20) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "bridge.5.log"));
  EXPECT_NE(test_support::read_bytes(log).find("n=26999 "), std::string::npos)
      << "the newest line is in the current file";
}

TEST_F(ActivityTest, UrlsLoseWhatCarriesSecrets) {
  const struct {
    const char* label;
    const char* url;
    const char* logged;
  } cases[] = {
      {"query", "https://cdn.example/clip.mp4?sig=abc&exp=1", "https://cdn.example/clip.mp4"},
      {"fragment", "https://cdn.example/clip.mp4#t=1", "https://cdn.example/clip.mp4"},
      {"user information", "https://user:pw@cdn.example/a?x", "https://cdn.example/a"},
      {"no path", "http://user@host:8080?x=1", "http://host:8080"},
      {"plain", "http://127.0.0.1:9/m.mp4", "http://127.0.0.1:9/m.mp4"},
      {"not a URL", "D:\\footage\\clip.mp4", "D:\\footage\\clip.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.url), c.logged) << c.label;

  // URLs quoted inside error texts are cut the same way, in the file and in the feed.
  Activity activity(dir_ / "bridge.log");
  activity.event(EventLevel::error, "download_failed",
                 {{"error",
                   "request to https://u:p@cdn.example/a.mp4?sig=SECRET failed (see "
                   "ftp://h/x?k=SECRET2)"}});
  const auto text = test_support::read_bytes(dir_ / "bridge.log");
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("request to https://cdn.example/a.mp4 failed"), std::string::npos) << text;
  EXPECT_EQ(boost::json::serialize(activity.feed()).find("SECRET"), std::string::npos);
}

// Texts for people, whatever they quote: no user information, query or fragment of any URL in
// them, and nothing that would change how a terminal, a log viewer or a page shows them.
TEST(TextForPeople, RedactsEveryUrlAndEscapesWhatChangesTheDisplay) {
  const struct {
    const char* label;
    std::string text;
    std::string shown;
  } cases[] = {
      {"user and password", "request to http://bob:PASSWORD@host/ret?sig=SIG failed",
       "request to http://host/ret failed"},
      {"parentheses before the query", "GET https://cdn.example/clip(1).mp4?sig=SIG: 403",
       "GET https://cdn.example/clip(1).mp4 403"},
      {"apostrophe in the name", "it's at https://s3.example/it's.mp4?X-Amz-Signature=SIG now",
       "it's at https://s3.example/it's.mp4 now"},
      {"angle brackets and quotes", "<https://h/a\"b>.mp4?token=SIG>", "<https://h/a\"b>.mp4"},
      {"space in the path", "https://h/my clip.mp4?sig=SIG failed", "https://h/my clip.mp4 failed"},
      {"fragment", "see https://h/p#access_token=SIG", "see https://h/p"},
      {"two URLs", "https://a/x?k=SIG1 then ftp://u:SIG2@b/y?k=SIG3", "https://a/x then ftp://b/y"},
      {"a URL inside a URL's path", "https://a/b/https://u:SIG@c/d?SIG", "https://a/b/https://c/d"},
      {"user information without path", "http://user:SIG@host:8080", "http://host:8080"},
      {"terminal escape", "\x1B[2J\x1B]0;owned\x07name", "\\u001B[2J\\u001B]0;owned\\u0007name"},
      {"line breaks forge no lines", "a\nINFO forged=1\r", "a\\u000AINFO forged=1\\u000D"},
      {"line separator", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"bidi override", "cut\u202Egpj.mp4", "cut\\u202Egpj.mp4"},
      {"isolates and marks", "\u2066a\u2069\u200F", "\\u2066a\\u2069\\u200F"},
      {"C1 control", "a\u0085b", "a\\u0085b"},
      {"Chinese stays", "第一场 夜景.mp4", "第一场 夜景.mp4"},
      {"not UTF-8",
       "a\xFF"
       "b",
       "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    const auto shown = text_for_people(c.text);
    EXPECT_EQ(shown, c.shown) << c.label;
    EXPECT_EQ(shown.find("SIG"), std::string::npos) << c.label;
    EXPECT_EQ(shown.find("PASSWORD"), std::string::npos) << c.label;
  }
}

// A page that sends requests by the thousand cannot push earlier events out of the log's
// files or the feed: refused and unknown requests are counted per origin per minute.
TEST_F(ActivityTest, RequestFloodsAreCountedNotWritten) {
  const auto log = dir_ / "bridge.log";
  Activity activity(log);
  test_support::ManualClock clock;
  RequestLogger requests(activity, clock);
  activity.event(EventLevel::info, "handoff_created", {{"handoff", "h1"}});
  const std::string long_path = "/" + std::string(60000, 'a');
  for (int i = 0; i < 500; ++i) requests.record("GET", long_path, 404, 0.1, "https://evil.example");
  for (int i = 0; i < 100; ++i)
    requests.record("POST", "/v1/handoffs", 403, 0.1, "https://b.example");
  // A page of an origin the bridge does not serve gets its answer unreadable: refused too,
  // whatever the status; so are malformed requests and methods not implemented.
  for (int i = 0; i < 100; ++i) {
    requests.record("HEAD", "/v1/config", 200, 0.1, "https://c.example", true);
    requests.record("OPTIONS", "/v1/handoffs", 403, 0.1, "https://c.example", true);
    requests.record("POST", "/v1/handoffs", 400, 0.1, std::nullopt);
    requests.record("DELETE", "/x", 501, 0.1, std::nullopt);
  }
  // Made-up origins by the hundred share one count beyond those followed.
  for (int i = 0; i < 300; ++i) {
    requests.record("GET", "/x", 404, 0.1, "https://o" + std::to_string(i) + ".example");
  }
  // The status page's own polling is not written at all.
  for (int i = 0; i < 100; ++i) requests.record("GET", "/v1/activity", 200, 0.1, std::nullopt);
  // Health checks too: any page can ask for them by the thousand.
  for (int i = 0; i < 50; ++i) requests.record("GET", "/health", 200, 0.1, std::nullopt);
  clock.advance(RequestLogger::kSummarySeconds);
  requests.record("GET", "/missing", 404, 0.1, "https://evil.example");
  requests.flush();

  const auto text = test_support::read_bytes(log);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_LT(lines, 2 + 2 + RequestLogger::kOriginsFollowed + 8) << text.substr(0, 2000);
  EXPECT_LT(text.size(), 64u << 10) << "paths are cut";
  EXPECT_NE(text.find("handoff_created"), std::string::npos);
  EXPECT_NE(text.find("origin=https://evil.example count=499"), std::string::npos) << text;
  EXPECT_NE(text.find("origin=https://b.example count=99"), std::string::npos);
  EXPECT_NE(text.find("origin=https://c.example count=199"), std::string::npos) << text;
  EXPECT_NE(text.find("requests_refused origin=(none) count=199"), std::string::npos) << text;
  EXPECT_NE(text.find("origin=\"(other origins)\" count="), std::string::npos);
  EXPECT_NE(text.find("path=/missing"), std::string::npos) << "a new minute writes again";
  EXPECT_EQ(text.find("/v1/activity"), std::string::npos);
  EXPECT_NE(text.find("path=/health"), std::string::npos) << "the first of the minute";
  EXPECT_NE(text.find("health_checks origin=(none) count=49"), std::string::npos) << text;
  const auto feed = activity.feed();
  bool created_kept = false;
  for (const auto& e : feed.at("events").as_array()) {
    created_kept = created_kept || e.at("event").as_string() == "handoff_created";
    EXPECT_NE(e.at("event").as_string(), "health_checks") << "health checks stay in the file";
    if (e.at("event").as_string() == "request") {
      EXPECT_NE(e.at("fields").at("path").as_string(), "/health");
    }
  }
  EXPECT_TRUE(created_kept) << "the flood left the feed's earlier events";
}

// A platform's reply as the page shows it: one line, the message rather than the wrapping.
TEST(PlatformReplyLine, IsTheMessageOrTheTitleOrTheStart) {
  const struct {
    const char* label;
    std::string reply;
    std::string shown;
  } cases[] = {
      {"error first", R"({"message": "m", "error": "e", "detail": "d", "title": "t"})", "e"},
      {"then message", R"({"detail": "d", "message": "m"})", "m"},
      {"then detail", "{\n  \"title\": \"t\",\n  \"detail\": \"d\"\n}", "d"},
      {"then title", R"({"title": "t", "status": 500})", "t"},
      {"a member that is no text is passed over", R"({"error": {"code": 5}, "message": "m"})", "m"},
      {"an empty member is passed over", R"({"error": " ", "title": "t"})", "t"},
      {"an object without any: as it came", R"({"code": 5})", R"({"code": 5})"},
      {"white space run together", "{\"error\": \"a\\n\\n  b\\tc \"}", "a b c"},
      {"an HTML page: its title",
       "<html><HEAD><Title lang=en>\n 503 &lt;Service&gt; &amp; co\n</TITLE></head><body>x",
       "503 <Service> & co"},
      {"an HTML page without a title: its start", "<html><body>down</body></html>",
       "<html><body>down</body></html>"},
      {"plain text on lines", "Service\r\nUnavailable\r\n", "Service Unavailable"},
      {"long text: 200 characters", std::string(300, 'x'), std::string(200, 'x')},
      {"a secret in the message is not shown",
       R"({"error": "see https://u:PASSWORD@h/p?sig=SIG1"})", "see https://h/p"},
      {"escapes in the title are shown escaped", "<title>a\x1b[31mb</title>", "a\\u001B[31mb"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform_reply_line(c.reply), c.shown) << c.label;
}

TEST_F(ActivityTest, FeedKeepsTheLastEventsNewestFirstAndTransfersWhileTheyRun) {
  Activity activity({});
  for (int i = 0; i < 250; ++i)
    activity.event(EventLevel::info, "tick", {{"n", std::to_string(i)}});
  {
    auto transfer = activity.begin_transfer("download", "h1", "clip.mp4");
    transfer->counter()->total = 100;
    transfer->counter()->done = 40;
    const auto feed = activity.feed();
    const auto& events = feed.at("events").as_array();
    ASSERT_EQ(events.size(), Activity::kEventsKept);
    EXPECT_EQ(events.front().at("fields").at("n").as_string(), "249");
    EXPECT_EQ(events.back().at("fields").at("n").as_string(), "50");
    const auto& transfers = feed.at("transfers").as_array();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].at("bytesDone").as_int64(), 40);
    EXPECT_EQ(transfers[0].at("bytesTotal").as_int64(), 100);
  }
  EXPECT_TRUE(activity.feed().at("transfers").as_array().empty());

  EXPECT_TRUE(activity.export_state("/x/a.mp4", "h1", "waiting"));
  EXPECT_FALSE(activity.export_state("/x/a.mp4", "h1", "waiting")) << "no change, no new line";
  EXPECT_TRUE(activity.export_state("/x/a.mp4", "h1", "failed", "HTTP status 500"));
  EXPECT_FALSE(activity.export_state("/x/a.mp4", "h1", "waiting"))
      << "failed, with its reason, until the next attempt";
  EXPECT_TRUE(activity.export_state("/x/a.mp4", "h1", "uploading"));
}

// What the status page's banner shows, worst first: the workspace, the watcher, the platform
// out of reach while returns wait for it, returns paused, failing returns, else all is well.
TEST(ActivityAttention, TheWorstTroubleComesFirst) {
  enum Step {
    fail_export,
    still_written,
    incomplete,
    send_again,
    return_it,
    unreached,
    reached,
    scan_error,
    unwritable,
    pause,
    resume,
    platform_set,
    no_platform,
    misspelled
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
    const char* level;
    const char* reason;
  } cases[] = {
      {"nothing happened", {}, "ok", "ok"},
      {"a refused return", {fail_export}, "warn", "returns"},
      {"a refused return tried again", {fail_export, send_again}, "warn", "returns"},
      {"a refused return, then taken", {fail_export, return_it}, "ok", "ok"},
      {"no answer while a return fails", {fail_export, unreached}, "bad", "platform"},
      {"no answer, even with nothing waiting for it", {unreached}, "bad", "platform"},
      {"no answer, then an answer", {fail_export, unreached, reached}, "warn", "returns"},
      {"the watcher's passes fail", {scan_error}, "bad", "watcher"},
      {"the workspace cannot be written", {scan_error, unwritable}, "bad", "workspace"},
      {"the workspace before the platform",
       {fail_export, unreached, unwritable},
       "bad",
       "workspace"},
      {"the watcher before the platform", {fail_export, unreached, scan_error}, "bad", "watcher"},
      {"returns paused", {pause}, "warn", "paused"},
      {"paused before failing returns", {fail_export, pause}, "warn", "paused"},
      {"the platform before the pause", {fail_export, unreached, pause}, "bad", "platform"},
      {"paused, then resumed", {fail_export, pause, resume}, "warn", "returns"},
      {"an export still being written", {still_written}, "ok", "ok"},
      {"an export left incomplete", {still_written, incomplete}, "warn", "returns"},
      {"incomplete, then sent anyway", {incomplete, send_again, return_it}, "ok", "ok"},
      {"incomplete while the platform is silent", {incomplete, unreached}, "bad", "platform"},
      {"a platform configured", {platform_set}, "ok", "ok"},
      {"no platform configured", {no_platform}, "warn", "no_platform"},
      {"no platform before a failing return", {no_platform, fail_export}, "warn", "no_platform"},
      {"a misspelled member", {misspelled}, "warn", "member"},
      {"the member before the missing platform", {no_platform, misspelled}, "warn", "member"},
      {"the silent platform before the member", {misspelled, unreached}, "bad", "platform"},
      {"the member used, the platform set", {misspelled, platform_set}, "ok", "ok"},
  };
  for (const auto& c : cases) {
    Activity activity({});
    for (const auto step : c.steps) {
      switch (step) {
        case fail_export:
          activity.export_state("/x/a.mp4", "h1", "failed", "HTTP status 500",
                                {3, 1e10, 500, "x", {}, "refused"});
          break;
        case still_written:
          activity.export_state("/x/a.mp4", "h1", "writing", "no 'moov' box",
                                {0, 0, 0, "", "no_index", {}});
          break;
        case incomplete:
          activity.export_state("/x/a.mp4", "h1", "incomplete", "the file ends inside its box",
                                {0, 0, 0, "", "ends_inside", {}});
          break;
        case send_again:
          activity.export_state("/x/a.mp4", "h1", "uploading");
          break;
        case return_it:
          activity.export_state("/x/a.mp4", "h1", "returned");
          break;
        case unreached:
          activity.platform_contact(false, "Couldn't connect to server");
          break;
        case reached:
          activity.platform_contact(true);
          break;
        case scan_error:
          activity.scan_finished(1, 0.1, "cannot write .export-digests.json");
          break;
        case unwritable:
          activity.workspace_problem("/ws cannot be written (Permission denied)");
          break;
        case pause:
          activity.set_paused(true);
          break;
        case resume:
          activity.set_paused(false);
          break;
        case platform_set:
          activity.setup("http://platform.test", {});
          break;
        case no_platform:
          activity.setup("", {});
          break;
        case misspelled:
          activity.setup("", {{"platform_base_ur", "platform_base_url", "/c/config.json.bak"}});
          break;
      }
    }
    const auto feed = activity.feed();
    const auto& attention = feed.at("attention");
    EXPECT_EQ(attention.at("level"), c.level) << c.label;
    EXPECT_EQ(attention.at("reason"), c.reason) << c.label;
    // What the check found goes with an unfinished export only.
    for (const auto& e : feed.at("exports").as_array()) {
      const auto& look = e.at("look");
      EXPECT_EQ(e.at("unfinished").is_null(), look != "writing" && look != "incomplete") << c.label;
    }
  }
}

// A failing export that is tried again stays failed to people, with the platform's last reply,
// until an attempt ends otherwise; a gone export leaves the feed; each row carries its
// handoff's names.
TEST(ActivityAttention, FailingExportsDoNotFlickerAndGoneOnesLeave) {
  Activity activity({});
  activity.handoff_names("h1", {"春天的故事", "EP01", "SC03", "7", "h1__final.mp4"});
  activity.export_state("/x/h1__final.mp4", "h1", "failed", "HTTP status 500",
                        {3, 1e10, 500, "{\"error\":\"storage unavailable\"}", {}, "refused"});
  const auto row = [&] { return activity.feed().at("exports").as_array().at(0).as_object(); };
  for (const char* state : {"waiting", "uploading"}) {
    activity.export_state("/x/h1__final.mp4", "h1", state);
    const auto shown = row();
    EXPECT_EQ(shown.at("look"), "failed") << state;
    EXPECT_EQ(shown.at("lastFailure").at("platformStatus"), 500) << state;
    EXPECT_EQ(shown.at("lastFailure").at("attempts"), 3) << state;
    EXPECT_EQ(shown.at("lastFailure").at("kind"), "refused") << state;
  }
  EXPECT_EQ(row().at("state"), "uploading") << "the machine's state is kept as it was";
  EXPECT_EQ(row().at("retrying"), true);
  EXPECT_EQ(row().at("projectName"), "春天的故事");
  EXPECT_EQ(row().at("episodeCode"), "EP01");
  EXPECT_EQ(row().at("taskNo"), "7");
  EXPECT_EQ(row().at("fileName"), "h1__final.mp4");
  activity.export_state("/x/h1__final.mp4", "h1", "returned");
  EXPECT_EQ(row().at("look"), "returned");
  EXPECT_TRUE(row().at("lastFailure").is_null());

  EXPECT_TRUE(activity.knows_export("/x/h1__final.mp4"));
  activity.forget_export("/x/h1__final.mp4");
  EXPECT_FALSE(activity.knows_export("/x/h1__final.mp4"));
  EXPECT_TRUE(activity.feed().at("exports").as_array().empty());
}

// An export that fails again and again is one line of the feed, its newest, which tells the
// attempts and the last reason; another export's failures and other events keep their lines.
TEST(ActivityFeed, AnExportsFailuresAreOneLine) {
  Activity activity({});
  const auto failed = [&](const char* path, int attempts, const char* kind) {
    activity.event(EventLevel::warning, "export_failed",
                   {{"path", path}, {"attempts", std::to_string(attempts)}, {"kind", kind}});
  };
  failed("/x/a.mp4", 1, "cannot_connect");
  activity.event(EventLevel::info, "export_retry", {{"path", "/x/a.mp4"}});
  failed("/x/b.mp4", 1, "refused");
  failed("/x/a.mp4", 2, "timed_out");
  failed("/x/a.mp4", 3, "refused");
  activity.event(EventLevel::info, "tick");
  std::vector<std::string> lines;
  const auto feed = activity.feed();
  for (const auto& e : feed.at("events").as_array()) {
    const auto& fields = e.at("fields").as_object();
    std::string line(e.at("event").as_string());
    for (const char* key : {"path", "attempts", "kind"}) {
      if (const auto* value = fields.if_contains(key))
        line += " " + std::string(value->as_string());
    }
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"tick", "export_failed /x/a.mp4 3 refused",
                                             "export_failed /x/b.mp4 1 refused",
                                             "export_retry /x/a.mp4"}));
}

// Every time the feed shows is its clock's: when an event happened, a transfer's rate, the
// last contact with the platform, and which export has waited longest to leave the feed.
TEST(ActivityClock, FeedTimesComeFromItsClock) {
  test_support::ManualClock clock;
  Activity activity({}, clock);
  const double start = clock.wall_seconds();
  activity.event(EventLevel::info, "tick");
  const auto transfer = activity.begin_transfer("upload", "h1", "a.mp4");
  transfer->counter()->total = 1000;
  transfer->counter()->done = 250;
  clock.advance(10);
  activity.platform_contact(true);
  const auto feed = activity.feed();
  EXPECT_EQ(feed.at("events").at(0).at("time").as_double(), start);
  const auto& sending = feed.at("transfers").at(0);
  EXPECT_DOUBLE_EQ(sending.at("bytesPerSecond").as_double(), 25.0);
  EXPECT_DOUBLE_EQ(sending.at("secondsLeft").as_double(), 30.0);
  EXPECT_EQ(feed.at("platform").at("checked").as_double(), start + 10);

  const auto updated = [&] {
    return activity.feed().at("exports").at(0).at("updated").as_double();
  };
  ASSERT_TRUE(activity.export_state("/x/0.mp4", "h1", "waiting"));
  clock.advance(1);
  EXPECT_FALSE(activity.export_state("/x/0.mp4", "h1", "waiting"));
  EXPECT_EQ(updated(), start + 10) << "the same news keeps its time";
  for (std::size_t i = 1; i <= Activity::kExportsKept; ++i) {
    clock.advance(1);
    activity.export_state("/x/" + std::to_string(i) + ".mp4", "h1", "waiting");
  }
  EXPECT_FALSE(activity.knows_export("/x/0.mp4")) << "the longest unchanged leaves first";
  EXPECT_TRUE(activity.knows_export("/x/1.mp4"));
  EXPECT_EQ(activity.feed().at("exports").as_array().size(), Activity::kExportsKept);
}

}  // namespace
}  // namespace bridge
