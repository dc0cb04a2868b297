// What the tests read back from the system, on POSIX systems: modes and /proc.
#include "agent/platform/system/inspect.h"

#include <fstream>
#include <memory>

#include "agent/common/text.h"

namespace bridge {

bool is_owner_only(const std::filesystem::path& path) {
  std::error_code ec;
  const auto perms = std::filesystem::status(path, ec).permissions();
  return !ec && (perms & std::filesystem::perms::all) ==
                    (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

}  // namespace bridge
