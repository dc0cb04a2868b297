#include "agent/platform/desktop/desktop.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "agent/common/mutex.h"
#include "agent/common/text.h"

namespace bridge {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"TevakJianyingBridge";
// Messages of the hidden window that belong to the icon.
constexpr UINT kTrayCallback = WM_APP + 2;
constexpr UINT kStartTimer = WM_APP + 3;
// What to show has changed: the window's thread tells the shell.
constexpr UINT kApply = WM_APP + 4;
constexpr UINT_PTR kTimerId = 0x7e1;
constexpr UINT kTickMilliseconds = 30 * 1000;
// Started at login, the bridge may come before Explorer's notification area: the icon is
// tried again every second for a few minutes, besides at TaskbarCreated.
constexpr UINT_PTR kRetryTimerId = 0x7e2;
constexpr UINT kRetryMilliseconds = 1000;
constexpr int kRetries = 180;
constexpr UINT kIconId = 1;

std::wstring wide(const std::string& text) { return path_from_utf8(text).wstring(); }

// Copies `text` into a fixed field of NOTIFYICONDATAW, cut to fit.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::string& text) {
  const auto w = wide(text);
  const auto n = std::min(w.size(), N - 1);
  w.copy(field, n);
  field[n] = L'\0';
}

// The icon of each state: the program's own icons (its resources 1 to 3), or the system's
// when the program carries none (the test programs).
HICON icon_for(TrayState state) {
  const int id = state == TrayState::running ? 1 : state == TrayState::trouble ? 2 : 3;
  const int size = GetSystemMetrics(SM_CXSMICON);
  if (auto* own = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                                IMAGE_ICON, size, size, LR_DEFAULTCOLOR))) {
    return own;
  }
  const auto* fallback = state == TrayState::running   ? IDI_APPLICATION
                         : state == TrayState::trouble ? IDI_WARNING
                                                       : IDI_INFORMATION;
  return LoadIconW(nullptr, fallback);
}

// What the icon shows, for the log.
std::string described(TrayState look, const std::string& tooltip) {
  static constexpr const char* kLooks[] = {"running", "trouble", "paused"};
  return std::string("state=") + kLooks[static_cast<int>(look)] + " tip=" + tooltip;
}

// ShellExecute may use COM handlers: the calling thread needs COM, for the call's length.
bool shell_open(const std::wstring& what) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", what.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  return result > 32;
}

}  // namespace

bool has_desktop() { return true; }

std::uint16_t desktop_ui_language() { return GetUserDefaultUILanguage(); }

bool open_in_browser(const std::string& url) { return shell_open(wide(url)); }

bool start_failure_needs_a_window() {
  if (GetConsoleWindow() != nullptr) return false;
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  return err == nullptr || err == INVALID_HANDLE_VALUE;
}

void show_error_box(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

bool starts_at_login() {
  DWORD size = 0;
  return RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr,
                      &size) == ERROR_SUCCESS;
}

bool set_start_at_login(bool on) {
  if (!on) {
    const auto status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
  }
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return false;
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  // Quoted, as the installer writes it: the folder's name has spaces.
  const auto value = L"\"" + exe + L"\"";
  return RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

struct TrayIcon::State {
  StopRequests* owner = nullptr;
  HWND window = nullptr;
  UINT taskbar_created = 0;
  std::function<TrayMenu()> menu;
  std::function<void(TrayCommand)> on_command;
  std::function<void()> on_tick;
  std::function<void(const std::string&)> log;
  struct Notice {
    std::string title;
    std::string text;
    bool error = false;
  };
  // What is to be shown, set from any thread. The shell is told only on the window's thread
  // and never with the mutex held: the shell may send the icon's window a message and wait
  // for its answer, so a caller holding a lock the window's thread wants would block both.
  Mutex mutex;
  TrayState look GUARDED_BY(mutex) = TrayState::running;
  std::string tooltip GUARDED_BY(mutex);
  bool look_changed GUARDED_BY(mutex) = false;
  std::vector<Notice> notices GUARDED_BY(mutex);
  // Touched on the window's thread only.
  bool added = false;
  int retries = 0;

  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = kIconId;
    d.uFlags = flags;
    d.uCallbackMessage = kTrayCallback;
    return d;
  }

  // Adds the icon as it should look now; after Explorer restarts, too. On the window's
  // thread.
  void add() {
    auto d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    TrayState now = TrayState::running;
    std::string tip;
    {
      MutexLock lock(mutex);
      now = look;
      tip = tooltip;
      look_changed = false;
    }
    d.hIcon = icon_for(now);
    copy_field(d.szTip, tip);
    added = Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
    if (added || retries == 0) {
      log(std::string("add ok=") + (added ? "1" : "0") + " " + described(now, tip));
    }
    if (added) {
      KillTimer(window, kRetryTimerId);
      apply();
    } else if (retries == 0) {
      SetTimer(window, kRetryTimerId, kRetryMilliseconds, nullptr);
    }
  }

  // Tells the shell what changed since it was last told; notifications wait for the icon.
  // On the window's thread.
  void apply() {
    if (!added) return;
    bool changed = false;
    TrayState now = TrayState::running;
    std::string tip;
    std::vector<Notice> raised;
    {
      MutexLock lock(mutex);
      changed = look_changed;
      look_changed = false;
      now = look;
      tip = tooltip;
      raised.swap(notices);
    }
    if (changed) {
      auto d = data(NIF_ICON | NIF_TIP);
      d.hIcon = icon_for(now);
      copy_field(d.szTip, tip);
      const bool ok = Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
      log(std::string("show ok=") + (ok ? "1" : "0") + " " + described(now, tip));
    }
    for (const auto& notice : raised) {
      auto d = data(NIF_INFO);
      copy_field(d.szInfoTitle, notice.title);
      copy_field(d.szInfo, notice.text);
      d.dwInfoFlags = notice.error ? NIIF_ERROR : NIIF_INFO;
      const bool ok = Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
      log(std::string("notify ok=") + (ok ? "1" : "0") + " title=" + notice.title);
    }
  }

  void show_menu() {
    const auto shown = menu();
    const HMENU popup = CreatePopupMenu();
    if (popup == nullptr) return;
    // What the person was offered, for the log: the menu itself lives only while it is open.
    std::string listed;
    for (const auto& group : shown.groups) {
      if (group.empty()) continue;
      if (!listed.empty()) {
        AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
        listed += " |";
      }
      for (const auto& line : group) {
        UINT flags = MF_STRING;
        if (!line.command) flags |= MF_DISABLED;
        if (line.checked) flags |= MF_CHECKED;
        if (line.is_default) flags |= MF_DEFAULT;
        const auto id = line.command ? static_cast<UINT_PTR>(*line.command) : 0;
        AppendMenuW(popup, flags, id, wide(line.text).c_str());
        listed += (listed.empty() ? "" : " ") + std::string("[") + line.text +
                  (line.checked ? " (on)" : "") + "]";
      }
    }
    log("menu " + listed);
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the person clicks elsewhere.
    SetForegroundWindow(window);
    TrackPopupMenu(popup, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(popup);
  }

  std::optional<std::intptr_t> handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created && taskbar_created != 0) {
      add();
      return 0;
    }
    switch (message) {
      case kTrayCallback:
        switch (LOWORD(lparam)) {
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            show_menu();
            return 0;
          case WM_LBUTTONDBLCLK:
            on_command(TrayCommand::open_page);
            return 0;
          default:
            return 0;
        }
      case WM_COMMAND: {
        const auto id = LOWORD(wparam);
        if (id < static_cast<WORD>(TrayCommand::open_page) ||
            id > static_cast<WORD>(TrayCommand::last_)) {
          return std::nullopt;
        }
        log("command " + std::to_string(id));
        on_command(static_cast<TrayCommand>(id));
        return 0;
      }
      case kStartTimer:
        SetTimer(window, kTimerId, kTickMilliseconds, nullptr);
        add();
        return 0;
      case kApply:
        apply();
        return 0;
      case WM_TIMER:
        if (wparam == kRetryTimerId) {
          if (++retries >= kRetries) KillTimer(window, kRetryTimerId);
          if (!added) add();
          return 0;
        }
        if (wparam != kTimerId) return std::nullopt;
        on_tick();
        return 0;
      default:
        return std::nullopt;
    }
  }
};

TrayIcon::TrayIcon(StopRequests& window, std::function<TrayMenu()> menu,
                   std::function<void(TrayCommand)> on_command, std::function<void()> on_tick,
                   std::function<void(const std::string&)> log)
    : state_(std::make_shared<State>()) {
  state_->owner = &window;
  state_->window = static_cast<HWND>(window.window());
  state_->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  state_->menu = std::move(menu);
  state_->on_command = std::move(on_command);
  state_->on_tick = std::move(on_tick);
  state_->log = std::move(log);
  if (state_->window == nullptr) return;
  // A program of the person's own session may tell it that Explorer restarted, even when it
  // runs elevated.
  ChangeWindowMessageFilterEx(state_->window, state_->taskbar_created, MSGFLT_ALLOW, nullptr);
  window.set_message_hook(
      [state = state_](void*, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
        return state->handle(message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
      });
  // The icon is added on the window's thread, which owns its timers.
  PostMessageW(state_->window, kStartTimer, 0, 0);
}

TrayIcon::~TrayIcon() {
  if (state_->window == nullptr) return;
  state_->owner->set_message_hook({});
  auto d = state_->data(0);
  Shell_NotifyIconW(NIM_DELETE, &d);
}

void TrayIcon::show(TrayState look, const std::string& tooltip) {
  if (state_->window == nullptr) return;
  {
    MutexLock lock(state_->mutex);
    if (look == state_->look && tooltip == state_->tooltip) return;
    state_->look = look;
    state_->tooltip = tooltip;
    state_->look_changed = true;
  }
  PostMessageW(state_->window, kApply, 0, 0);
}

void TrayIcon::notify(const std::string& title, const std::string& text, bool error) {
  if (state_->window == nullptr) return;
  {
    MutexLock lock(state_->mutex);
    state_->notices.push_back({title, text, error});
  }
  PostMessageW(state_->window, kApply, 0, 0);
}

}  // namespace bridge
