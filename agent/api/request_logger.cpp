#include "agent/api/request_logger.h"

#include "agent/common/text.h"

namespace bridge {

namespace {

constexpr std::string_view kNoOrigin = "(none)";
constexpr std::string_view kOtherOrigins = "(other origins)";

// The status page asking for what it shows, every second or two while it is open.
bool is_page_polling(std::string_view method, std::string_view path, int status) {
  return method == "GET" && status >= 200 && status < 400 &&
         (path == "/" || path == "/v1/activity" || path == "/v1/pairing");
}

}  // namespace

// What a request counted in a minute's window is, in the line that gives the count.
std::string_view RequestLogger::count_event(Summary kind) {
  return kind == Summary::refused ? "requests_refused" : "health_checks";
}

void RequestLogger::take_ended(double now, std::vector<Count>& ended, bool all) {
  for (const auto kind : {Summary::refused, Summary::health}) {
    auto& windows = windows_[static_cast<std::size_t>(kind)];
    for (auto it = windows.begin(); it != windows.end();) {
      if (!all && now - it->second.started < kSummarySeconds) {
        ++it;
        continue;
      }
      if (it->second.held_back > 0) ended.push_back({kind, it->first, it->second.held_back});
      it = windows.erase(it);
    }
  }
}

void RequestLogger::write_counts(const std::vector<Count>& ended) {
  for (const auto& count : ended) {
    activity_.event(count.kind == Summary::refused ? EventLevel::warning : EventLevel::info,
                    count_event(count.kind),
                    {{"origin", count.origin},
                     {"count", std::to_string(count.held_back)},
                     {"seconds", format_fixed(kSummarySeconds, 0)}},
                    count.kind == Summary::refused);
  }
}

void RequestLogger::flush() {
  std::vector<Count> ended;
  {
    MutexLock lock(mutex_);
    take_ended(clock_.steady_seconds(), ended, true);
  }
  write_counts(ended);
}

void RequestLogger::record(std::string_view method, std::string_view path, int status, double ms,
                           std::optional<std::string_view> origin, bool unlisted_origin) {
  if (is_page_polling(method, path, status)) return;
  // /health is asked often by the platform's page, and by anyone: it is counted like the
  // refused requests, and stays in the file, not in the feed.
  const bool health = method == "GET" && path == "/health" && status == 200;
  const bool refused = !health && (unlisted_origin || status == 400 || status == 403 ||
                                   status == 404 || status == 501);
  const double now = clock_.steady_seconds();
  std::vector<Count> ended;
  bool held_back = false;
  {
    MutexLock lock(mutex_);
    take_ended(now, ended);
    if (health || refused) {
      auto& windows =
          windows_[static_cast<std::size_t>(health ? Summary::health : Summary::refused)];
      std::string key(origin ? *origin : kNoOrigin);
      if (!windows.contains(key) && windows.size() >= kOriginsFollowed) key = kOtherOrigins;
      const auto [window, first] = windows.try_emplace(std::move(key), Window{now, 0});
      // The first of each minute is written as it is; the rest are counted.
      held_back = !first;
      if (held_back) ++window->second.held_back;
    }
  }
  write_counts(ended);
  if (held_back) return;
  activity_.event(status >= 500 ? EventLevel::error : EventLevel::info, "request",
                  {{"method", std::string(method)},
                   {"path", text_for_people(path, kPathChars)},
                   {"status", std::to_string(status)},
                   {"ms", format_fixed(ms, 1)},
                   {"origin", origin ? std::string(*origin) : std::string()}},
                  !health);
}

}  // namespace bridge
