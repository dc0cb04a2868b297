#pragma once
// What both systems' lists of sync folders share: whether a path lies in one of them.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/platform/files/files.h"

namespace bridge::cloud_detail {

// The first client of `folders` whose folder is `path` or holds it, comparing as the file
// system does (case-blind on Windows).
inline std::optional<std::string> client_holding(
    const std::filesystem::path& path,
    const std::vector<std::pair<std::string, std::filesystem::path>>& folders) {
  const auto target = std::filesystem::absolute(path).lexically_normal();
  for (const auto& [client, folder] : folders) {
    if (folder.empty()) continue;
    const auto base = std::filesystem::absolute(folder).lexically_normal();
    auto t = target.begin();
    bool inside = true;
    for (auto b = base.begin(); b != base.end(); ++b) {
      if (b->empty()) continue;  // the trailing separator of "C:\\x\\"
      if (t == target.end() || path_less(*t, *b) || path_less(*b, *t)) {
        inside = false;
        break;
      }
      ++t;
    }
    if (inside) return client;
  }
  return std::nullopt;
}

}  // namespace bridge::cloud_detail
