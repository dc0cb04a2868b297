#pragma once
// What the log and the feed keep of the requests the bridge answers: each request once, its
// path cut to 200 characters; the status page's own polling not at all; and refused requests
// (from an origin not served, 403, and malformed or not implemented: 400, 501), unknown ones
// (404) and health checks, which any web page can send by the thousand, one
// line per origin per minute and a count of the rest, so that no flood pushes what matters
// out of the log's files or the feed. Health checks stay out of the feed. Thread-safe:
// connection threads record.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/mutex.h"
#include "agent/platform/system/clock.h"

namespace bridge {

class RequestLogger final {
 public:
  static constexpr double kSummarySeconds = 60.0;
  static constexpr std::size_t kPathChars = 200;
  // Origins followed at once; a flood of made-up Origin values shares one count beyond.
  static constexpr std::size_t kOriginsFollowed = 64;

  RequestLogger(Activity& activity, const Clock& clock) : activity_(activity), clock_(clock) {}

  // `path`: the request target's path (the query is left out here); `origin`: the Origin
  // header, if any; `unlisted_origin`: that origin is not one the bridge serves, so that the
  // request was refused whatever its status (a page of such an origin cannot read the reply).
  void record(std::string_view method, std::string_view path, int status, double ms,
              std::optional<std::string_view> origin, bool unlisted_origin = false);

  // Writes every count held back, also of minutes not yet over (at the end); `record` writes
  // those of the minutes that are over.
  void flush();

 private:
  enum class Summary : std::size_t { refused, health };
  struct Window {
    double started = 0.0;
    long held_back = 0;
  };
  struct Count {
    Summary kind;
    std::string origin;
    long held_back;
  };
  static std::string_view count_event(Summary kind);
  // The counts of the minutes that are over (`all`: of every minute); the events go out after
  // mutex_ is released.
  void take_ended(double now, std::vector<Count>& ended, bool all = false) REQUIRES(mutex_);
  void write_counts(const std::vector<Count>& ended);

  Activity& activity_;
  const Clock& clock_;
  Mutex mutex_;
  // The minute each origin's refused requests, and its health checks, are counted in.
  std::array<std::map<std::string, Window>, 2> windows_ GUARDED_BY(mutex_);
};

}  // namespace bridge
