#pragma once
// The bridge on the person's desktop where the system has one (Windows): the
// notification-area icon showing its state, the icon's menu (status page, workspace folder,
// pause or resume returns, start at login, the version, the log folder, the support file,
// quit; first, the pages asking to be paired, with Allow and Deny) and notifications of what
// the person should
// know (see DesktopNotices). Elsewhere it does nothing. Built by the serving loop once the
// hidden window exists; stops listening to the activity when destroyed.

#include <functional>
#include <memory>
#include <string>

#include "agent/activity/activity.h"
#include "agent/common/words.h"
#include "agent/config/bridge_config.h"
#include "agent/config/pause_switch.h"
#include "agent/config/workspace.h"
#include "agent/pairing/pairing.h"
#include "agent/platform/system/app.h"
#include "agent/platform/system/clock.h"

namespace bridge {

// The status page of the bridge `config` describes, as a browser on this machine reaches it.
std::string status_page_url(const BridgeConfig& config);

// The language of the desktop's texts: the person's Windows UI language.
Language desktop_language();

class DesktopPresence final {
 public:
  // `quit` stops the bridge as a stop request does; it runs on the window's thread. `clock`
  // times the notifications. `save_support_file` makes the support file and shows it to the
  // person, on the window's thread; without it the menu offers none. `pairing`, when given,
  // has its new requests told and decided here; it must outlive the presence.
  DesktopPresence(const BridgeConfig& config, const Workspace& workspace, Activity& activity,
                  PauseSwitch& pause, StopRequests& window, const Clock& clock,
                  std::function<void()> quit, std::function<void()> save_support_file = {},
                  Pairing* pairing = nullptr);
  ~DesktopPresence();
  DesktopPresence(const DesktopPresence&) = delete;
  DesktopPresence& operator=(const DesktopPresence&) = delete;

  struct State;

 private:
  Activity& activity_;
  std::shared_ptr<State> state_;
};

}  // namespace bridge
