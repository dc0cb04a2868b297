#include "agent/common/stall_judge.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kMin = 1024;
constexpr auto kWindow = seconds(120);

// Feeds the judge every 100 ms, as the transfer watch does, with the running total that
// `total_at(t)` gives for t milliseconds into the transfer; returns the first time (in whole
// seconds) the transfer counts as stalled, if within ten minutes.
std::optional<long> first_stall(const std::function<std::int64_t(long)>& total_at,
                                std::optional<long> restart_at_s = std::nullopt) {
  StallJudge judge(kWindow, kMin);
  const auto start = StallJudge::Clock::time_point{};
  judge.restart(start, 0);
  for (long ms = 100; ms <= 600'000; ms += 100) {
    const auto now = start + milliseconds(ms);
    if (restart_at_s && ms == *restart_at_s * 1000) judge.restart(now, total_at(ms));
    if (judge.stalled(now, total_at(ms))) return ms / 1000;
  }
  return std::nullopt;
}

TEST(StallJudgeTest, StallIsSlownessOverAWholeWindow) {
  struct Case {
    const char* label;
    std::function<std::int64_t(long)> total_at;  // bytes moved after t ms
    std::optional<long> restart_at_s;
    std::optional<long> stalled_at_s;
  };
  const Case cases[] = {
      {"steady at twice the minimum", [](long ms) { return 2 * kMin * ms / 1000; }, {}, {}},
      {"just above the minimum", [](long ms) { return (kMin + 1) * ms / 1000; }, {}, {}},
      {"nothing at all: stalled after one window", [](long) { return 0; }, {}, 120},
      {"just below the minimum", [](long ms) { return (kMin - 1) * ms / 1000; }, {}, 120},
      // A burst in the first second, then silence: the burst stops counting once a whole
      // window has passed after it.
      {"early burst then silence", [](long ms) { return ms >= 1000 ? 200 * kMin : 0; }, {}, 121},
      // At 10 KiB/s until 300 s, the window ending at t holds (420 - t) s of that pace: less
      // than 120 KiB, the minimum over a window, from t = 409 s on.
      {"fast, then silent from 300 s",
       [](long ms) { return 10 * kMin * std::min<long>(ms, 300'000) / 1000; },
       {},
       409},
      // A new request (after a redirect) is judged on its own.
      {"silence, new request at 100 s", [](long) { return 0; }, 100, 220},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_stall(c.total_at, c.restart_at_s), c.stalled_at_s) << c.label;
  }
}

// A transfer held back by a bandwidth limit moves only in the time the limit leaves it: that
// time alone is asked to carry the minimum.
TEST(StallJudgeTest, TimeHeldBackByALimitIsNoStall) {
  struct Case {
    const char* label;
    double held_share;            // of each second, held back by the limit
    std::int64_t bytes_a_second;  // moved meanwhile
    std::optional<long> stalled_at_s;
  };
  const Case cases[] = {
      // At half the minimum, but held half of every second: just at the minimum of the rest.
      {"slowed to half by a limit", 0.5, kMin / 2, {}},
      {"held all the time, moving nothing", 1.0, 0, {}},
      {"held a little, far too slow", 0.1, kMin / 4, 120},
      {"held half the time and silent", 0.5, 0, 120},
  };
  for (const auto& c : cases) {
    StallJudge judge(kWindow, kMin);
    const auto start = StallJudge::Clock::time_point{};
    judge.restart(start, 0);
    std::optional<long> stalled_at;
    for (long ms = 100; ms <= 600'000 && !stalled_at; ms += 100) {
      judge.hold(std::chrono::duration_cast<StallJudge::Clock::duration>(
          std::chrono::duration<double>(c.held_share / 10)));
      if (judge.stalled(start + milliseconds(ms), c.bytes_a_second * ms / 1000)) {
        stalled_at = ms / 1000;
      }
    }
    EXPECT_EQ(stalled_at, c.stalled_at_s) << c.label;
  }
}

}  // namespace
}  // namespace bridge
