#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json/serialize.hpp>

#include "agent/activity/activity.h"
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

}  // namespace
}  // namespace bridge
