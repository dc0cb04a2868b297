#include "agent/common/rate_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <queue>
#include <vector>

namespace bridge {
namespace {

// Runs `movers` transfers sharing `limit` from `start` for `seconds`, each moving pieces of
// `piece` bytes as a transport does: it waits while the limit is overdrawn, moves a piece and
// counts it. Returns the bytes moved in all.
std::int64_t moved_in(RateLimit& limit, int movers, std::int64_t piece, double start,
                      double seconds) {
  using Next = std::pair<double, int>;  // when a mover looks again, which
  std::priority_queue<Next, std::vector<Next>, std::greater<>> due;
  for (int i = 0; i < movers; ++i) due.push({start, i});
  std::int64_t moved = 0;
  while (!due.empty()) {
    const auto [now, mover] = due.top();
    due.pop();
    if (now >= start + seconds) continue;
    if (const double wait = limit.wait_seconds(now); wait > 0) {
      due.push({now + wait, mover});
      continue;
    }
    moved += piece;
    limit.take(piece, now);
    // A mover takes a moment to come back for the next piece.
    due.push({now + 1e-6, mover});
  }
  return moved;
}

TEST(RateLimitTest, MoversTogetherKeepToTheLimit) {
  static const struct {
    const char* label;
    std::int64_t rate;
    std::int64_t piece;
    int movers;
  } cases[] = {
      {"one mover, pieces an eighth of a second", 8 << 20, 1 << 20, 1},
      {"three movers share one limit", 8 << 20, 1 << 20, 3},
      {"pieces far larger than the bucket", 1024, 64 << 10, 2},
      {"tiny pieces", 1 << 20, 512, 1},
      {"many movers", 2 << 20, 256 << 10, 16},
  };
  for (const auto& c : cases) {
    RateLimit limit(c.rate, 0);
    constexpr std::int64_t kSeconds = 20;
    const auto moved = moved_in(limit, c.movers, c.piece, 0, static_cast<double>(kSeconds));
    // Each mover overdraws by at most one piece; the bucket starts empty.
    const auto most = c.rate * kSeconds + c.movers * c.piece;
    const auto least = c.rate * kSeconds - c.piece - c.rate / 50;
    EXPECT_LE(moved, most) << c.label;
    EXPECT_GE(moved, least) << c.label;
  }
}

TEST(RateLimitTest, AQuietSpellSavesUpAnEighthOfASecondAtMost) {
  RateLimit limit(8000, 0);
  // A minute without movers: the bucket holds 1000 bytes, not 480 000.
  EXPECT_EQ(limit.take(1000, 60), 0);
  EXPECT_DOUBLE_EQ(limit.take(800, 60), 0.1);
  EXPECT_NEAR(limit.wait_seconds(60.05), 0.05, 1e-9);
  EXPECT_EQ(limit.wait_seconds(60.1), 0);
}

TEST(RateLimitTest, AChangedLimitHoldsFromTheNextLook) {
  static const struct {
    const char* label;
    std::int64_t from;
    std::int64_t to;
    double wait_after;  // seconds still to wait right after the change
  } cases[] = {
      // 1000 bytes owed at 100 B/s: 10 s; at 1000 B/s: 1 s.
      {"raised: the wait shortens at once", 100, 1000, 1.0},
      // At 10 B/s the same debt would hold for 100 s; a lowered limit owes one second of it.
      {"lowered: owes one second at most", 100, 10, 1.0},
      {"raised four-fold: a quarter of the wait", 100, 4000, 0.25},
      {"lifted: no wait", 100, 0, 0},
      {"a negative limit is none", 100, -5, 0},
  };
  for (const auto& c : cases) {
    RateLimit limit(c.from, 0);
    EXPECT_DOUBLE_EQ(limit.take(1000, 0), 1000.0 / static_cast<double>(c.from)) << c.label;
    limit.set(c.to, 0);
    EXPECT_NEAR(limit.wait_seconds(0), c.wait_after, 1e-9) << c.label;
    EXPECT_EQ(limit.limited(), c.to > 0) << c.label;
  }
}

TEST(RateLimitTest, NoLimitLetsEverythingThrough) {
  RateLimit limit;
  EXPECT_FALSE(limit.limited());
  EXPECT_EQ(limit.take(std::int64_t{1} << 40, 1), 0);
  EXPECT_EQ(limit.wait_seconds(1), 0);
  EXPECT_EQ(limit.piece(1 << 20), std::size_t{1} << 20);
  // Switched on after an hour without: nothing was saved up meanwhile.
  limit.set(1000, 3600);
  EXPECT_DOUBLE_EQ(limit.take(500, 3600), 0.5);
}

TEST(RateLimitTest, PiecesAreAnEighthOfASecondOfTheLimit) {
  static const struct {
    std::int64_t rate;
    std::size_t wanted;
    std::size_t piece;
  } cases[] = {
      {0, 1 << 20, 1 << 20},
      {8 << 20, 1 << 20, 1 << 20},
      {2 << 20, 1 << 20, 256 << 10},
      {8 << 20, 4096, 4096},
      {4, 1 << 20, 1},
  };
  for (const auto& c : cases) {
    const RateLimit limit(c.rate, 0);
    EXPECT_EQ(limit.piece(c.wanted), c.piece) << c.rate << " B/s, " << c.wanted << " wanted";
  }
}

TEST(RateLimitTest, AClockReadLateOnAnotherThreadAddsNothing) {
  RateLimit limit(1000, 10);
  EXPECT_DOUBLE_EQ(limit.take(1000, 10), 1.0);
  // A mover that read the clock before the last take comes in with an earlier time.
  EXPECT_DOUBLE_EQ(limit.take(0, 9.5), 1.0);
  EXPECT_NEAR(limit.wait_seconds(10.5), 0.5, 1e-9);
}

}  // namespace
}  // namespace bridge
