#pragma once
// Pairing: a page of an origin the bridge does not serve asks to be allowed, and the person at
// this computer decides, comparing the six-digit code the bridge shows with the one the page
// shows. Requests live in memory only: each waits `expiry_seconds`, one at a time per origin
// and `most_pending` at once; an origin denied is refused new requests for `refusal_seconds`;
// a new request is told to the notice listeners (the tray) at most once per origin per
// `notice_seconds`. Allowing adds the origin to the configuration file's `allowed_origins`
// (through rewrite_config_file, effective at once through AllowedOrigins) and to the
// workspace's record of paired origins, the ones a person may remove again. Decisions,
// expiries and removals are logged; refusals are not (the request log counts them per origin,
// so a flood cannot push the rest out of the log).
// Thread-safe: connection threads ask and decide, the tray's thread decides; the log and the
// listeners are called without the lock held.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/mutex.h"
#include "agent/config/allowed_origins.h"
#include "agent/platform/system/clock.h"

namespace bridge {

struct PairingLimits {
  // How long a request waits for the person, in seconds.
  double expiry_seconds = 300;
  // How long an origin denied is refused new requests, in seconds.
  double refusal_seconds = 3600;
  // At most one notification per origin in this many seconds.
  double notice_seconds = 3600;
  // Requests pending at once, over all origins.
  std::size_t most_pending = 3;
};

enum class PairingState { pending, allowed, denied, expired };

// "pending", "allowed", "denied" or "expired".
std::string_view pairing_state_name(PairingState state);

struct PairingRequest {
  // 32 lower-case hexadecimal characters that nobody can guess.
  std::string id;
  // As the page's Origin header gave it, without trailing slashes.
  std::string origin;
  // Six decimal digits.
  std::string code;
  PairingState state = PairingState::pending;
  // While pending: the whole seconds left before it expires (at least 1).
  int seconds_left = 0;
};

// What an origin's request to be paired gets.
struct PairingAsk {
  enum class Outcome {
    // `request` is pending: new (`fresh`), or the one already pending for the origin.
    asked,
    // The origin is allowed already.
    allowed_already,
    // Not an origin that may ask (see Pairing::may_ask).
    not_pairable,
    // Denied within the last `refusal_seconds`.
    refused,
    // `most_pending` requests of other origins are pending.
    busy,
  };
  Outcome outcome = Outcome::not_pairable;
  PairingRequest request{};
  bool fresh = false;
  // For `refused` and `busy`: the whole seconds until a request may succeed.
  int retry_after_seconds = 0;
};

// What a person's decision did.
struct PairingDecided {
  enum class Outcome { decided, unknown, not_pending };
  Outcome outcome = Outcome::unknown;
  // The request as it stands after the decision (for `decided` and `not_pending`).
  PairingRequest request{};
};

class Pairing final {
 public:
  // `config_file` is the configuration file an allowing or a removal rewrites, and
  // `paired_record` the workspace's record of paired origins; either empty: that list is
  // kept in memory only. A record that cannot be read counts as empty (said in the log): it
  // only tells which origins a person may remove. `clock`'s steady seconds time the limits.
  Pairing(AllowedOrigins& origins, std::filesystem::path config_file,
          std::filesystem::path paired_record, Activity& activity, const Clock& clock,
          PairingLimits limits = {});
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // Whether a page of `origin` may ask to be paired: an "https" origin, or "http://localhost"
  // or "http://127.0.0.1" with any port, written as a browser writes an origin (lower case,
  // no user information, path, query or fragment; a trailing slash is passed over).
  static bool may_ask(std::string_view origin);

  // A page of `origin` asks to be allowed. Fails with IoError when no code can be drawn.
  PairingAsk ask(std::string_view origin) EXCLUDES(mutex_);

  // The state of the request `id` for the page of `origin` that asked; nothing for a
  // request that is not known or not that origin's.
  std::optional<PairingState> state_for(std::string_view id, std::string_view origin)
      EXCLUDES(mutex_);

  // The person allows or denies the request `id`. Allowing fails as rewrite_config_file
  // does (IoError, JsonError, BadValue), the request then still pending.
  PairingDecided decide(std::string_view id, bool allow) EXCLUDES(mutex_);

  // The requests pending now, oldest first.
  std::vector<PairingRequest> pending() EXCLUDES(mutex_);

  // The paired origins that the configuration lists still, in the order they were paired.
  std::vector<std::string> paired() const EXCLUDES(mutex_);

  // Takes the paired `origin` out of `allowed_origins` again (its page is refused at once);
  // false when it is not a paired origin. Fails as rewrite_config_file does.
  bool remove(std::string_view origin) EXCLUDES(mutex_);

  // Called with each new request whose origin had no notice within `notice_seconds`, on the
  // asking thread.
  void on_notice(std::function<void(const PairingRequest&)> listener) EXCLUDES(mutex_);

 private:
  struct Entry {
    PairingRequest request;
    double expires_at = 0;
    // When it was decided or expired; an ended request is forgotten an hour later.
    double ended_at = 0;
  };
  struct Said {
    EventLevel level;
    std::string event;
    EventFields fields;
  };

  // Expires what waited too long and forgets what ended long ago.
  void tidy(double now, std::vector<Said>& said) REQUIRES(mutex_);
  Entry* pending_of(std::string_view origin) REQUIRES(mutex_);
  PairingRequest shown(const Entry& entry, double now) const;
  // Rewrites allowed_origins with `change` applied and takes what the file now holds.
  void rewrite_listed(const std::function<void(std::vector<std::string>&)>& change)
      REQUIRES(mutex_);
  // Writes the record of paired origins; a failure is added to `said`.
  void save_paired(std::vector<Said>& said) REQUIRES(mutex_);
  void tell(const std::vector<Said>& said);

  AllowedOrigins& origins_;
  const std::filesystem::path config_file_;
  const std::filesystem::path paired_record_;
  Activity& activity_;
  const Clock& clock_;
  const PairingLimits limits_;
  mutable Mutex mutex_;
  std::map<std::string, Entry, std::less<>> requests_ GUARDED_BY(mutex_);
  // Origins denied, until when they are refused.
  std::map<std::string, double, std::less<>> refused_until_ GUARDED_BY(mutex_);
  // When each origin was last the subject of a notice.
  std::map<std::string, double, std::less<>> noticed_ GUARDED_BY(mutex_);
  std::vector<std::string> paired_ GUARDED_BY(mutex_);
  std::vector<std::function<void(const PairingRequest&)>> listeners_ GUARDED_BY(mutex_);
};

}  // namespace bridge
