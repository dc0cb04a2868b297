#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/platform/inspect.h"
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

}  // namespace
}  // namespace bridge
