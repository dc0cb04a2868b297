#include "agent/config/allowed_origins.h"

#include <algorithm>

#include "agent/common/text.h"
#include "agent/config/workspace.h"

namespace bridge {

const std::vector<std::string_view> DEFAULT_CORS_ORIGINS = {
    "http://127.0.0.1:8787",
    "http://localhost:8787",
    "https://platform.tevak.example",
    "https://staging.platform.tevak.example",
};

namespace {

std::string_view entry_origin(std::string_view entry) {
  return without_trailing_slashes(trim_ascii_space(entry));
}

}  // namespace

bool same_origin_entry(std::string_view a, std::string_view b) {
  const auto left = entry_origin(a);
  return !left.empty() && left == entry_origin(b);
}

AllowedOrigins::AllowedOrigins(const BridgeConfig& config)
    : platform_(platform_origin(config)), listed_(config.allowed_origins) {}

bool AllowedOrigins::allows(std::string_view origin) const {
  const auto wanted = entry_origin(origin);
  if (wanted.empty()) return false;
  if (std::find(DEFAULT_CORS_ORIGINS.begin(), DEFAULT_CORS_ORIGINS.end(), wanted) !=
      DEFAULT_CORS_ORIGINS.end()) {
    return true;
  }
  if (!platform_.empty() && platform_ == wanted) return true;
  MutexLock lock(mutex_);
  return std::any_of(listed_.begin(), listed_.end(),
                     [wanted](const std::string& entry) { return entry_origin(entry) == wanted; });
}

std::vector<AllowedOrigins::Entry> AllowedOrigins::all() const {
  std::vector<Entry> out;
  const auto add = [&out](std::string_view origin, Source source) {
    const auto shown = entry_origin(origin);
    if (shown.empty()) return;
    if (std::none_of(out.begin(), out.end(),
                     [shown](const Entry& e) { return e.origin == shown; })) {
      out.push_back({std::string(shown), source});
    }
  };
  for (const auto origin : DEFAULT_CORS_ORIGINS) add(origin, Source::built_in);
  add(platform_, Source::platform);
  MutexLock lock(mutex_);
  for (const auto& origin : listed_) add(origin, Source::configured);
  return out;
}

std::vector<std::string> AllowedOrigins::listed() const {
  MutexLock lock(mutex_);
  return listed_;
}

void AllowedOrigins::set_listed(std::vector<std::string> listed) {
  MutexLock lock(mutex_);
  listed_ = std::move(listed);
}

}  // namespace bridge
