#pragma once
// A limit on how fast the bytes of one direction move, shared by every transfer of that
// direction: a token bucket refilled smoothly at the limit. The bucket holds at most an eighth
// of a second's worth, so that a transfer starting after a quiet spell bursts little; a mover
// may overdraw it by the piece it just moved and then waits until it is no longer overdrawn,
// so that pieces of any size add up to the limit. Times are steady seconds given by the
// caller (every caller of one limit uses the same clock). Thread-safe. A limit of 0 lets
// everything through: `limited()` is then one relaxed atomic load and nothing else is asked.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "agent/common/mutex.h"

namespace bridge {

class RateLimit final {
 public:
  // Starts with `bytes_per_second` (0: no limit) and an empty bucket.
  explicit RateLimit(std::int64_t bytes_per_second = 0, double now = 0);
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Whether a limit is in force. A mover that finds none asks nothing else.
  bool limited() const { return rate_.load(std::memory_order_relaxed) != 0; }
  std::int64_t bytes_per_second() const { return rate_.load(std::memory_order_relaxed); }

  // Changes the limit at `now` (negative counts as 0). What was owed under the old limit is
  // kept, but never more than one second's worth of the new one, so that a lowered limit holds
  // the movers for at most about a second longer than it asks; a limit switched on starts with
  // an empty bucket.
  void set(std::int64_t bytes_per_second, double now) EXCLUDES(mutex_);

  // Counts `bytes` moved at `now` against the limit. Returns how many seconds the mover should
  // wait before it moves more (0: none, also when there is no limit).
  double take(std::int64_t bytes, double now) EXCLUDES(mutex_);

  // How many seconds from `now` until the bucket is no longer overdrawn (0: at once).
  double wait_seconds(double now) EXCLUDES(mutex_);

  // How much of `wanted` bytes a mover should move in one piece: an eighth of a second's worth
  // at most (and at least one byte), so that a low limit is kept in small steps.
  std::size_t piece(std::size_t wanted) const;

 private:
  // Adds what flowed in since the last look, up to what the bucket holds.
  void refill(double now) REQUIRES(mutex_);

  std::atomic<std::int64_t> rate_;
  Mutex mutex_;
  double level_ GUARDED_BY(mutex_) = 0;  // bytes; negative: overdrawn
  double stamp_ GUARDED_BY(mutex_);      // when `level_` was last brought up to date
};

// The two limits of the bridge's transfers: bytes received (downloads) and bytes sent
// (uploads).
struct Bandwidth {
  RateLimit download;
  RateLimit upload;
};

}  // namespace bridge
