#pragma once
// Process services for editor control: listing, starting and opening folders.
// Each call is independent; they may run on several threads at once.

#include <filesystem>
#include <optional>
#include <string>

namespace bridge {

// On Windows, the output of `tasklist /FI "IMAGENAME eq <image_name>"`, run without a console
// window and decoded from the ANSI code page to UTF-8; empty when it cannot be decoded.
// Nothing when the listing cannot be run, and always nothing on other systems.
std::optional<std::string> list_processes_named(const std::string& image_name);

// Starts `executable` as a new, independent process in `working_dir`, with no arguments and no
// inherited handles, without waiting for it (and without leaving a zombie behind).
// Fails with IoError when the system refuses.
void start_detached(const std::filesystem::path& executable,
                    const std::filesystem::path& working_dir);

// Opens `folder` in the desktop's file manager, as a double click would. Windows only;
// fails with IoError when the system refuses.
void open_folder(const std::filesystem::path& folder);

}  // namespace bridge
