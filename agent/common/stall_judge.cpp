/*
 * Keeps a queue of running totals (time, bytes moved, time held) and judges each call by the
 * difference between now and the oldest sample kept.
 */
#include "agent/common/stall_judge.h"

#include <algorithm>

namespace bridge {

StallJudge::StallJudge(std::chrono::seconds window, std::int64_t min_bytes_per_second)
    : window_(window), min_bytes_per_second_(min_bytes_per_second) {}

// The held total carries on: each sample stores its value, so only later holds count against it.
void StallJudge::restart(Clock::time_point now, std::int64_t total) {
  samples_.clear();
  samples_.push_back({now, total, held_});
}

bool StallJudge::stalled(Clock::time_point now, std::int64_t total) {
  if (samples_.empty()) restart(now, total);
  bool slow = false;
  if (now - samples_.front().when >= window_) {
    // Judge the stretch since the latest sample that is at least one window old; older
    // samples are no longer needed.
    while (samples_.size() > 1 && now - samples_[1].when >= window_) samples_.pop_front();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - samples_.front().when).count();
    const std::chrono::duration<double> held = held_ - samples_.front().held;
    // For 30 s with 10 s held and a minimum of 100, fewer than 2000 bytes is slow. The floor
    // matters because the elapsed seconds are cut to whole ones and may fall below the held time.
    const double free_seconds = std::max(0.0, static_cast<double>(seconds) - held.count());
    slow = static_cast<double>(total - samples_.front().bytes) <
           static_cast<double>(min_bytes_per_second_) * free_seconds;
  }
  if (now - samples_.back().when >= std::chrono::seconds(1)) {
    samples_.push_back({now, total, held_});
  }
  return slow;
}

void StallJudge::hold(Clock::duration held) { held_ += held; }

}  // namespace bridge
