// What a support file says of a POSIX system.
#include <sys/utsname.h>

#include "agent/platform/system/about.h"
#include "agent/platform/system/system.h"

namespace bridge {

std::string system_description() {
  utsname names{};
  if (uname(&names) != 0) return "unknown";
  return std::string(names.sysname) + " " + names.release + " " + names.version + " " +
         names.machine;
}

// As the C library chooses the messages' locale: the first of these that is set and not empty.
std::string user_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const auto value = get_env(name); value && !value->empty()) return *value;
  }
  return "unknown";
}

std::filesystem::path downloads_folder() {
  const auto home = home_dir();
  std::error_code ec;
  return std::filesystem::is_directory(home / "Downloads", ec) ? home / "Downloads" : home;
}

}  // namespace bridge
