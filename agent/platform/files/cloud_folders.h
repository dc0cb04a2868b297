#pragma once
// The folders that a desktop sync client (OneDrive, Dropbox, Google Drive, iCloud) keeps in
// the cloud: a workspace inside one has its sources and exports uploaded by that client too,
// its files turned into placeholders that are not on the disk, and copies named for conflicts.
// One file per system: where each client puts its folder there, and how it marks a file
// whose content is not on the disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bridge {

// The sync client whose folder holds `path` ("OneDrive", "Dropbox", …), or nothing.
std::optional<std::string> cloud_sync_client_of(const std::filesystem::path& path);

// Whether the file at `path` is a sync client's placeholder: its content is in the cloud, and
// reading it would first have the client download all of it. Windows marks such files by
// their attributes (see `marks_placeholder`); elsewhere no file is one.
bool is_cloud_placeholder(const std::filesystem::path& path);

// Whether Windows file attributes mark a placeholder: FILE_ATTRIBUTE_OFFLINE (0x1000),
// FILE_ATTRIBUTE_RECALL_ON_OPEN (0x40000) or FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS (0x400000).
constexpr bool marks_placeholder(std::uint32_t attributes) {
  return (attributes & (0x1000u | 0x40000u | 0x400000u)) != 0;
}

// This computer's name as sync clients write it into the names of their conflict copies
// ("clip-DESKTOP-7Q2.mp4"); empty when the system does not tell.
std::string computer_name();

}  // namespace bridge
