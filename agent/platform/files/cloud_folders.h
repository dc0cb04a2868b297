#pragma once
// The folders that a desktop sync client (OneDrive, Dropbox, Google Drive, iCloud) keeps in
// the cloud: a workspace inside one has its sources and exports uploaded by that client too,
// its files turned into placeholders that are not on the disk, and copies named for conflicts.
// One file per system: where each client puts its folder there.

#include <filesystem>
#include <optional>
#include <string>

namespace bridge {

// The sync client whose folder holds `path` ("OneDrive", "Dropbox", …), or nothing.
std::optional<std::string> cloud_sync_client_of(const std::filesystem::path& path);

}  // namespace bridge
