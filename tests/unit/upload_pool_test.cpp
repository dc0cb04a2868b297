#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/exports/digest_store.h"
#include "agent/exports/return_schedule.h"
#include "agent/exports/upload_pool.h"
#include "agent/exports/uploader.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/inspect.h"
#include "agent/service/bridge_service.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::write_bytes;

// Uploads that take their body and never answer: the first to each host stops holding a slot
// once it has been silent a moment, so an upload to a host that answers still goes out; and
// however many hosts fall silent, the threads stay bounded.
TEST(UploadPoolTest, SilentUploadsGiveUpTheirSlotsWithinABound) {
  static const struct {
    const char* label;
    int silent_hosts;
    int answered_after;  // a job to a host that answers, submitted after the silent ones
    int most_running;    // uploads running at once, at the most
  } cases[] = {
      {"as many silent hosts as slots", 3, 1, 4},
      {"more silent hosts than the pool may release", 20, 0, 3 + UploadPool::kMostSilent},
  };
  const SystemClock clock;
  for (const auto& c : cases) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int running = 0;
    int most = 0;
    const std::atomic<bool> abandon{false};
    UploadPool pool(
        [&](const UploadJob& job) {
          const auto host = job.path.parent_path().filename().string();
          job.progress->set_host(host);
          std::unique_lock lock(mutex);
          most = std::max(most, ++running);
          changed.notify_all();
          if (host != "answers") changed.wait(lock, [&] { return released; });
          --running;
          return job.sha256;
        },
        nullptr, 3, abandon, clock);
    const auto job = [](const std::string& host, int n) {
      UploadJob j;
      j.path = fs::path("/") / host / ("cut-" + std::to_string(n) + ".mp4");
      return j;
    };
    for (int n = 0; n < c.silent_hosts; ++n) pool.submit(job("silent-" + std::to_string(n), n));
    for (int n = 0; n < c.answered_after; ++n) pool.submit(job("answers", n));
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return most == c.most_running; }))
          << c.label << ": " << most << " running at most";
    }
    if (c.answered_after > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::size_t answered = 0;
      while (answered < static_cast<std::size_t>(c.answered_after) &&
             std::chrono::steady_clock::now() < deadline) {
        answered += pool.take_outcomes().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(answered, static_cast<std::size_t>(c.answered_after)) << c.label;
    }
    // Silent for several times the moment that releases a slot: still within the bound.
    std::this_thread::sleep_for(std::chrono::duration<double>(4 * UploadPool::kSilentSeconds));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(most, c.most_running) << c.label;
      released = true;
    }
    changed.notify_all();
    pool.wait_idle();
    pool.stop();
  }
}

}  // namespace
}  // namespace bridge
