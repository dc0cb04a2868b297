#include "agent/platform/system/resume_bell.h"

#include <vector>

#include "agent/platform/system/system.h"

namespace bridge {

ResumeBell::Subscription& ResumeBell::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    bell_ = other.bell_;
    id_ = other.id_;
    other.bell_ = nullptr;
  }
  return *this;
}

void ResumeBell::Subscription::reset() {
  if (bell_ != nullptr) bell_->unsubscribe(id_);
  bell_ = nullptr;
}

ResumeBell::Subscription ResumeBell::subscribe(Listener listener) {
  MutexLock lock(mutex_);
  const auto id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return Subscription(*this, id);
}

void ResumeBell::unsubscribe(std::uint64_t id) {
  MutexLock lock(mutex_);
  listeners_.erase(id);
}

bool ResumeBell::ring() {
  MutexLock lock(mutex_);
  const double now = clock_.steady_seconds();
  if (last_ring_ && now - *last_ring_ < kMergeSeconds) return false;
  last_ring_ = now;
  // Counted first: a listener that looks at a transfer's count sees this ring already.
  rings_.fetch_add(1);
  for (const auto& [id, listener] : listeners_) listener();
  return true;
}

ResumeBell& resume_bell() {
  static ResumeBell bell;
  return bell;
}

bool slept_between(double wall_gap, double steady_gap, double tick) {
  return wall_gap - steady_gap > kSleepGapSeconds || steady_gap - tick > kSleepGapSeconds;
}

ClockWatch::ClockWatch(const Clock& clock, ResumeBell& bell, std::chrono::milliseconds tick,
                       Ticks ticks)
    : clock_(clock),
      bell_(bell),
      tick_(tick),
      by_hand_(ticks == Ticks::by_hand),
      last_wall_(clock.wall_seconds()),
      last_steady_(clock.steady_seconds()) {
  if (!by_hand_) thread_ = std::thread([this] { run(); });
}

ClockWatch::~ClockWatch() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ClockWatch::look() {
  bool slept = false;
  {
    MutexLock lock(mutex_);
    const double wall = clock_.wall_seconds();
    const double steady = clock_.steady_seconds();
    const double tick = std::chrono::duration<double>(tick_).count();
    // By hand, a look may come at any time: the steady gap is then the tick meant.
    const double meant = by_hand_ ? steady - last_steady_ : tick;
    slept = slept_between(wall - last_wall_, steady - last_steady_, meant);
    last_wall_ = wall;
    last_steady_ = steady;
  }
  if (slept) bell_.ring();
  return slept;
}

void ClockWatch::run() {
  set_current_thread_name("clock-watch");
  for (;;) {
    {
      MutexLock lock(mutex_);
      // Timed by the system's steady clock: the looks must come while the clock watched may
      // be a stand-in that does not move by itself.
      const auto until = std::chrono::steady_clock::now() + tick_;
      while (!stop_ && lock.wait_until(wake_, until) != std::cv_status::timeout) {
      }
      if (stop_) return;
    }
    look();
  }
}

}  // namespace bridge
