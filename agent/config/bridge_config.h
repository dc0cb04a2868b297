#pragma once
// The bridge's whole configuration, read once at start-up from a JSON file, completed with
// defaults, written straight back, and then never changed while the bridge runs.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace bridge {

struct BridgeConfig {
  // Root folder of the workspace; a leading "~" is expanded where it is used.
  std::string workspace_dir;
  // Base URL of the platform: prefix of relative source URLs, base of the return endpoint,
  // and one more allowed browser origin. Empty: none.
  std::string platform_base_url;
  // Bearer token for requests to the platform; never shown by the HTTP interface.
  std::string access_token;
  std::string listen_host = "127.0.0.1";
  int listen_port = 18787;
  // Pause between two export scans, in seconds; the watcher never pauses less than 0.5 s.
  double export_poll_seconds = 2.0;
  // Largest export that is uploaded, in bytes (a file of exactly this size still is).
  std::int64_t max_upload_bytes = 4294967296LL;
  // How long, in seconds, an export must stay unchanged before it is returned.
  double export_stable_seconds = 2.0;
  // The editor's export folder; empty means the workspace's own "exports" folder.
  std::string jianying_export_dir;
  // Path of the editor's executable; empty: not configured.
  std::string jianying_executable;
  // Extra browser origins allowed to call the bridge.
  std::vector<std::string> allowed_origins;
  // Whether the notification-area icon raises notifications (Windows): returns, failed
  // returns and downloads, an unreachable platform.
  bool desktop_notifications = true;

  // Every default, with the editor detected once.
  static BridgeConfig default_config();

  // The record in the file at `path`, or the defaults when there is no file. A member that
  // is present wins even when empty; the names of unknown members go to `unknown` (they are
  // not kept). A UTF-8 byte-order mark (what older Notepad and PowerShell write) is passed
  // over. Fails with JsonError when the file is not a JSON object in UTF-8 (naming the line
  // and column of a syntax error), BadValue naming the member whose value does not fit its
  // field, IoError when it cannot be read.
  static BridgeConfig load(const std::filesystem::path& path,
                           std::vector<std::string>* unknown = nullptr);

  // Writes every member in the order of `config_members`, creating parent folders, owner-only
  // access.
  void save(const std::filesystem::path& path) const;

  // Every member in the order of `config_members`; with Secrets::left_out, those meant for
  // nobody's eyes are not there (what the HTTP interface shows).
  enum class Secrets { included, left_out };
  boost::json::object to_json(Secrets secrets = Secrets::included) const;
};

// One member of the configuration file: its name, whether its value is a secret, how its JSON
// value is read into a configuration (failing with BadValue naming `name` when it does not
// fit) and written from one. A new member is one row of the table behind `config_members`:
// loading, "did you mean", writing back and the HTTP interface's view follow from it.
struct ConfigMember {
  std::string_view name;
  bool secret = false;
  void (*read)(BridgeConfig& config, const boost::json::value& value, std::string_view name);
  boost::json::value (*write)(const BridgeConfig& config);
};

// Every member, in the order the file is written.
std::span<const ConfigMember> config_members();

// The JSON object in the configuration file at `path`, a UTF-8 byte-order mark passed over.
// Fails as BridgeConfig::load does when the file is not a JSON object in UTF-8 or cannot be
// read.
boost::json::object read_config_object(const std::filesystem::path& path);

// The setting an unknown member `name` is nearly spelled as (a letter or two away, letter
// case ignored), or empty text.
std::string_view suggested_setting(std::string_view name);

// What to tell a person about an unknown member `name`: "name is not a setting" and, when a
// setting is spelled nearly so, "; did you mean <setting>?".
std::string unknown_member_text(std::string_view name);

// The folder holding the configuration file and, by default, the workspace. Creates nothing.
std::filesystem::path default_root();

// The first installed editor executable among the usual install places, or empty text.
std::string detect_editor_executable();

}  // namespace bridge
