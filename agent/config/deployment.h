#pragma once
// Settings handed to the installer by a studio's IT (`setup.exe /S /PLATFORM=… /TOKEN=…
// /ORIGINS=…`), written into a person's configuration file: only the given members are
// replaced, everything else in the file stays as the person or an earlier version wrote it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

struct DeploymentSettings {
  std::optional<std::string> platform_base_url;
  std::optional<std::string> access_token;
  // Comma-separated origins; each is trimmed, empty ones are dropped.
  std::optional<std::string> allowed_origins;

  // Nothing given: nothing to write.
  bool empty() const { return !platform_base_url && !access_token && !allowed_origins; }

  // The installer's own command line (without its program): /PLATFORM=, /TOKEN= and /ORIGINS=
  // (letter case ignored), each value up to the next option; double quotes group and are
  // dropped, so `/ORIGINS="a, b"` and `/ORIGINS=a, b` are the same. Other options (/S, /D=)
  // are passed over.
  static DeploymentSettings from_installer_arguments(std::string_view arguments);

  // What the installer put in TEVAK_SETUP_ARGS: its command line, handed over in the
  // environment, never on the executable's command line, which other programs may read.
  static DeploymentSettings from_environment();
};

// Replaces the given members in the configuration file at `path` (created, with its folders,
// when missing; nothing given: nothing done), atomically and owner-only. A file that is no JSON
// object is left as it is: fails with JsonError naming the problem; IoError when the file cannot be
// read or written.
void write_deployment_settings(const std::filesystem::path& path,
                               const DeploymentSettings& settings);

}  // namespace bridge
