#pragma once
// The bridge's clocks behind one interface, so that tests can stand in a clock they move by
// hand and nothing waits for real seconds to pass. Code takes a `const Clock&` from whoever
// builds it; the free functions below read the system's clocks directly, past any stand-in.
// Thread-safe.

#include <chrono>

namespace bridge {

// Wall-clock seconds since the Unix epoch, with their fraction: the bridge's times.
inline double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Seconds of a clock that only moves forward, for timing intervals.
inline double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch, as recorded in manifests.
  virtual double wall_seconds() const = 0;
  // Seconds of a clock that only moves forward.
  virtual double steady_seconds() const = 0;
};

// The system's clocks.
class SystemClock final : public Clock {
 public:
  double wall_seconds() const override { return wall_clock_seconds(); }
  double steady_seconds() const override { return bridge::steady_seconds(); }
};

// One SystemClock for the whole process, for what is built with the system's own parts.
inline const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace bridge
