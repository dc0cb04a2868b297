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

// Opens `folder` in the desktop's file manager, as a double click would: Explorer on Windows,
// `xdg-open` (found on PATH) elsewhere, without waiting for it. Fails with IoError when the
// system refuses or there is no `xdg-open`.
void open_folder(const std::filesystem::path& folder);

// The editor's view of processes, behind an interface so that tests can stand in one that
// records what would have been started.
class Processes {
 public:
  virtual ~Processes() = default;
  // Whether a process of that image name ("Editor.exe") runs; false where processes cannot be
  // listed by image name (other systems than Windows).
  virtual bool is_running(const std::string& image_name) = 0;
  // As `start_detached` above.
  virtual void start(const std::filesystem::path& executable,
                     const std::filesystem::path& working_dir) = 0;
  // Shows `folder` in the desktop's file manager where the bridge does that (Windows);
  // elsewhere nothing. Fails with IoError when the system refuses.
  virtual void show_folder(const std::filesystem::path& folder) = 0;
};

// The system's processes: the functions above.
class SystemProcesses final : public Processes {
 public:
  bool is_running(const std::string& image_name) override;
  void start(const std::filesystem::path& executable,
             const std::filesystem::path& working_dir) override {
    start_detached(executable, working_dir);
  }
  void show_folder(const std::filesystem::path& folder) override;
};

}  // namespace bridge
