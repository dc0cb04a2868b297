#pragma once
// A moment as the calendar and clock of UTC tell it, for the texts and file formats that want
// it so (HTTP dates, the names and dates inside a support file). Seconds are cut, not rounded.

#include <chrono>
#include <cmath>

namespace bridge {

struct CivilTime {
  int year = 1970;
  unsigned month = 1;    // 1 to 12
  unsigned day = 1;      // 1 to 31
  unsigned weekday = 4;  // 0 for Sunday
  int hour = 0, minute = 0, second = 0;
};

inline CivilTime utc_civil(double wall_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{static_cast<seconds::rep>(std::floor(wall_seconds))}};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return {static_cast<int>(date.year()),           static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),       weekday{day}.c_encoding(),
          static_cast<int>(time.hours().count()),  static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count())};
}

}  // namespace bridge
