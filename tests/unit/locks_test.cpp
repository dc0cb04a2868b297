// The shared locks of common/: the stripes of StripedLocks, held one or two at a time, and the
// StopEvent threads wait on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "agent/common/stop_event.h"
#include "agent/common/striped_locks.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Whether another thread could take `mutex` now (and let it go again at once).
bool free_elsewhere(Mutex& mutex) {
  return std::async(std::launch::async,
                    [&mutex] {
                      if (!mutex.try_lock()) return false;
                      mutex.unlock();
                      return true;
                    })
      .get();
}

// Two paths of different stripes, the one of the earlier stripe first.
std::pair<fs::path, fs::path> paths_of_two_stripes(StripedLocks& locks) {
  const fs::path first = "w/a/manifest.json";
  for (int n = 0;; ++n) {
    const fs::path other = "w/a/manifests/" + std::to_string(n) + ".json";
    if (&locks.of(other) == &locks.of(first)) continue;
    if (&locks.of(other) < &locks.of(first)) return {other, first};
    return {first, other};
  }
}

TEST(StripedLocksTest, APairHoldHoldsBothStripesForItsScope) {
  StripedLocks locks;
  const auto [low, high] = paths_of_two_stripes(locks);
  const struct {
    const char* label;
    fs::path a, b;
  } cases[] = {{"in the order of the stripes", low, high},
               {"in the other order", high, low},
               {"one path twice", low, low}};
  for (const auto& c : cases) {
    {
      StripedLocks::PairHold held(locks, c.a, c.b);
      EXPECT_FALSE(free_elsewhere(locks.of(c.a))) << c.label;
      EXPECT_FALSE(free_elsewhere(locks.of(c.b))) << c.label;
    }
    EXPECT_TRUE(free_elsewhere(locks.of(c.a))) << c.label << ": still held after its scope";
    EXPECT_TRUE(free_elsewhere(locks.of(c.b))) << c.label << ": still held after its scope";
  }
}

TEST(StripedLocksTest, APairHoldTakesTheEarlierStripeFirstWhateverTheOrderOfThePaths) {
  StripedLocks locks;
  const auto [low, high] = paths_of_two_stripes(locks);
  std::promise<void> taken;
  std::thread holder;
  {
    MutexLock first(locks.of(low));
    // Named the other way round, it must wait for the earlier stripe before it takes the
    // later one: taking the later first is how two holders wait on each other for ever.
    holder = std::thread([&] {
      StripedLocks::PairHold held(locks, high, low);
      taken.set_value();
    });
    bool later_free = true;
    const auto until = std::chrono::steady_clock::now() + milliseconds(200);
    while (later_free && std::chrono::steady_clock::now() < until) {
      later_free = free_elsewhere(locks.of(high));
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(later_free) << "the later stripe was taken first";
  }
  EXPECT_EQ(taken.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  holder.join();
}

TEST(StopEventTest, AWaitEndsWhenTheFlagIsSetOrItsTimeHasPassed) {
  StopEvent unset;
  EXPECT_FALSE(unset.wait_for(milliseconds(20))) << "an unset flag came back set";
  EXPECT_FALSE(unset.is_set());

  StopEvent event;
  std::thread setter([&] { event.set(); });
  // Long enough never to pass on a busy machine: the set ends the wait well before.
  EXPECT_TRUE(event.wait_for(std::chrono::seconds(60)));
  setter.join();
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.wait_for(milliseconds(0))) << "a set flag is seen without waiting";
  event.clear();
  EXPECT_FALSE(event.is_set());
}

}  // namespace
}  // namespace bridge
