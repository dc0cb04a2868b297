#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/platform/system/inspect.h"
#include "agent/service/bridge_service.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

// The threads of this process named like the watcher (Linux keeps 15 bytes of a name).
int watcher_threads() {
  const std::string full = "tevak-jianying-watch";
  int count = 0;
  for (const auto& name : thread_names()) {
    if (name == full || name == full.substr(0, 15)) ++count;
  }
  return count;
}

int all_threads() { return static_cast<int>(thread_names().size()); }

// Waits until the watcher has named itself: it does so first thing after it starts.
void wait_for_named_watcher() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (watcher_threads() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class WatcherTest : public test_support::ScratchTest {};

TEST_F(WatcherTest, StartingTwiceRunsOneWatcherAndStopEndsIt) {
  BridgeConfig config;
  config.workspace_dir = dir_.string();
  config.export_poll_seconds = 60;  // the watcher spends the test in its pause
  BridgeService service(config);

  const int before = all_threads();
  service.start_watching();
  service.start_watching();
  wait_for_named_watcher();
  EXPECT_EQ(watcher_threads(), 1);
  EXPECT_EQ(all_threads(), before + 1);

  // The watcher is in its minute-long pause: the stop must end it there.
  service.stop_watching();
  EXPECT_EQ(watcher_threads(), 0);

  // And it can be started again.
  service.start_watching();
  wait_for_named_watcher();
  EXPECT_EQ(watcher_threads(), 1);
  service.stop_watching();
  EXPECT_EQ(watcher_threads(), 0);
}

// When the watcher last began a pass, as the feed shows it.
double last_scan(BridgeService& service) {
  return service.activity.feed().at("watcher").at("lastScan").to_number<double>();
}

TEST_F(WatcherTest, WhatOtherThreadsAskForEndsThePauseAtOnce) {
  BridgeConfig config;
  config.workspace_dir = dir_.string();
  config.export_poll_seconds = 60;  // no timed pass comes within the test
  BridgeService service(config);
  const auto export_path = fs::path(service.workspace.exports_dir) / "x.mp4";
  const std::vector<std::pair<const char*, std::function<void()>>> cases{
      {"a person's request", [&] { service.returns().request(export_path, ReturnRequest::retry); }},
      {"returns paused", [&] { service.pause().set_paused(true); }},
      {"returns resumed", [&] { service.pause().set_paused(false); }},
  };
  // A pass that began while `since` was the last is over once the feed shows another.
  const auto wait_for_pass_after = [&](double since) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (last_scan(service) == since && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last_scan(service) != since;
  };
  service.start_watching();
  ASSERT_TRUE(wait_for_pass_after(0.0)) << "the first pass";
  for (const auto& [name, ask] : cases) {
    SCOPED_TRACE(name);
    const double before = last_scan(service);
    ask();
    EXPECT_TRUE(wait_for_pass_after(before)) << "the watcher slept on in its pause";
  }
  service.stop_watching();
}

}  // namespace
}  // namespace bridge
