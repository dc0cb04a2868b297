#include "agent/config/deployment.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <vector>

#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/config/bridge_config.h"
#include "agent/platform/desktop/browser_policy.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace json = boost::json;

DeploymentSettings DeploymentSettings::from_installer_arguments(std::string_view arguments) {
  // Words as Windows splits a command line: blanks apart, double quotes grouping.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (const char c : arguments) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));

  DeploymentSettings out;
  std::optional<std::string>* current = nullptr;
  for (const auto& w : words) {
    if (w.starts_with('/')) {
      const auto equals = w.find('=');
      const auto name = ascii_lower(w.substr(0, equals));
      if (name == "/browserpolicy") {
        out.browser_policy = equals != std::string::npos && w.substr(equals + 1) == "1";
        current = nullptr;
        continue;
      }
      current = name == "/platform"  ? &out.platform_base_url
                : name == "/token"   ? &out.access_token
                : name == "/origins" ? &out.allowed_origins
                                     : nullptr;
      if (current != nullptr) {
        *current = equals == std::string::npos ? std::string() : w.substr(equals + 1);
      }
    } else if (current != nullptr) {
      // A value with blanks that was not quoted goes on up to the next option.
      **current += " " + w;
    }
  }
  return out;
}

DeploymentSettings DeploymentSettings::from_environment() {
  return from_installer_arguments(get_env("TEVAK_SETUP_ARGS").value_or(""));
}

void write_deployment_settings(const std::filesystem::path& path,
                               const DeploymentSettings& settings) {
  if (settings.platform_base_url || settings.access_token || settings.allowed_origins) {
    json::object config;
    if (file_identity(path)) config = read_config_object(path);
    if (settings.platform_base_url) config["platform_base_url"] = *settings.platform_base_url;
    if (settings.access_token) config["access_token"] = *settings.access_token;
    if (settings.allowed_origins) {
      json::array origins;
      for (const auto& origin : settings.origins()) origins.emplace_back(origin);
      config["allowed_origins"] = std::move(origins);
    }
    if (path.has_parent_path()) create_folders(path.parent_path());
    write_json_file(path, config);
  }
  if (settings.browser_policy) add_user_browser_policies(settings.origins());
}

std::vector<std::string> DeploymentSettings::origins() const {
  std::vector<std::string> out;
  std::string_view rest = allowed_origins ? std::string_view(*allowed_origins) : "";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto origin = trim_ascii_space(rest.substr(0, comma));
    if (!origin.empty()) out.emplace_back(origin);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

}  // namespace bridge
