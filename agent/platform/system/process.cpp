/*
 * Answers whether a program runs by searching a process listing's text, and opens folders on
 * Windows only.
 */
#include "agent/platform/system/process.h"

#include <string>

#include "agent/common/text.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace fs = std::filesystem;

bool SystemProcesses::is_running(const std::string& image_name) {
  const auto listing = list_processes_named(image_name);
  if (!listing || listing->empty()) return false;
  // With no match tasklist still prints a message, so the name itself must appear.
  return case_fold(*listing).find(case_fold(image_name)) != std::string::npos;
}

void SystemProcesses::show_folder(const fs::path& folder) {
  if (kIsWindows) open_folder(folder);
}

}  // namespace bridge
