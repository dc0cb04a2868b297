#pragma once
// Settings handed to the installer by a studio's IT (`setup.exe /S /PLATFORM=… /TOKEN=…
// /ORIGINS=…`), written into a person's configuration file: only the given members are
// replaced, everything else in the file stays as the person or an earlier version wrote it.

#include <filesystem>
#include <optional>
#include <string>

namespace bridge {

struct DeploymentSettings {
  std::optional<std::string> platform_base_url;
  std::optional<std::string> access_token;
  // Comma-separated origins; each is trimmed, empty ones are dropped.
  std::optional<std::string> allowed_origins;

  // What the installer put in TEVAK_SETUP_PLATFORM, TEVAK_SETUP_TOKEN and TEVAK_SETUP_ORIGINS
  // (the environment, never the command line, which other users' programs may read); an
  // empty variable gives nothing.
  static DeploymentSettings from_environment();
};

// Replaces the given members in the configuration file at `path` (created, with its folders,
// when missing), atomically and owner-only. A file that is no JSON object is left as it is:
// fails with JsonError naming the problem; IoError when the file cannot be read or written.
void write_deployment_settings(const std::filesystem::path& path,
                               const DeploymentSettings& settings);

}  // namespace bridge
