#pragma once
// What a support file says of this computer besides the bridge's own state (the system's name
// and version, the person's locale), and where one made from the desktop goes. One file per
// system (about_posix.cpp, about_windows.cpp). Thread-safe: no shared state.

#include <filesystem>
#include <string>

namespace bridge {

// The system's name, version and machine, as one line ("Linux 6.1.0-18-amd64 #1 SMP ...
// x86_64", "Windows 10.0.19045 x64"); "unknown" when the system does not say.
std::string system_description();

// The person's locale as the system names it ("zh_CN.UTF-8" from the environment on POSIX
// systems, "zh-CN" on Windows); "unknown" when none is set.
std::string user_locale();

// The person's Downloads folder, where a browser saves the status page's support file too:
// the known folder on Windows, "~/Downloads" elsewhere; the home folder when there is none.
std::filesystem::path downloads_folder();

}  // namespace bridge
