#pragma once
// What the bridge needs from the system as a program: its arguments as UTF-8, a console to
// print to, and the system's requests to stop. On Windows the bridge is a GUI-subsystem
// program without a window, so these differ from a console program's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

// The program's arguments (without the program name) as UTF-8. On Windows they are taken
// from the wide command line, so names outside the ANSI code page survive.
std::vector<std::string> program_arguments(int argc, char** argv);

// Sets an environment variable of this process (UTF-8), or removes it given nothing.
// Not safe while other threads read the environment.
void set_env(const std::string& name, const std::optional<std::string>& value);

// Makes every library the process loads from now on come from the system's own folder
// (Windows: System32), never from the program's folder or the current one, where anyone
// who can write a file beside a downloaded copy could plant one. First thing at start;
// elsewhere nothing to do.
void load_libraries_from_the_system_only();

// Lets --help and start-up errors reach the terminal the program was started from. On
// Windows, when the standard handles lead nowhere (a GUI-subsystem program started from a
// console), attaches to the parent's console; elsewhere nothing to do.
void attach_parent_console();

// Calls `on_stop` (once, from a thread of its own) when the system asks the program to end
// in the ways a desktop program is asked on Windows: WM_CLOSE to its hidden window (what
// `taskkill` without /F and the uninstaller send), WM_ENDSESSION at log-off and shut-down
// (after WM_QUERYENDSESSION, which it agrees to), and console control events. SIGINT and SIGTERM
// are the HTTP server's to handle; elsewhere this listens to nothing. Stops listening when
// destroyed.
class StopRequests final {
 public:
  explicit StopRequests(std::function<void()> on_stop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Lets `hook` see each message of the hidden window first, on the window's thread (the
  // desktop's icon lives on that window); a hook that returns a value has handled the message
  // and that value is the window's answer. An empty hook removes it. Elsewhere nothing.
  using MessageHook = std::function<std::optional<std::intptr_t>(
      void* window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam)>;
  void set_message_hook(MessageHook hook);
  // The hidden window (HWND), or null.
  void* window() const;

  struct State;  // the system's side, defined with the implementation

 private:
  std::unique_ptr<State> state_;
};

// The class name of the bridge's hidden window, by which other programs (the uninstaller)
// find it to send WM_CLOSE.
inline constexpr const char* kStopWindowClass = "TevakJianyingBridge";

}  // namespace bridge
