#include "agent/platform/files/network_folders.h"

#include <windows.h>

#include "agent/platform/files/network_folders_shared.h"

namespace bridge {

namespace {

// "\\server\share\…", "//server/share/…" or "\\?\UNC\server\share\…": a share named by its
// server, not by a drive.
bool is_unc(const std::wstring& path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 8 && path.compare(0, 4, L"\\\\?\\") == 0) {
    return (path[4] == L'U' || path[4] == L'u') && (path[5] == L'N' || path[5] == L'n') &&
           (path[6] == L'C' || path[6] == L'c') && separator(path[7]);
  }
  return path.size() > 2 && separator(path[0]) && separator(path[1]) && path[2] != L'?' &&
         path[2] != L'.' && !separator(path[2]);
}

}  // namespace

std::optional<std::string> network_file_system_of(const std::filesystem::path& path) {
  if (network_detail::in_test_folder(path)) return "a test share";
  if (is_unc(path.native())) return "a network path";
  const auto at = network_detail::existing_part(path);
  if (is_unc(at.native())) return "a network path";
  // The drive's own type: a mapped drive is remote, whatever letter it has.
  const auto root = at.root_name().native() + L"\\";
  if (root.size() == 3 && GetDriveTypeW(root.c_str()) == DRIVE_REMOTE) return "a network drive";
  return std::nullopt;
}

bool in_test_network_folder(const std::filesystem::path& path) {
  return network_detail::in_test_folder(path);
}

// Windows has no FUSE; the text is never looked at there.
std::string fuse_type_at(std::string_view, const std::filesystem::path&) { return {}; }

}  // namespace bridge
