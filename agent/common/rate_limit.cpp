#include "agent/common/rate_limit.h"

#include <algorithm>

namespace bridge {
namespace {

// What the bucket holds at most, in seconds of the limit.
constexpr double kBurstSeconds = 0.125;
// What a lowered limit may still owe, in seconds of the new limit.
constexpr double kMostOwedSeconds = 1.0;

}  // namespace

RateLimit::RateLimit(std::int64_t bytes_per_second, double now)
    : rate_(std::max<std::int64_t>(bytes_per_second, 0)), stamp_(now) {}

void RateLimit::refill(double now) {
  const auto rate = static_cast<double>(rate_.load(std::memory_order_relaxed));
  // A clock read on another thread a moment earlier may come in late: time never runs back.
  if (now > stamp_) {
    level_ = std::min(level_ + rate * (now - stamp_), rate * kBurstSeconds);
    stamp_ = now;
  }
}

void RateLimit::set(std::int64_t bytes_per_second, double now) {
  bytes_per_second = std::max<std::int64_t>(bytes_per_second, 0);
  MutexLock lock(mutex_);
  const bool was_limited = limited();
  refill(now);
  stamp_ = std::max(stamp_, now);
  rate_.store(bytes_per_second, std::memory_order_relaxed);
  const auto rate = static_cast<double>(bytes_per_second);
  // While there was no limit nothing was counted: the bucket holds nothing of its own.
  level_ = was_limited ? std::clamp(level_, -rate * kMostOwedSeconds, rate * kBurstSeconds) : 0;
}

double RateLimit::take(std::int64_t bytes, double now) {
  if (!limited()) return 0;
  MutexLock lock(mutex_);
  refill(now);
  level_ -= static_cast<double>(bytes);
  const auto rate = static_cast<double>(rate_.load(std::memory_order_relaxed));
  return level_ < 0 && rate > 0 ? -level_ / rate : 0;
}

double RateLimit::wait_seconds(double now) { return take(0, now); }

std::size_t RateLimit::piece(std::size_t wanted) const {
  const auto rate = bytes_per_second();
  if (rate == 0) return wanted;
  const auto most = std::max<std::int64_t>(
      static_cast<std::int64_t>(static_cast<double>(rate) * kBurstSeconds), 1);
  return std::min(wanted, static_cast<std::size_t>(most));
}

}  // namespace bridge
