#include "agent/platform/files/cloud_folders.h"

#include <sys/utsname.h>

#include "agent/platform/files/cloud_folders_shared.h"
#include "agent/platform/system/system.h"

namespace bridge {

std::optional<std::string> cloud_sync_client_of(const std::filesystem::path& path) {
  const auto home = home_dir();
  // Where the Linux clients (Dropbox's, and the common OneDrive one) put their folders.
  return cloud_detail::client_holding(
      path, {{"Dropbox", home / "Dropbox"}, {"OneDrive", home / "OneDrive"}});
}

// The Linux clients download whole files: none leaves a placeholder on the disk.
bool is_cloud_placeholder(const std::filesystem::path&) { return false; }

std::string computer_name() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

}  // namespace bridge
