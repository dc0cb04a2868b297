#pragma once
// Facts about this process and its files that only checks need (the tests): what the
// bridge promises about access rights and threads, read back from the system.
// Thread-safe: no shared state.

#include <filesystem>
#include <string>
#include <vector>

namespace bridge {

// Whether the file's access is its owner's alone: mode 0600 on POSIX systems; on Windows a
// DACL whose every granting entry names the owner (or OWNER RIGHTS) or the system itself.
bool is_owner_only(const std::filesystem::path& path);

// The names of this process's threads (unnamed threads give empty names).
std::vector<std::string> thread_names();

}  // namespace bridge
