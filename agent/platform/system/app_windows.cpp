// The program on Windows: its arguments and environment in UTF-16, the loader, the console, the
// hidden window that hears the session end.
#include <windows.h>
// windows.h first: the headers below rely on its definitions.
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/common/mutex.h"
#include "agent/common/text.h"
#include "agent/platform/system/app.h"
#include "agent/platform/system/resume_bell.h"

namespace bridge {

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {};
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> owner(wide, &LocalFree);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(path_to_utf8(std::filesystem::path(wide[i])));
  return args;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable on Windows.
  _wputenv_s(path_from_utf8(name).c_str(), value ? path_from_utf8(*value).c_str() : L"");
}

void load_libraries_from_the_system_only() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void attach_parent_console() {
  const auto leads_nowhere = [](DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
  };
  const bool out_missing = leads_nowhere(STD_OUTPUT_HANDLE);
  const bool err_missing = leads_nowhere(STD_ERROR_HANDLE);
  // Output redirected by the parent already has somewhere to go.
  if (!out_missing && !err_missing) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* ignored = nullptr;
  if (out_missing) ignored = std::freopen("CONOUT$", "w", stdout);
  if (err_missing) ignored = std::freopen("CONOUT$", "w", stderr);
  (void)ignored;
}

struct StopRequests::State {
  std::function<void()> on_stop;
  std::atomic<bool> fired{false};
  std::thread thread;
  std::atomic<HWND> window{nullptr};
  Mutex hook_mutex;
  StopRequests::MessageHook hook GUARDED_BY(hook_mutex);

  // `finished` is set once the bridge has shut down, so that end-of-session and console-close
  // handling (after which Windows ends the process) can wait for a clean stop.
  Mutex mutex;
  std::condition_variable changed;
  bool finished GUARDED_BY(mutex) = false;
  bool window_ready GUARDED_BY(mutex) = false;

  void fire() {
    if (!fired.exchange(true)) on_stop();
  }

  void fire_and_wait() EXCLUDES(mutex) {
    fire();
    // Windows allows a few seconds; the watcher alone may take three.
    const auto deadline = wait_deadline(std::chrono::seconds(4));
    MutexLock lock(mutex);
    while (!finished) {
      if (lock.wait_until(changed, deadline) == std::cv_status::timeout) break;
    }
  }
};

namespace {

// Console control handlers take no context: the one live listener is reached through this.
std::atomic<StopRequests::State*> g_console_listener{nullptr};

constexpr UINT kQuitMessage = WM_APP + 1;

LRESULT CALLBACK stop_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<StopRequests::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (state != nullptr) {
    StopRequests::MessageHook hook;
    {
      MutexLock lock(state->hook_mutex);
      hook = state->hook;
    }
    if (hook) {
      if (const auto answer = hook(window, message, wparam, lparam)) return *answer;
    }
  }
  switch (message) {
    case WM_CLOSE:
      if (state != nullptr) state->fire();
      return 0;  // the window lives on until the bridge has stopped
    case WM_POWERBROADCAST:
      // Both resumes: the automatic one comes for every wake, the other only when a person
      // is there; the bell's listeners take a second ring in their stride.
      if (wparam == PBT_APMRESUMEAUTOMATIC || wparam == PBT_APMRESUMESUSPEND) resume_bell().ring();
      return TRUE;
    case WM_QUERYENDSESSION:
      // Agrees, but stops only when the session really ends: another program may still
      // veto the log-off, and the bridge should then go on serving.
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE && state != nullptr) state->fire_and_wait();
      return 0;
    case kQuitMessage:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  auto* state = g_console_listener.load();
  if (state == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      state->fire();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      state->fire_and_wait();
      return TRUE;
    default:
      return FALSE;
  }
}

std::wstring wide(const char* text) { return path_from_utf8(text).wstring(); }

void run_stop_window(StopRequests::State* state) {
  const auto class_name = wide(kStopWindowClass);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = stop_window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = class_name.c_str();
  RegisterClassExW(&window_class);
  // A top-level window, never shown: message-only windows get neither the end-of-session
  // broadcasts nor the WM_CLOSE that taskkill sends to a process's top-level windows.
  const HWND window =
      CreateWindowExW(0, class_name.c_str(), L"TEVAK Jianying Bridge", WS_OVERLAPPED, 0, 0, 0, 0,
                      nullptr, nullptr, instance, nullptr);
  if (window != nullptr)
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
  {
    MutexLock lock(state->mutex);
    state->window = window;
    state->window_ready = true;
  }
  state->changed.notify_all();
  if (window == nullptr) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  UnregisterClassW(class_name.c_str(), instance);
}

}  // namespace

StopRequests::StopRequests(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  state_->on_stop = std::move(on_stop);
  state_->thread = std::thread(run_stop_window, state_.get());
  {
    MutexLock lock(state_->mutex);
    while (!state_->window_ready) lock.wait(state_->changed);
  }
  g_console_listener = state_.get();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void StopRequests::set_message_hook(MessageHook hook) {
  MutexLock lock(state_->hook_mutex);
  state_->hook = std::move(hook);
}

void* StopRequests::window() const { return state_->window.load(); }

StopRequests::~StopRequests() {
  set_message_hook({});
  SetConsoleCtrlHandler(on_console_event, FALSE);
  g_console_listener = nullptr;
  {
    MutexLock lock(state_->mutex);
    state_->finished = true;
  }
  state_->changed.notify_all();
  if (const HWND window = state_->window.load()) PostMessageW(window, kQuitMessage, 0, 0);
  state_->thread.join();
}

}  // namespace bridge
