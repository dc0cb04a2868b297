#include "agent/api/request_logger.h"

#include "agent/common/text.h"

namespace bridge {

namespace {

constexpr std::string_view kNoOrigin = "(none)";
constexpr std::string_view kOtherOrigins = "(other origins)";

// The status page asking for what it shows, every second or two while it is open.
bool is_page_polling(std::string_view method, std::string_view path, int status) {
  return method == "GET" && status >= 200 && status < 400 &&
         (path == "/" || path == "/v1/activity");
}

}  // namespace

void RequestLogger::take_ended(double now, std::map<std::string, long>& ended, bool all) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (!all && now - it->second.started < kSummarySeconds) {
      ++it;
      continue;
    }
    if (it->second.held_back > 0) ended[it->first] = it->second.held_back;
    it = windows_.erase(it);
  }
}

void RequestLogger::write_counts(const std::map<std::string, long>& ended) {
  for (const auto& [origin, count] : ended) {
    activity_.event(EventLevel::warning, "requests_refused",
                    {{"origin", origin},
                     {"count", std::to_string(count)},
                     {"seconds", format_fixed(kSummarySeconds, 0)}});
  }
}

void RequestLogger::flush() {
  std::map<std::string, long> ended;
  {
    std::lock_guard lock(mutex_);
    take_ended(clock_.steady_seconds(), ended, true);
  }
  write_counts(ended);
}

void RequestLogger::record(std::string_view method, std::string_view path, int status, double ms,
                           std::optional<std::string_view> origin) {
  if (is_page_polling(method, path, status)) return;
  const double now = clock_.steady_seconds();
  std::map<std::string, long> ended;
  bool held_back = false;
  {
    std::lock_guard lock(mutex_);
    take_ended(now, ended);
    if (status == 403 || status == 404) {
      std::string key(origin ? *origin : kNoOrigin);
      if (!windows_.contains(key) && windows_.size() >= kOriginsFollowed) key = kOtherOrigins;
      const auto [window, first] = windows_.try_emplace(key, Window{now, 0});
      // The first of each minute is written as it is; the rest are counted.
      held_back = !first;
      if (held_back) ++window->second.held_back;
    }
  }
  write_counts(ended);
  if (held_back) return;
  // /health is asked often by the platform's page: it stays in the file, not in the feed.
  const bool in_feed = !(method == "GET" && path == "/health" && status == 200);
  activity_.event(status >= 500 ? EventLevel::error : EventLevel::info, "request",
                  {{"method", std::string(method)},
                   {"path", text_for_people(path, kPathChars)},
                   {"status", std::to_string(status)},
                   {"ms", format_fixed(ms, 1)},
                   {"origin", origin ? std::string(*origin) : std::string()}},
                  in_feed);
}

}  // namespace bridge
