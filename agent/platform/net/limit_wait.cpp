#include "agent/platform/net/limit_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace bridge {

std::optional<std::string> wait_for_limit(RateLimit& limit, const Clock& clock,
                                          const LimitStep& step) {
  constexpr double kStep = 0.05;
  for (;;) {
    const double start = clock.steady_seconds();
    const double wait = limit.wait_seconds(start);
    if (wait <= 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, kStep)));
    if (auto reason = step(clock.steady_seconds() - start)) return reason;
  }
}

}  // namespace bridge
