#pragma once
// What the desktop shows of the bridge's events, decided without the desktop: the state of
// the notification-area icon (running, trouble, paused) with its tooltip, and which events
// become a notification. Fed with the activity's events; the platform's desktop shows what
// it decides. Rules: an export returned, a return that failed for the first time (not each
// retry), a download that failed, a member of the configuration that is no setting, and the
// platform unreachable for kUnreachableAfter seconds each raise one notification; a
// configuration without platform or with such a member shows the icon in trouble; at most one per
// export (or handoff) per kPerItemSeconds; none when notifications are off. Thread-safe.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/mutex.h"
#include "agent/common/words.h"
#include "agent/platform/desktop/desktop.h"

namespace bridge {

struct DesktopNotice {
  std::string title;
  std::string text;
  // Shown as an error (a failure) rather than as information.
  bool error = false;
};

class DesktopNotices final {
 public:
  static constexpr double kPerItemSeconds = 3600;
  static constexpr double kUnreachableAfter = 180;

  DesktopNotices(Language language, bool enabled);

  // Takes one event at wall-clock `now` and returns the notifications it raises.
  std::vector<DesktopNotice> on_event(double now, std::string_view name, const EventFields& fields);

  // Called now and then, once the icon is there: returns the notifications of the
  // configuration, then that of a platform unreachable for long enough.
  std::vector<DesktopNotice> tick(double now);

  // The notification of a new pairing request from `origin` with its `code` (the pairing
  // decides how often one is raised); none when notifications are off.
  std::vector<DesktopNotice> pairing_asked(std::string_view origin, std::string_view code) const;

  TrayState state(bool paused) const;
  // The tooltip: the product, then the state in words.
  std::string tooltip(bool paused) const;

 private:
  // A failed transfer in the person's words, by its kind ("kind", with "status" for a
  // refusal); the system's own words (the field `system_words`) when it has no kind.
  std::string failure_text(const EventFields& fields, std::string_view system_words) const;
  bool allowed(double now, const std::string& key) REQUIRES(mutex_);

  const Language language_;
  const bool enabled_;
  mutable Mutex mutex_;
  // Exports shown as failed now, by path.
  std::set<std::string> failing_ GUARDED_BY(mutex_);
  // When the platform stopped answering (a transfer failed without an HTTP answer); reset
  // when it answers again.
  std::optional<double> unreachable_since_ GUARDED_BY(mutex_);
  bool unreachable_told_ GUARDED_BY(mutex_) = false;
  // A member of the configuration that is no setting, or no platform configured.
  bool not_set_up_ GUARDED_BY(mutex_) = false;
  // When each export or handoff was last the subject of a notification.
  std::map<std::string, double> last_notice_ GUARDED_BY(mutex_);
};

}  // namespace bridge
