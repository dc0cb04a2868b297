#pragma once
// Tells a stalled transfer from a slow one. A transfer is stalled once it has moved fewer than
// `min_bytes_per_second` bytes a second on average over the last `window` (or a little more:
// progress is sampled about once a second). An early burst therefore does not carry a
// transfer through a later silent window. Time the transfer spent held back by a bandwidth
// limit is no time it could have moved in: the minimum is asked only of the rest of the
// window, so a transfer slowed by the limit is judged by the limit, not as stalled. Not
// thread-safe: one owner feeds it.

#include <chrono>
#include <cstdint>
#include <deque>

namespace bridge {

class StallJudge final {
 public:
  using Clock = std::chrono::steady_clock;

  StallJudge(std::chrono::seconds window, std::int64_t min_bytes_per_second);

  // Starts judging afresh (a new request) at `now`, with `total` bytes moved so far.
  void restart(Clock::time_point now, std::int64_t total);

  // Records that `total` bytes have been moved by `now` (call it often, at least once a
  // second, with a total that never shrinks). True when the transfer is stalled.
  bool stalled(Clock::time_point now, std::int64_t total);

  // Records that the transfer was held back by a bandwidth limit for `held` (just now).
  void hold(Clock::duration held);

 private:
  struct Sample {
    Clock::time_point when;
    std::int64_t bytes;
    Clock::duration held;  // held back in all, by `when`
  };

  std::chrono::seconds window_;
  std::int64_t min_bytes_per_second_;
  std::deque<Sample> samples_;
  Clock::duration held_{};
};

}  // namespace bridge
