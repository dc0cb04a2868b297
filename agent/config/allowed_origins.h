#pragma once
// The browser origins whose pages may call the bridge and read its replies: the built-in
// ones, the origin of the platform's address, and the configuration's `allowed_origins` as the
// configuration file holds them now. A pairing allowed by the person adds to that list and a
// removal takes away while the bridge runs, so the list is kept here rather than read from the
// configuration fixed at the start. Thread-safe: connection threads ask, a pairing changes.

#include <string>
#include <string_view>
#include <vector>

#include "agent/common/mutex.h"
#include "agent/config/bridge_config.h"

namespace bridge {

// The built-in allowed browser origins.
extern const std::vector<std::string_view> DEFAULT_CORS_ORIGINS;

class AllowedOrigins final {
 public:
  // Where an allowed origin comes from.
  enum class Source { built_in, platform, configured };
  struct Entry {
    std::string origin;
    Source source;
  };

  explicit AllowedOrigins(const BridgeConfig& config);
  AllowedOrigins(const AllowedOrigins&) = delete;
  AllowedOrigins& operator=(const AllowedOrigins&) = delete;

  // Whether `origin` (an Origin header, trimmed) is allowed. Letter case counts; a trailing
  // slash, on the header or on a listed entry, is no part of the origin.
  bool allows(std::string_view origin) const EXCLUDES(mutex_);

  // Every allowed origin, each once, built-in first, then the platform's, then the listed
  // ones in their order; each without trailing slashes.
  std::vector<Entry> all() const EXCLUDES(mutex_);

  // The configuration's list as it stands, entries as written.
  std::vector<std::string> listed() const EXCLUDES(mutex_);

  // Takes the configuration's list as the file now holds it (after a rewrite).
  void set_listed(std::vector<std::string> listed) EXCLUDES(mutex_);

 private:
  const std::string platform_;
  mutable Mutex mutex_;
  std::vector<std::string> listed_ GUARDED_BY(mutex_);
};

// Whether `a` and `b` name the same origin as the allow list compares them: exactly, after
// trimming spaces and trailing slashes.
bool same_origin_entry(std::string_view a, std::string_view b);

}  // namespace bridge
