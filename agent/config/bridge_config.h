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

// Every member of the configuration file, one row each and in the order the file is written:
//   X(type, name, read, shown, default)
// `read` is how the file's value becomes the field: `by_type` (text, integer, real number,
// true/false, or a list of texts, where a value that is no list holds nothing), `port` (an
// integer from 0 to 65535) or `rate` (a whole number of bytes a second, 0 or more).
// `shown` is what the HTTP interface and --check show of it:
// `plain`, `address` (without the user information an address may carry, as secret as the
// token) or `secret("what is missing while it is not set")`, never shown, only whether it is
// set. The default is what a record holds before anything is read (the start also detects the
// workspace and the editor, see `default_config`). The record's fields and `config_members`
// are both made from this list (the `read` and `shown` words are those of bridge_config.cpp's
// `read_as` and `shown_as`): a new member is one row here.
#define BRIDGE_CONFIG_MEMBERS(X)                                                                  \
  /* Root folder of the workspace; a leading "~" is expanded where it is used. */                 \
  X(std::string, workspace_dir, by_type, plain, {})                                               \
  /* Base URL of the platform: prefix of relative source URLs, base of the return endpoint,       \
     and one more allowed browser origin. Empty: none. */                                         \
  X(std::string, platform_base_url, by_type, address, {})                                         \
  /* Bearer token for requests to the platform. */                                                \
  X(std::string, access_token, by_type, secret("requests to the platform carry no bearer token"), \
    {})                                                                                           \
  X(std::string, listen_host, by_type, plain, "127.0.0.1")                                        \
  X(int, listen_port, port, plain, 18787)                                                         \
  /* Pause between two export scans, in seconds; the watcher never pauses less than 0.5 s. */     \
  X(double, export_poll_seconds, by_type, plain, 2.0)                                             \
  /* Largest export that is uploaded, in bytes (a file of exactly this size still is). */         \
  X(std::int64_t, max_upload_bytes, by_type, plain, 4294967296LL)                                 \
  /* How long, in seconds, an export must stay unchanged before it is returned. */                \
  X(double, export_stable_seconds, by_type, plain, 2.0)                                           \
  /* The editor's export folder; empty means the workspace's own "exports" folder. */             \
  X(std::string, jianying_export_dir, by_type, plain, {})                                         \
  /* Path of the editor's executable; empty: not configured. */                                   \
  X(std::string, jianying_executable, by_type, plain, {})                                         \
  /* Extra browser origins allowed to call the bridge. */                                         \
  X(std::vector<std::string>, allowed_origins, by_type, address, {})                              \
  /* Whether the notification-area icon raises notifications (Windows): returns, failed           \
     returns and downloads, an unreachable platform. */                                           \
  X(bool, desktop_notifications, by_type, plain, true)                                            \
  /* Most bytes a second that all downloads together receive; 0: no limit. */                     \
  X(std::int64_t, max_download_bytes_per_second, rate, plain, 0)                                  \
  /* Most bytes a second that all uploads together send; 0: no limit. */                          \
  X(std::int64_t, max_upload_bytes_per_second, rate, plain, 0)

struct BridgeConfig {
#define BRIDGE_CONFIG_FIELD(type, name, read, shown, ...) type name = __VA_ARGS__;
  BRIDGE_CONFIG_MEMBERS(BRIDGE_CONFIG_FIELD)
#undef BRIDGE_CONFIG_FIELD

  // Every default, with the workspace in the data root and the editor detected once.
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

  // Every member in the order of `config_members`, as the file holds them.
  boost::json::object to_json() const;

  // What the HTTP interface shows: every member but the secrets in the order of
  // `config_members`, addresses without their user information, and then for each secret
  // whether it is set ("<name in camel case>Configured": access_token gives
  // "accessTokenConfigured").
  boost::json::object shown_json() const;
};

// How the HTTP interface and --check show a member (the `shown` column above).
struct ConfigShown {
  enum Kind { plain, address, secret };
  Kind kind = plain;
  // For a secret: what is missing while it is not set, as --check says it.
  std::string_view when_unset;
};

// One row of BRIDGE_CONFIG_MEMBERS: its name, how it is shown, how its JSON value is read into
// a configuration (failing with BadValue naming `name` when it does not fit) and written from
// one, and whether it holds anything (what is shown of a secret).
struct ConfigMember {
  std::string_view name;
  ConfigShown shown;
  void (*read)(BridgeConfig& config, const boost::json::value& value, std::string_view name);
  boost::json::value (*write)(const BridgeConfig& config);
  bool (*is_set)(const BridgeConfig& config);

  bool secret() const { return shown.kind == ConfigShown::secret; }
};

// Every member, in the order the file is written.
std::span<const ConfigMember> config_members();

// The member called exactly `name`, or nothing.
const ConfigMember* find_config_member(std::string_view name);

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
