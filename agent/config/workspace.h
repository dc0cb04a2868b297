#pragma once
// The workspace's folders as the configuration places them: resolved once at start-up (a
// leading "~" expanded, made absolute, links resolved where they exist) and then fixed.
// Read from any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "agent/config/bridge_config.h"

namespace bridge {

struct Workspace {
  std::filesystem::path root;
  std::filesystem::path handoffs_dir;
  // The editor's export folder when one is configured, else the root's "exports".
  std::filesystem::path exports_dir;
  std::filesystem::path logs_dir;

  // The folders of `config`, created where missing. Fails with IoError (NameConflict when a
  // file stands in the way) when a folder cannot be resolved or created.
  static Workspace open(const BridgeConfig& config);
  // The same folders, none created (for a look at a workspace that may not exist). Fails with
  // IoError when a folder cannot be resolved.
  static Workspace locate(const BridgeConfig& config);
};

// The first of a workspace's folders (its root, its export folder) that lies on a network
// share, with the share's kind ("SMB", "a network drive" …): there the export folders are
// polled beside change notification, and people are told.
struct NetworkFolder {
  std::filesystem::path folder;
  std::string kind;
};
std::optional<NetworkFolder> network_folder(const std::filesystem::path& root,
                                            const std::filesystem::path& exports_dir);

// Empty when a file can be written into `folder` as the bridge writes its files; otherwise
// what stands in the way ("<folder> cannot be written (<why>)"). Leaves nothing behind.
std::string why_not_writable(const std::filesystem::path& folder);

// The platform origin of a configuration: the origin of `platform_base_url`; empty when
// there is none.
std::string platform_origin(const BridgeConfig& config);

}  // namespace bridge
