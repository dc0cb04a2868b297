#pragma once
// How a transport holds a transfer to a shared bandwidth limit (rate_limit.h): it counts each
// piece it moves against the limit and, while the limit is overdrawn, waits on the transfer's
// own thread before it moves the next. Thread-safe: each transfer waits on its own.

#include <functional>
#include <optional>
#include <string>

#include "agent/common/rate_limit.h"
#include "agent/platform/system/clock.h"

namespace bridge {

// Told how many seconds the transfer has just been held back; returns a reason to give the
// transfer up, if there is one.
using LimitStep = std::function<std::optional<std::string>(double held_seconds)>;

// Waits until `limit` is no longer overdrawn by `clock`, in steps of at most 50 ms so that a
// changed limit (or a limit lifted) is heard at once, telling `step` after each. Returns the
// reason `step` gave, which ends the wait at once; nothing when the transfer may move on.
std::optional<std::string> wait_for_limit(RateLimit& limit, const Clock& clock,
                                          const LimitStep& step);

}  // namespace bridge
