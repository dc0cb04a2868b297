// Systems without the bridge's desktop presence: the status page is all there is.
#include "agent/platform/desktop/desktop.h"

namespace bridge {

bool has_desktop() { return false; }
std::uint16_t desktop_ui_language() { return 0; }
// False tells the caller that no browser was started.
bool open_in_browser(const std::string&) { return false; }
bool start_failure_needs_a_window() { return false; }
void show_error_box(const std::string&, const std::string&) {}
bool starts_at_login() { return false; }
// False for both values of the argument: nothing is stored, so turning it off is not reported as
// done either.
bool set_start_at_login(bool) { return false; }

struct TrayIcon::State {};

// The callbacks are dropped, so none of them ever runs, and state_ stays null.
TrayIcon::TrayIcon(StopRequests&, std::function<TrayMenu()>, std::function<void(TrayCommand)>,
                   std::function<void()>, std::function<void(const std::string&)>) {}
TrayIcon::~TrayIcon() = default;
void TrayIcon::show(TrayState, const std::string&) {}
void TrayIcon::notify(const std::string&, const std::string&, bool) {}

}  // namespace bridge
