#pragma once
// Members of the configuration file that are no settings: the start rewrites the file
// without them, keeping the file as the person wrote it in its ".bak" copy; a person may
// then move a kept value into the setting it was nearly spelled as.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Where the configuration file at `config_path` is kept as written before a rewrite drops
// members.
std::filesystem::path backup_of(const std::filesystem::path& config_path);

// Moves the value of the unknown member `member`, as kept in the backup of `config_path`,
// into the setting it is nearly spelled as, and rewrites the configuration file with it (as
// the start does). Returns that setting's name; nothing when the member is no near spelling
// of a setting or the backup holds no such member. Fails with BadValue (naming the setting)
// when the value does not fit it, and as BridgeConfig::load and save do.
std::optional<std::string> use_kept_member(const std::filesystem::path& config_path,
                                           std::string_view member);

}  // namespace bridge
