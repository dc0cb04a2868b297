#pragma once
// Tells whoever holds connections or times a wait that the computer has just woken from
// sleep. After a sleep, connections are dead without being closed (a transfer would wait out
// its stall limit before trying again), and a wall-clock span that began before it holds the
// hours slept (a stability wait would count them as standing still). The bell is rung by the
// system's own notice (the power broadcast on Windows) and by a watch on the clocks, on every
// system. Two ways to hear it: `rings()` read at the start of something and compared later
// (a transfer, a wait), or a subscriber called on the ringing thread at each ring, which must
// return at once (set a flag, wake a wait). Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "agent/common/mutex.h"
#include "agent/platform/system/clock.h"

namespace bridge {

class ResumeBell final {
 public:
  using Listener = std::function<void()>;

  // Hears the bell until destroyed. Destroying it waits for a call to its listener that is
  // under way, so the listener may use what outlives the subscription only.
  class Subscription final {
   public:
    Subscription() = default;
    Subscription(ResumeBell& bell, std::uint64_t id) : bell_(&bell), id_(id) {}
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept : bell_(other.bell_), id_(other.id_) {
      other.bell_ = nullptr;
    }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void reset();

   private:
    ResumeBell* bell_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Rings less than this many seconds (by `clock`'s steady clock) after the last one are
  // the same wake told again (Windows tells a wake twice when a person is there, and the
  // clock watch may see it too): they are not counted and call nobody.
  static constexpr double kMergeSeconds = 10.0;

  explicit ResumeBell(const Clock& clock = system_clock()) : clock_(clock) {}
  ResumeBell(const ResumeBell&) = delete;
  ResumeBell& operator=(const ResumeBell&) = delete;

  // Calls `listener` at every ring from now on, until the subscription goes.
  [[nodiscard]] Subscription subscribe(Listener listener) EXCLUDES(mutex_);

  // The computer woke: counts the ring, then calls every subscriber in turn on this thread.
  // False for a ring merged into the one before.
  bool ring() EXCLUDES(mutex_);

  // How many times the bell has rung; a count that changed since a moment means a wake
  // came after it.
  std::uint64_t rings() const { return rings_.load(); }

 private:
  void unsubscribe(std::uint64_t id) EXCLUDES(mutex_);

  const Clock& clock_;
  std::atomic<std::uint64_t> rings_{0};
  std::optional<double> last_ring_ GUARDED_BY(mutex_);
  // Held while the listeners are called, so that an unsubscribe waits for its listener.
  Mutex mutex_;
  std::map<std::uint64_t, Listener> listeners_ GUARDED_BY(mutex_);
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;
};

// The process's bell, which the system's notices ring and every transfer and wait reads.
ResumeBell& resume_bell();

// Wall-clock seconds by which a clock watch's ticks may drift from the steady clock before
// the gap counts as a sleep.
inline constexpr double kSleepGapSeconds = 30.0;

// Whether the computer slept between two looks at the clocks that lay `wall_gap` wall-clock
// and `steady_gap` steady seconds apart, where the looks were meant to lie `tick` apart: the
// wall clock went more than kSleepGapSeconds further than the steady clock (which stands
// still during sleep on Linux), or the look came that much later than meant (where the
// steady clock goes on through sleep). A wall clock set back is no sleep.
bool slept_between(double wall_gap, double steady_gap, double tick);

// Looks at `clock` every `tick` on a thread of its own and rings `bell` when the look finds
// the computer slept since the one before (see slept_between). `Ticks::by_hand` starts no
// thread: the owner calls `look` (tests move a clock and look). Stops on destruction.
class ClockWatch final {
 public:
  enum class Ticks { on_a_thread, by_hand };

  ClockWatch(const Clock& clock, ResumeBell& bell,
             std::chrono::milliseconds tick = std::chrono::seconds(5),
             Ticks ticks = Ticks::on_a_thread);
  ~ClockWatch();
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  // One look now; true when it rang the bell.
  bool look() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  const Clock& clock_;
  ResumeBell& bell_;
  const std::chrono::milliseconds tick_;
  const bool by_hand_;
  Mutex mutex_;
  std::condition_variable wake_;
  bool stop_ GUARDED_BY(mutex_) = false;
  double last_wall_ GUARDED_BY(mutex_);
  double last_steady_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace bridge
