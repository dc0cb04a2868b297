#pragma once
// Settings handed to the installer by a studio's IT (`setup.exe /S /PLATFORM=… /TOKEN=…
// /ORIGINS=…`), written into a person's configuration file: only the given members are
// replaced, everything else in the file stays as the person or an earlier version wrote it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

struct DeploymentSettings {
  std::optional<std::string> platform_base_url;
  std::optional<std::string> access_token;
  // Comma-separated origins; each is trimmed, empty ones are dropped.
  std::optional<std::string> allowed_origins;
  // /BROWSERPOLICY=1: the origins are also allowed to reach this computer by the user's own
  // browser policies (Chrome and Edge, on Windows).
  bool browser_policy = false;

  // Nothing given: nothing to write.
  bool empty() const {
    return !platform_base_url && !access_token && !allowed_origins && !browser_policy;
  }

  // The origins given, trimmed, without empty ones.
  std::vector<std::string> origins() const;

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
// when missing; nothing given: nothing done), atomically and owner-only, and writes the
// browser policies asked for (IoError when Windows refuses them). A file that is no JSON
// object is left as it is: fails with JsonError naming the problem; IoError when the file cannot be
// read or written.
void write_deployment_settings(const std::filesystem::path& path,
                               const DeploymentSettings& settings);

}  // namespace bridge
