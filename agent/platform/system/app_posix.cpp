// The program on POSIX systems: arguments and environment as they come; no window.
#include "agent/platform/system/app.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "agent/common/text.h"

namespace bridge {

// With argc 0 there is no name to skip: both ends are argv and the list is empty.
std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // An empty string sets the variable to empty; only nullopt removes it.
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void load_libraries_from_the_system_only() {}

void attach_parent_console() {}

// Must be complete before the destructor below, where unique_ptr needs the whole type.
struct StopRequests::State {};

// Leaves state_ null, so no member here may dereference it.
StopRequests::StopRequests(std::function<void()>) {}

StopRequests::~StopRequests() = default;

void StopRequests::set_message_hook(MessageHook) {}

void* StopRequests::window() const { return nullptr; }

}  // namespace bridge
