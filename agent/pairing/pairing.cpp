/*
 * Carries a page's request to be allowed from asking to a person's decision. ask files a request
 * under a random id, state_for lets the page follow it, and decide ends it, an approval reaching
 * the configuration before the request changes state. No timer runs: ask, state_for, decide and
 * pending first call tidy, which ends overdue requests and drops lapsed refusals and notices, so
 * the code after it can trust what the maps still hold. Log entries are gathered in a list under
 * the lock and written by tell once it is released.
 */
#include "agent/pairing/pairing.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/config/config_rewrite.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/secure_random.h"

namespace bridge {
namespace json = boost::json;

namespace {

// An ended request is still told to the page that asked for this long.
constexpr double kEndedKeptSeconds = 3600;

std::string normal_origin(std::string_view origin) {
  return std::string(without_trailing_slashes(trim_ascii_space(origin)));
}

// Rounds up, so that a caller who waits this long does not come back too early: 19.2 seconds left
// gives 20. A moment already reached still gives 1.
int whole_seconds_until(double then, double now) {
  return std::max(1, static_cast<int>(std::ceil(then - now)));
}

std::uint32_t random_word() {
  std::array<std::uint8_t, 4> bytes{};
  secure_random_bytes(bytes);
  // The casts keep the shifts unsigned; a byte of 0x80 or more, promoted to int, would otherwise
  // be shifted into the sign bit.
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Six digits, each code as likely as any other: words at or beyond the last whole multiple of
// a million would favour the low codes, so they are drawn again.
std::string random_code() {
  constexpr std::uint32_t kCodes = 1000000;
  // 4294967295 / 1000000 is 4294, so the limit is 4294000000 and only about one word in 4400 is
  // drawn again.
  constexpr std::uint32_t kLimit = (0xFFFFFFFFu / kCodes) * kCodes;
  std::uint32_t word = random_word();
  while (word >= kLimit) word = random_word();
  auto digits = std::to_string(word % kCodes);
  // Leading zeros are put back, since to_string drops them: 42 becomes "000042".
  return std::string(6 - digits.size(), '0') + digits;
}

// 16 random bytes written as 32 hexadecimal characters.
std::string random_id() {
  std::array<std::uint8_t, 16> bytes{};
  secure_random_bytes(bytes);
  return hex_lower({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The record of paired origins: {"origins": [...]}.
std::vector<std::string> read_paired(const std::filesystem::path& file) {
  // A document that is not an object, or has no "origins" list, throws and so counts as
  // unreadable, while a single item that is no string or is empty is only skipped.
  const auto value = parse_json(read_file(file, 1 << 20));
  const auto* list = value.is_object() ? value.as_object().if_contains("origins") : nullptr;
  if (list == nullptr || !list->is_array()) throw JsonError("\"origins\" is not a list");
  std::vector<std::string> out;
  for (const auto& item : list->as_array()) {
    if (item.is_string() && !item.get_string().empty()) out.emplace_back(item.get_string());
  }
  return out;
}

bool is_port(std::string_view digits) {
  // The length limit comes before the conversion, so that stoul never meets a number too large for
  // it. "65535" passes; "65536" and "0" fail the range check below.
  if (digits.empty() || digits.size() > 5) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto value = std::stoul(std::string(digits));
  return value >= 1 && value <= 65535;
}

// A host name or address as a browser writes it in an origin, with an optional port.
bool is_origin_authority(std::string_view authority) {
  if (authority.empty()) return false;
  std::string_view host = authority;
  // An IPv6 address stands in brackets, and its own colons must not be taken for the one before a
  // port. For "[::1]:8080" the bracket closes at 4, ":8080" is checked as the port and "::1" as
  // the address.
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const auto after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !is_port(after.substr(1)))) return false;
    host = host.substr(1, close - 1);
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
    });
  }
  // The last colon starts the port. Any earlier one stays in the host and fails the character
  // check, as do "@", "/", "?" and "#", which keeps user information, paths, queries and fragments
  // out.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  // Letters, digits, hyphens and dots: what a browser leaves of a name (others are
  // punycode), with no empty label.
  if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

std::string_view pairing_state_name(PairingState state) {
  switch (state) {
    case PairingState::pending:
      return "pending";
    case PairingState::allowed:
      return "allowed";
    case PairingState::denied:
      return "denied";
    case PairingState::expired:
      return "expired";
  }
  return "pending";
}

bool Pairing::may_ask(std::string_view origin_in) {
  const auto origin = without_trailing_slashes(trim_ascii_space(origin_in));
  constexpr std::string_view kHttps = "https://";
  if (origin.starts_with(kHttps)) return is_origin_authority(origin.substr(kHttps.size()));
  // A page served from this computer (a developer's, a staging copy) by any port; no other
  // plain-HTTP page, whose content anyone on its network may have changed on the way.
  for (const std::string_view local : {"http://localhost", "http://127.0.0.1"}) {
    if (!origin.starts_with(local)) continue;
    const auto rest = origin.substr(local.size());
    if (rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)))) return true;
  }
  return false;
}

Pairing::Pairing(AllowedOrigins& origins, std::filesystem::path config_file,
                 std::filesystem::path paired_record, Activity& activity, const Clock& clock,
                 PairingLimits limits)
    : origins_(origins),
      config_file_(std::move(config_file)),
      paired_record_(std::move(paired_record)),
      activity_(activity),
      clock_(clock),
      limits_(limits) {
  // No record yet is the normal state before the first pairing, so it is passed over without a
  // warning.
  if (paired_record_.empty() || !file_identity(paired_record_, Links::refuse)) return;
  try {
    auto paired = read_paired(paired_record_);
    MutexLock lock(mutex_);
    paired_ = std::move(paired);
  } catch (const BridgeError& e) {
    // Deliberately none: the record only tells which origins a person may remove again.
    activity_.event(EventLevel::warning, "store_rebuilt",
                    {{"path", path_to_utf8(paired_record_)}, {"error", e.what()}});
  }
}

void Pairing::tidy(double now, std::vector<Said>& said) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto& entry = it->second;
    if (entry.request.state == PairingState::pending && now >= entry.expires_at) {
      entry.request.state = PairingState::expired;
      // The hour an ended request is kept runs from the moment the expiry is noticed, so a page
      // that asks late still learns of it: this same pass cannot erase the entry.
      entry.ended_at = now;
      said.push_back({EventLevel::info, "pairing_expired", {{"origin", entry.request.origin}}});
    }
    if (entry.request.state != PairingState::pending && now - entry.ended_at > kEndedKeptSeconds) {
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(refused_until_, [now](const auto& item) { return item.second <= now; });
  std::erase_if(noticed_, [this, now](const auto& item) {
    return now - item.second >= limits_.notice_seconds;
  });
}

// Expects tidy to have run under the same lock, or an overdue request would still count as
// pending. The pointer leads into requests_ and is good only while the lock is held.
Pairing::Entry* Pairing::pending_of(std::string_view origin) {
  for (auto& [id, entry] : requests_) {
    if (entry.request.state == PairingState::pending && entry.request.origin == origin) {
      return &entry;
    }
  }
  return nullptr;
}

// Works on a copy: the stored seconds_left stays 0 and is worked out anew for each answer, and an
// ended request shows 0.
PairingRequest Pairing::shown(const Entry& entry, double now) const {
  auto out = entry.request;
  if (out.state == PairingState::pending)
    out.seconds_left = whole_seconds_until(entry.expires_at, now);
  return out;
}

void Pairing::tell(const std::vector<Said>& said) {
  for (const auto& s : said) activity_.event(s.level, s.event, s.fields);
}

PairingAsk Pairing::ask(std::string_view origin_in) {
  PairingAsk out;
  const auto origin = normal_origin(origin_in);
  // Comes before may_ask, so an origin the configuration lists is told so even if it is of a kind
  // that could not ask to be paired.
  if (origins_.allows(origin)) {
    out.outcome = PairingAsk::Outcome::allowed_already;
    return out;
  }
  if (!may_ask(origin)) return out;
  std::vector<Said> said;
  std::vector<std::function<void(const PairingRequest&)>> listeners;
  {
    MutexLock lock(mutex_);
    const double now = clock_.steady_seconds();
    tidy(now, said);
    std::size_t pending = 0;
    double first_end = 0;
    for (const auto& [id, entry] : requests_) {
      if (entry.request.state != PairingState::pending) continue;
      // Finds the earliest expiry among the pending requests, the first moment a place is sure to
      // come free. With ends at 120, 200 and 290 and now at 100, a busy answer says 20 seconds.
      first_end = pending++ == 0 ? entry.expires_at : std::min(first_end, entry.expires_at);
    }
    // The order of these cases matters: a refusal outranks the rest, and an origin's own pending
    // request is handed back before the limit is looked at, so a page that asks again gets the
    // same id and code even when all places are taken.
    if (const auto refused = refused_until_.find(origin); refused != refused_until_.end()) {
      out.outcome = PairingAsk::Outcome::refused;
      out.retry_after_seconds = whole_seconds_until(refused->second, now);
    } else if (const auto* waiting = pending_of(origin)) {
      out.outcome = PairingAsk::Outcome::asked;
      out.request = shown(*waiting, now);
    } else if (pending >= limits_.most_pending) {
      out.outcome = PairingAsk::Outcome::busy;
      out.retry_after_seconds = whole_seconds_until(first_end, now);
    } else {
      auto id = random_id();
      while (requests_.contains(id)) id = random_id();
      Entry entry{
          {id, origin, random_code(), PairingState::pending, 0}, now + limits_.expiry_seconds, 0};
      out.outcome = PairingAsk::Outcome::asked;
      out.fresh = true;
      out.request = shown(entry, now);
      requests_.emplace(std::move(id), std::move(entry));
      said.push_back({EventLevel::info,
                      "pairing_requested",
                      {{"origin", origin}, {"code", out.request.code}}});
      // tidy has dropped notices older than the window, so presence alone means too recent. With
      // the default limits, an origin noticed at 0 whose request expired at 300 can ask again at
      // 400, but no listener hears of it before 3600.
      if (!noticed_.contains(origin)) {
        noticed_[origin] = now;
        listeners = listeners_;
      }
    }
  }
  tell(said);
  // The listeners are a copy taken under the lock, so one may call back into this object. They run
  // before ask returns, and a slow one delays the page's answer.
  for (const auto& listener : listeners) listener(out.request);
  return out;
}

std::optional<PairingState> Pairing::state_for(std::string_view id, std::string_view origin) {
  std::vector<Said> said;
  std::optional<PairingState> out;
  {
    MutexLock lock(mutex_);
    tidy(clock_.steady_seconds(), said);
    const auto found = requests_.find(id);
    // Another origin's id gives the same empty answer as an unknown one, so a page cannot learn
    // that the request exists.
    if (found != requests_.end() && found->second.request.origin == normal_origin(origin)) {
      out = found->second.request.state;
    }
  }
  tell(said);
  return out;
}

void Pairing::rewrite_listed(const std::function<void(std::vector<std::string>&)>& change) {
  if (config_file_.empty()) {
    auto listed = origins_.listed();
    change(listed);
    origins_.set_listed(std::move(listed));
    return;
  }
  // The change is applied to the list read from the file, not to the one in memory, so edits made
  // to the file since are kept and take effect too. If the rewrite throws, the list in memory
  // stays as it was.
  const auto written = rewrite_config_file(
      config_file_, [&change](BridgeConfig& config) { change(config.allowed_origins); });
  origins_.set_listed(written.allowed_origins);
}

void Pairing::save_paired(std::vector<Said>& said) {
  if (paired_record_.empty()) return;
  json::array list;
  for (const auto& origin : paired_) list.emplace_back(origin);
  try {
    write_json_file(paired_record_, json::object{{"origins", std::move(list)}});
  } catch (const BridgeError& e) {
    // The origin is allowed or refused all the same, as the configuration says: the record
    // only offers the removal of what was paired (one it still names finds nothing to remove).
    said.push_back({EventLevel::warning,
                    "paired_record_failed",
                    {{"path", path_to_utf8(paired_record_)}, {"error", e.what()}}});
  }
}

PairingDecided Pairing::decide(std::string_view id, bool allow) {
  PairingDecided out;
  std::vector<Said> said;
  {
    MutexLock lock(mutex_);
    const double now = clock_.steady_seconds();
    tidy(now, said);
    const auto found = requests_.find(id);
    if (found == requests_.end()) {
      out.outcome = PairingDecided::Outcome::unknown;
    } else if (auto& entry = found->second; entry.request.state != PairingState::pending) {
      out.outcome = PairingDecided::Outcome::not_pending;
      out.request = shown(entry, now);
    } else {
      const auto& origin = entry.request.origin;
      if (allow) {
        // Must come before the changes to paired_ and the state: it may throw, and the request
        // then has to be still pending so that the person can try again.
        rewrite_listed([&origin](std::vector<std::string>& listed) {
          if (std::none_of(listed.begin(), listed.end(), [&origin](const std::string& item) {
                return same_origin_entry(item, origin);
              })) {
            listed.push_back(origin);
          }
        });
        // An origin can be here already when it was taken out of the configuration by other means
        // and is now paired again; it keeps its old place.
        if (std::find(paired_.begin(), paired_.end(), origin) == paired_.end()) {
          paired_.push_back(origin);
        }
        save_paired(said);
        entry.request.state = PairingState::allowed;
      } else {
        entry.request.state = PairingState::denied;
        // Ends this origin's chance to ask for a while: denied at 100 with the default limit, it
        // is refused until 3700.
        refused_until_[origin] = now + limits_.refusal_seconds;
      }
      entry.ended_at = now;
      said.push_back({allow ? EventLevel::info : EventLevel::warning,
                      allow ? "pairing_allowed" : "pairing_denied",
                      {{"origin", origin}}});
      out.outcome = PairingDecided::Outcome::decided;
      out.request = shown(entry, now);
    }
  }
  tell(said);
  return out;
}

std::vector<PairingRequest> Pairing::pending() {
  std::vector<Said> said;
  std::vector<std::pair<double, PairingRequest>> found;
  {
    MutexLock lock(mutex_);
    const double now = clock_.steady_seconds();
    tidy(now, said);
    for (const auto& [id, entry] : requests_) {
      if (entry.request.state == PairingState::pending) {
        found.emplace_back(entry.expires_at, shown(entry, now));
      }
    }
  }
  tell(said);
  // The map is ordered by random id, so age has to come from the expiry: each request gets the
  // same waiting time, which makes the earliest to expire the oldest.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PairingRequest> out;
  for (auto& item : found) out.push_back(std::move(item.second));
  return out;
}

std::vector<std::string> Pairing::paired() const {
  const auto listed = origins_.listed();
  MutexLock lock(mutex_);
  std::vector<std::string> out;
  // paired_ may still name origins that the configuration no longer lists; they are hidden here
  // but stay in the record.
  for (const auto& origin : paired_) {
    if (std::any_of(listed.begin(), listed.end(), [&origin](const std::string& item) {
          return same_origin_entry(item, origin);
        })) {
      out.push_back(origin);
    }
  }
  return out;
}

bool Pairing::remove(std::string_view origin_in) {
  const auto origin = normal_origin(origin_in);
  std::vector<Said> said;
  {
    MutexLock lock(mutex_);
    const auto found = std::find(paired_.begin(), paired_.end(), origin);
    // Only a paired origin can be removed this way; one that was merely written into the
    // configuration by hand gives false and stays.
    if (origin.empty() || found == paired_.end()) return false;
    rewrite_listed([&origin](std::vector<std::string>& listed) {
      std::erase_if(listed,
                    [&origin](const std::string& item) { return same_origin_entry(item, origin); });
    });
    // Follows the rewrite, so a failure there leaves the origin paired and removable later. The
    // iterator is still good because rewrite_listed does not touch paired_.
    paired_.erase(found);
    save_paired(said);
    said.push_back({EventLevel::info, "origin_removed", {{"origin", origin}}});
  }
  tell(said);
  return true;
}

// A listener stays for the life of this object and is not told of requests made before it was
// added.
void Pairing::on_notice(std::function<void(const PairingRequest&)> listener) {
  MutexLock lock(mutex_);
  listeners_.push_back(std::move(listener));
}

}  // namespace bridge
