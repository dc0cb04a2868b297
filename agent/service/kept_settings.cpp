/*
 * Matches a misspelled name to a setting, reads its value from the backup and rewrites the live
 * file with it. Each early return comes before the rewrite, so a call that returns nothing has
 * written nothing.
 */
#include "agent/service/kept_settings.h"

#include "agent/config/bridge_config.h"
#include "agent/config/config_rewrite.h"
#include "agent/platform/files/files.h"

namespace bridge {

std::filesystem::path backup_of(const std::filesystem::path& config_path) {
  auto backup = config_path;
  // Appends to the whole name: "config.json" gives "config.json.bak", with the first extension
  // kept.
  backup += ".bak";
  return backup;
}

std::optional<std::string> use_kept_member(const std::filesystem::path& config_path,
                                           std::string_view member) {
  const auto setting = suggested_setting(member);
  // A setting's own name is no misspelling of it.
  if (setting.empty() || setting == member || !file_identity(backup_of(config_path))) {
    return std::nullopt;
  }
  const auto kept = read_config_object(backup_of(config_path));
  const auto* value = kept.if_contains(member);
  if (value == nullptr) return std::nullopt;
  rewrite_config_file(config_path, [&](BridgeConfig& config) {
    find_config_member(setting)->read(config, *value, setting);
  });
  return std::string(setting);
}

}  // namespace bridge
