#pragma once
// The bridge's presence on a desktop (Windows): the notification-area icon with its menu and
// notifications, the default browser, message boxes, the person's UI language and start at
// login. Elsewhere there is no such presence: `has_desktop()` is false and every call does
// nothing (the status page is the presence there).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/system/app.h"

namespace bridge {

// Whether this system shows the bridge on a desktop.
bool has_desktop();

// The person's Windows UI language (a LANGID, as GetUserDefaultUILanguage gives it); 0 where
// there is no desktop.
std::uint16_t desktop_ui_language();

// Opens `url` in the default browser; false when the system refused (or has no desktop).
bool open_in_browser(const std::string& url);

// Whether a failure at start must be shown in a window because nobody would read it
// otherwise: a GUI program without a console whose standard error leads nowhere (started
// from the Start menu, at login or by a double click). Never elsewhere.
bool start_failure_needs_a_window();

// Shows an error message box and returns when the person has closed it.
void show_error_box(const std::string& title, const std::string& text);

// Whether the bridge starts at login: the value the installer writes under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
bool starts_at_login();
// Writes (the running executable, quoted) or removes that value; false when it failed.
bool set_start_at_login(bool on);

enum class TrayState { running, trouble, paused };

// The commands of the icon's menu; their numbers are the WM_COMMAND ids the menu sends to
// the bridge's hidden window (tests send them too). New commands go before `last_`, so that
// the numbers of the others stay.
enum class TrayCommand {
  open_page = 0x101,
  open_workspace,
  toggle_pause,
  toggle_start_at_login,
  quit,
  open_log_folder,
  save_support_file,
  // Allow or deny the first, second or third pairing request the menu showed.
  allow_pairing_1,
  allow_pairing_2,
  allow_pairing_3,
  deny_pairing_1,
  deny_pairing_2,
  deny_pairing_3,
  last_ = deny_pairing_3
};

// One line of the menu. A line without a command is shown and does nothing when chosen (the
// version).
struct TrayMenuItem {
  std::optional<TrayCommand> command;
  std::string text;
  bool checked = false;
  // The command a double click on the icon runs, shown in bold.
  bool is_default = false;
};

// The menu as it is when it opens: groups of lines, a separator between two groups. A part
// of the bridge with commands of its own adds a group.
struct TrayMenu {
  std::vector<std::vector<TrayMenuItem>> groups;
};

// The icon in the notification area, on the hidden window of `window` (which must outlive
// it). Added at construction and again whenever Explorer restarts; removed at destruction.
// `menu` gives the menu's texts when it opens and `on_command` runs a chosen command, both on
// the window's thread; `on_tick` runs there every 30 seconds. `show` and `notify` may be
// called from any thread. Every call of the shell is logged through `log` (one line each).
class TrayIcon final {
 public:
  TrayIcon(StopRequests& window, std::function<TrayMenu()> menu,
           std::function<void(TrayCommand)> on_command, std::function<void()> on_tick,
           std::function<void(const std::string&)> log);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The icon and tooltip (its first 127 characters) for `state`.
  void show(TrayState state, const std::string& tooltip);
  // A balloon (a toast on Windows 10 and 11).
  void notify(const std::string& title, const std::string& text, bool error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bridge
