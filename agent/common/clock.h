#pragma once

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

}  // namespace bridge
