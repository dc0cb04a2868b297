#pragma once
// What a support file says of this computer besides the bridge's own state: the system's name
// and version, and the person's locale. One file per system (about_posix.cpp,
// about_windows.cpp). Thread-safe: no shared state.

#include <string>

namespace bridge {

// The system's name, version and machine, as one line ("Linux 6.1.0-18-amd64 #1 SMP ...
// x86_64", "Windows 10.0.19045 x64"); "unknown" when the system does not say.
std::string system_description();

// The person's locale as the system names it ("zh_CN.UTF-8" from the environment on POSIX
// systems, "zh-CN" on Windows); "unknown" when none is set.
std::string user_locale();

}  // namespace bridge
