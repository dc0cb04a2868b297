#pragma once
// What both systems' network detection shares: the folder tests take for a share, and the
// nearest folder of a path that exists.

#include <filesystem>
#include <optional>

#include "agent/common/text.h"
#include "agent/platform/files/cloud_folders_shared.h"
#include "agent/platform/system/system.h"

namespace bridge::network_detail {

// Read once: a walk asks for every folder it watches.
inline const std::optional<std::filesystem::path>& test_folder() {
  static const auto folder = []() -> std::optional<std::filesystem::path> {
    const auto value = get_env("TEVAK_BRIDGE_TEST_NETWORK_FOLDER");
    if (!value || value->empty()) return std::nullopt;
    return path_from_utf8(*value);
  }();
  return folder;
}

inline bool in_test_folder(const std::filesystem::path& path) {
  const auto folder = test_folder();
  return folder && cloud_detail::client_holding(path, {{"test", *folder}}).has_value();
}

// `path` or the nearest folder above it that exists (a workspace may not be made yet).
inline std::filesystem::path existing_part(const std::filesystem::path& path) {
  auto at = std::filesystem::absolute(path).lexically_normal();
  std::error_code ec;
  while (!std::filesystem::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  return at;
}

}  // namespace bridge::network_detail
