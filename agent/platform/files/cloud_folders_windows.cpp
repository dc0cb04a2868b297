#include "agent/platform/files/cloud_folders.h"

#include <windows.h>

#include "agent/common/text.h"
#include "agent/platform/files/cloud_folders_shared.h"
#include "agent/platform/system/system.h"

namespace bridge {

std::optional<std::string> cloud_sync_client_of(const std::filesystem::path& path) {
  const auto from_env = [](const char* name) {
    const auto value = get_env(name);
    return value && !value->empty() ? path_from_utf8(*value) : std::filesystem::path();
  };
  const auto home = home_dir();
  // OneDrive names its folders in the environment (the personal one, and each work or school
  // one); the others keep theirs in the user's folder under their own names.
  return cloud_detail::client_holding(path, {{"OneDrive", from_env("OneDrive")},
                                             {"OneDrive", from_env("OneDriveCommercial")},
                                             {"OneDrive", from_env("OneDriveConsumer")},
                                             {"Dropbox", home / "Dropbox"},
                                             {"Google Drive", home / "Google Drive"},
                                             {"Google Drive", home / "My Drive"},
                                             {"iCloud Drive", home / "iCloudDrive"}});
}

bool is_cloud_placeholder(const std::filesystem::path& path) {
  // Asking for the attributes opens nothing: it never has the client download the file.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && marks_placeholder(attributes);
}

std::string computer_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return {};
  return path_to_utf8(std::filesystem::path(std::wstring(name, size)));
}

}  // namespace bridge
