#include "agent/config/bridge_config.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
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

// The `read` column: how a file's value becomes a field of its type.
namespace read_as {

void by_type(std::string& field, const json::value& v, std::string_view name) {
  field = text_member(v, name);
}
void by_type(std::int64_t& field, const json::value& v, std::string_view name) {
  field = integer_member(v, name);
}
void by_type(double& field, const json::value& v, std::string_view name) {
  field = real_member(v, name);
}
void by_type(bool& field, const json::value& v, std::string_view name) {
  field = bool_member(v, name);
}
void by_type(std::vector<std::string>& field, const json::value& v, std::string_view name) {
  // A value that is not a list holds nothing.
  field.clear();
  if (!v.is_array()) return;
  for (const auto& item : v.get_array()) field.push_back(text_member(item, name));
}

void port(int& field, const json::value& v, std::string_view name) {
  const auto port = integer_member(v, name);
  if (port < 0 || port > 65535) throw wrong_type(name, "a port number from 0 to 65535");
  field = static_cast<int>(port);
}

void rate(std::int64_t& field, const json::value& v, std::string_view name) {
  const auto expected = "a whole number of bytes a second, 0 or more (0: no limit)";
  // A rate written with a fraction ("1e6", "8.5") is read only when it is whole.
  if (v.is_double() && v.get_double() >= 0 && v.get_double() <= 9e18 &&
      v.get_double() == static_cast<double>(static_cast<std::int64_t>(v.get_double()))) {
    field = static_cast<std::int64_t>(v.get_double());
    return;
  }
  if (!v.is_int64() && !v.is_uint64()) throw wrong_type(name, expected);
  const auto bytes = integer_member(v, name);
  if (bytes < 0) throw wrong_type(name, expected);
  field = bytes;
}

}  // namespace read_as

// The `shown` column.
namespace shown_as {

constexpr ConfigShown plain{ConfigShown::plain, {}};
constexpr ConfigShown address{ConfigShown::address, {}};
constexpr ConfigShown secret(std::string_view when_unset) {
  return {ConfigShown::secret, when_unset};
}

}  // namespace shown_as

bool holds_something(const std::string& value) { return !value.empty(); }
bool holds_something(const std::vector<std::string>& value) { return !value.empty(); }
template <class T>
bool holds_something(const T&) {
  return true;
}

// The order is the file's.
const std::array kMembers = {
#define BRIDGE_CONFIG_ROW(type, name, read, shown, ...)                                  \
  ConfigMember{#name, shown_as::shown,                                                   \
               [](BridgeConfig& config, const json::value& v, std::string_view member) { \
                 read_as::read(config.name, v, member);                                  \
               },                                                                        \
               [](const BridgeConfig& config) { return json::value_from(config.name); }, \
               [](const BridgeConfig& config) { return holds_something(config.name); }},
    BRIDGE_CONFIG_MEMBERS(BRIDGE_CONFIG_ROW)
#undef BRIDGE_CONFIG_ROW
};

// An address as the HTTP interface shows it: its user information is as secret as the token.
json::value shown_address(const json::value& value) {
  if (value.is_string()) return json::value(without_user_information(value.get_string()));
  json::array out;
  for (const auto& item : value.as_array()) {
    out.emplace_back(without_user_information(item.as_string()));
  }
  return out;
}

// "access_token" -> "accessToken".
std::string camel_case(std::string_view name) {
  std::string out;
  bool upper = false;
  for (const char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return out;
}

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
    if (const auto* member = find_config_member(key)) {
      member->read(config, value, key);
    } else if (unknown != nullptr) {
      unknown->emplace_back(key);
    }
  }
  return config;
}

std::span<const ConfigMember> config_members() { return kMembers; }

const ConfigMember* find_config_member(std::string_view name) {
  const auto member = std::find_if(kMembers.begin(), kMembers.end(),
                                   [name](const ConfigMember& m) { return m.name == name; });
  return member == kMembers.end() ? nullptr : &*member;
}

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

json::object BridgeConfig::to_json() const {
  json::object out;
  for (const auto& member : kMembers) out[member.name] = member.write(*this);
  return out;
}

json::object BridgeConfig::shown_json() const {
  json::object out;
  for (const auto& member : kMembers) {
    if (member.secret()) continue;
    const auto value = member.write(*this);
    out[member.name] = member.shown.kind == ConfigShown::address ? shown_address(value) : value;
  }
  for (const auto& member : kMembers) {
    if (member.secret()) out[camel_case(member.name) + "Configured"] = member.is_set(*this);
  }
  return out;
}

void BridgeConfig::save(const fs::path& path) const {
  if (path.has_parent_path()) create_folders(path.parent_path());
  write_json_file(path, to_json());
}

}  // namespace bridge
