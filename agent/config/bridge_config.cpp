#include "agent/config/bridge_config.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

bool exists_as_regular_file(const fs::path& path) {
  const auto id = file_identity(path);
  return id && id->regular;
}

BadValue wrong_type(std::string_view member, std::string_view expected) {
  return BadValue("Configuration member " + std::string(member) + " must be " +
                  std::string(expected));
}

std::string text_member(const json::value& v, std::string_view name) {
  if (!v.is_string()) throw wrong_type(name, "a string");
  return std::string(v.get_string());
}

std::int64_t integer_member(const json::value& v, std::string_view name) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  throw wrong_type(name, "an integer");
}

bool bool_member(const json::value& v, std::string_view name) {
  if (!v.is_bool()) throw wrong_type(name, "true or false");
  return v.get_bool();
}

double real_member(const json::value& v, std::string_view name) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  throw wrong_type(name, "a number");
}

void read_value(std::string& field, const json::value& v, std::string_view name) {
  field = text_member(v, name);
}
void read_value(std::int64_t& field, const json::value& v, std::string_view name) {
  field = integer_member(v, name);
}
void read_value(double& field, const json::value& v, std::string_view name) {
  field = real_member(v, name);
}
void read_value(bool& field, const json::value& v, std::string_view name) {
  field = bool_member(v, name);
}
void read_value(std::vector<std::string>& field, const json::value& v, std::string_view name) {
  // A value that is not a list holds nothing.
  field.clear();
  if (!v.is_array()) return;
  for (const auto& item : v.get_array()) field.push_back(text_member(item, name));
}

void read_port(BridgeConfig& config, const json::value& v, std::string_view name) {
  const auto port = integer_member(v, name);
  if (port < 0 || port > 65535) throw wrong_type(name, "a port number from 0 to 65535");
  config.listen_port = static_cast<int>(port);
}

// A row for the member that `Field` points to, read and written by its type's rules.
template <auto Field>
ConfigMember row(std::string_view name, bool secret = false) {
  return {name, secret,
          [](BridgeConfig& config, const json::value& v, std::string_view member) {
            read_value(config.*Field, v, member);
          },
          [](const BridgeConfig& config) { return json::value_from(config.*Field); }};
}

// The order is the file's.
const std::array kMembers = {
    row<&BridgeConfig::workspace_dir>("workspace_dir"),
    row<&BridgeConfig::platform_base_url>("platform_base_url"),
    row<&BridgeConfig::access_token>("access_token", true),
    row<&BridgeConfig::listen_host>("listen_host"),
    ConfigMember{"listen_port", false, read_port,
                 [](const BridgeConfig& config) { return json::value(config.listen_port); }},
    row<&BridgeConfig::export_poll_seconds>("export_poll_seconds"),
    row<&BridgeConfig::max_upload_bytes>("max_upload_bytes"),
    row<&BridgeConfig::export_stable_seconds>("export_stable_seconds"),
    row<&BridgeConfig::jianying_export_dir>("jianying_export_dir"),
    row<&BridgeConfig::jianying_executable>("jianying_executable"),
    row<&BridgeConfig::allowed_origins>("allowed_origins"),
    row<&BridgeConfig::desktop_notifications>("desktop_notifications"),
};

}  // namespace

fs::path default_root() {
  if (auto local = get_env("LOCALAPPDATA"); local && !local->empty()) {
    return path_from_utf8(*local) / "TEVAK" / "JianyingBridge";
  }
  return home_dir() / ".tevak" / "jianying-bridge";
}

std::string detect_editor_executable() {
  std::vector<fs::path> candidates;
  if (auto local = get_env("LOCALAPPDATA"); local && !local->empty()) {
    const auto base = path_from_utf8(*local) / "JianyingPro";
    candidates.push_back(base / "Apps" / "JianyingPro.exe");
    candidates.push_back(base / "JianyingPro.exe");
  }
  // An unset program folder gives no candidate rather than a path relative to the
  // working directory.
  for (const char* variable : {"PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    if (auto folder = get_env(variable); folder && !folder->empty()) {
      candidates.push_back(path_from_utf8(*folder) / "JianyingPro" / "JianyingPro.exe");
    }
  }
  for (const auto& candidate : candidates) {
    if (exists_as_regular_file(candidate)) return path_to_utf8(candidate);
  }
  return {};
}

BridgeConfig BridgeConfig::default_config() {
  BridgeConfig config;
  config.workspace_dir = path_to_utf8(default_root() / "workspace");
  config.jianying_executable = detect_editor_executable();
  return config;
}

boost::json::object read_config_object(const fs::path& path) {
  // A configuration file is a few hundred bytes; anything larger is not one.
  std::string text = read_file(path, std::int64_t{1} << 20);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (!is_valid_utf8(text))
    throw JsonError("Configuration file is not valid UTF-8: " + path_to_utf8(path));
  json::value parsed;
  try {
    parsed = parse_json(text);
  } catch (const JsonError& e) {
    const auto where = json_syntax_problem(text);
    throw JsonError("Configuration file is not valid JSON: " + path_to_utf8(path) + ": " +
                    (where.empty() ? std::string(e.what()) : where));
  }
  if (!parsed.is_object()) {
    throw JsonError("Configuration file must hold a JSON object: " + path_to_utf8(path));
  }
  return std::move(parsed.get_object());
}

BridgeConfig BridgeConfig::load(const fs::path& path, std::vector<std::string>* unknown) {
  if (!file_identity(path)) return default_config();
  const auto members = read_config_object(path);

  BridgeConfig config = default_config();
  for (const auto& [key, value] : members) {
    const std::string_view name = key;
    const auto member = std::find_if(kMembers.begin(), kMembers.end(),
                                     [name](const ConfigMember& m) { return m.name == name; });
    if (member != kMembers.end()) {
      member->read(config, value, key);
    } else if (unknown != nullptr) {
      unknown->emplace_back(key);
    }
  }
  return config;
}

std::span<const ConfigMember> config_members() { return kMembers; }

std::string_view suggested_setting(std::string_view name) {
  // Edit distance, letter case ignored: a typo is a letter or two away.
  const auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t above = row[j];
        const bool same = ascii_lower(a.substr(i - 1, 1)) == ascii_lower(b.substr(j - 1, 1));
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::string_view best;
  std::size_t best_distance = 3;
  for (const auto& member : kMembers) {
    const auto d = distance(name, member.name);
    if (d < best_distance) {
      best = member.name;
      best_distance = d;
    }
  }
  return best;
}

std::string unknown_member_text(std::string_view name) {
  const auto best = suggested_setting(name);
  std::string out = std::string(name) + " is not a setting";
  if (!best.empty()) out += "; did you mean " + std::string(best) + "?";
  return out;
}

json::object BridgeConfig::to_json(Secrets secrets) const {
  json::object out;
  for (const auto& member : kMembers) {
    if (member.secret && secrets == Secrets::left_out) continue;
    out[member.name] = member.write(*this);
  }
  return out;
}

void BridgeConfig::save(const fs::path& path) const {
  if (path.has_parent_path()) create_folders(path.parent_path());
  write_json_file(path, to_json());
}

}  // namespace bridge
