/*
 * Builds the zip a person sends to support, and saves it. The configuration is read first, because
 * that read also yields the secret values to cut; the JSON members, the check's text and the logs
 * then pass through `support_json` or `support_text` before they enter the archive. A running
 * bridge hands in its activity, which adds the feed and the export counts; a null activity marks a
 * file made by the command line. `save_support_file` asks a running bridge for its file and builds
 * one itself when none answers, while `SupportFileSaver` builds one on a thread of its own, one at
 * a time.
 */
#include "agent/service/support_file.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "agent/activity/people_text.h"
#include "agent/common/civil_time.h"
#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/product.h"
#include "agent/common/text.h"
#include "agent/config/bridge_config.h"
#include "agent/handoff/manifest.h"
#include "agent/platform/desktop/browser_policy.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/about.h"
#include "agent/platform/system/process.h"
#include "agent/platform/system/system.h"
#include "agent/service/check.h"
#include "agent/service/running_bridge.h"
#include "agent/service/zip_archive.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kSet = "(set)";
constexpr std::string_view kEmpty = "(empty)";
constexpr std::string_view kRemoved = "(removed)";
// A secret shorter than this is not searched for in the other members' text: cutting a word
// that short out of every log line would make the log unreadable, and a token is far longer.
constexpr std::size_t kShortestSecretSought = 8;
// The log rotates at 5 MiB; a file far larger is none of the bridge's and is left out.
constexpr std::int64_t kLargestLogFile = 16 << 20;
// The handoffs folder is walked as the catalog walks it.
constexpr int kHandoffDepth = 5;

// Null, "", false, [] and {} count as empty. A number never does, so a member set to 0 is shown as
// (set).
bool is_empty_json(const json::value& value) {
  return value.is_null() || (value.is_string() && value.get_string().empty()) ||
         (value.is_bool() && !value.get_bool()) ||
         (value.is_array() && value.get_array().empty()) ||
         (value.is_object() && value.get_object().empty());
}

json::string_view set_or_empty(const json::value& value) {
  return is_empty_json(value) ? json::string_view(kEmpty.data(), kEmpty.size())
                              : json::string_view(kSet.data(), kSet.size());
}

// Every text in `value` as `loggable_url` gives it; anything else as it is.
json::value as_addresses(const json::value& value) {
  // An array is walked item by item, so a list of addresses keeps its length and order with each
  // one shortened.
  if (value.is_string()) return json::value(loggable_url(value.get_string()));
  if (value.is_array()) {
    json::array out;
    for (const auto& item : value.get_array()) out.push_back(as_addresses(item));
    return out;
  }
  // An object is not walked: an address inside it would stand under a name this function knows
  // nothing about, so the whole becomes (set) or (empty).
  if (value.is_object()) return json::value(set_or_empty(value));
  return value;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // An empty `what` is found at every position, so the loop below would insert `with` without end.
  if (what.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that itself contains `what` is
  // not replaced again.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// `format` must take six numbers in the order year, month, day, hour, minute, second, and its
// result must fit 31 characters, or snprintf cuts it short. A time before 1970 is shown as the
// start of 1970.
std::string utc_text(double wall_seconds, const char* format) {
  const auto at = utc_civil(std::max(wall_seconds, 0.0));
  char out[32];
  std::snprintf(out, sizeof out, format, at.year, at.month, at.day, at.hour, at.minute, at.second);
  return out;
}

// The values are cleaned before they become text: once written as JSON, a secret such as ab"cdefgh
// would read ab\"cdefgh and no longer be found.
std::string json_member(const json::value& value, const std::vector<std::string>& secrets) {
  return to_json_file_text(support_json(value, secrets), "\n");
}

json::object about(const fs::path& config_path, const Workspace& workspace, bool running,
                   double now) {
  json::object out;
  out["name"] = BRIDGE_NAME;
  out["version"] = BRIDGE_VERSION;
  out["system"] = system_description();
  out["locale"] = user_locale();
  // 0 where the standard library cannot tell the count.
  out["cores"] = std::thread::hardware_concurrency();
  out["made"] = utc_text(now, "%04d-%02u-%02uT%02d:%02d:%02dZ");
  // Whether a running bridge made it (with its activity) or the command line did (without).
  out["madeBy"] = running ? "bridge" : "command line";
  // The path may have been given relative to the current folder, which the reader of the file
  // cannot know.
  out["configFile"] = path_to_utf8(fs::absolute(config_path).lexically_normal());
  out["workspace"] = path_to_utf8(workspace.root);
  return out;
}

// The manifests' statuses: "sent", "returned", what else a manifest says, and "unreadable".
json::object handoff_counts(const fs::path& handoffs_dir, const HandoffCatalog& catalog) {
  std::map<std::string, std::int64_t> counts;
  // A lambda cannot name itself, so it is handed itself as `self`; the return type is written out
  // because the body calls it before one could be deduced.
  const auto walk = [&](const auto& self, const fs::path& folder, int depth) -> void {
    for (const auto& entry : list_folder(folder)) {
      std::error_code ec;
      // A linked folder is not entered, so a link back to a parent cannot make the walk go round.
      // With the handoffs folder at depth 0, folders down to depth 5 are listed and what lies
      // deeper is not.
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
        if (depth < kHandoffDepth) self(self, entry.path(), depth + 1);
      } else if (catalog.covers(entry.path())) {
        try {
          ++counts[read_manifest(entry.path()).status];
        } catch (const BridgeError&) {
          // Counted instead of raised, so one broken manifest does not cost the person the whole
          // support file.
          ++counts["unreadable"];
        }
      }
    }
  };
  walk(walk, handoffs_dir, 0);
  json::object out;
  for (const auto& [status, count] : counts) out[status] = count;
  return out;
}

// The exports the feed shows, by state.
json::object export_counts(const json::object& feed) {
  std::map<std::string, std::int64_t> counts;
  // The feed is read as loose JSON: an item without a text `state` is passed over, and a feed
  // without `exports` gives an empty object. Two exports in state "a" and one in "b" give {"a": 2,
  // "b": 1}.
  if (const auto* exports = feed.if_contains("exports"); exports && exports->is_array()) {
    for (const auto& item : exports->get_array()) {
      const auto* state = item.is_object() ? item.get_object().if_contains("state") : nullptr;
      if (state != nullptr && state->is_string()) ++counts[std::string(state->get_string())];
    }
  }
  json::object out;
  for (const auto& [state, count] : counts) out[state] = count;
  return out;
}

json::array policies_json() {
  json::array out;
  for (const auto& policy : read_browser_policies()) {
    json::object item;
    item["browser"] = policy.browser;
    item["name"] = policy.name;
    json::array patterns;
    for (const auto& pattern : policy.patterns) patterns.emplace_back(pattern);
    item["patterns"] = std::move(patterns);
    // Written only where the policy has a value for it, so an absent `enabled` differs from false.
    if (policy.enabled) item["enabled"] = *policy.enabled;
    item["where"] = policy.where;
    out.push_back(std::move(item));
  }
  return out;
}

// The list is kept by hand: a member added to or renamed in `zip` has to be changed here too, as
// does the number of events if the feed's length changes.
std::string readme() {
  return "A support file of the " + std::string(BRIDGE_NAME) + ", version " +
         std::string(BRIDGE_VERSION) +
         ", made to be sent to support.\n"
         "\n"
         "about.json             version, system, locale, core count, when and by what it was "
         "made\n"
         "config.json            the configuration: secrets only as (set) or (empty), addresses\n"
         "                       without user information or query, members that are no\n"
         "                       setting by name only\n"
         "check.txt              what --check says\n"
         "state.json             handoffs by their manifests' status, exports by state\n"
         "activity.json          the activity feed with its last 200 events (from a running "
         "bridge)\n"
         "browser-policies.json  the browsers' policies on reaching this computer, where any "
         "exist\n"
         "logs/                  the log files\n"
         "\n"
         "Left out: media, the access token and every other secret, and the user information "
         "and\n"
         "query of every URL (signed URLs carry their signature there).\n";
}

}  // namespace

// A name that is no setting is treated like a secret, since it may be a secret's name misspelt:
// {"tokn": "abc"} becomes {"tokn": "(set)"}. Addresses are shortened, and other settings are shown
// as they stand.
json::object support_config(const json::object& file) {
  json::object out;
  for (const auto& [name, value] : file) {
    const auto* member = find_config_member(name);
    if (member == nullptr || member->secret()) {
      out[name] = set_or_empty(value);
    } else if (member->shown.kind == ConfigShown::address) {
      out[name] = as_addresses(value);
    } else {
      out[name] = value;
    }
  }
  return out;
}

std::vector<std::string> secret_values(const json::object& file) {
  std::vector<std::string> out;
  for (const auto& [name, value] : file) {
    const auto* member = find_config_member(name);
    if (member == nullptr || !member->secret() || !value.is_string()) continue;
    std::string secret(value.get_string());
    // Counted in bytes: seven are not sought, eight are. A shorter secret still shows as (set) in
    // config.json, because `support_config` does not look at the length.
    if (secret.size() >= kShortestSecretSought) out.push_back(std::move(secret));
  }
  return out;
}

// Cleans line by line and keeps the line ends as they were: "a\r\nb" is taken as "a" and "b", with
// "\r\n" put back between them and nothing added after the last. The "\r" is set aside first so
// that `text_for_people` sees the line's words alone.
std::string support_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    out += text_for_people(line);
    if (crlf) out += '\r';
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  // After the lines' rule, so that a secret split by an escape is no longer whole either way,
  // and a secret is never left half cut by the URL rule.
  for (const auto& secret : secrets) {
    out = replace_all(std::move(out), secret, kRemoved);
    // The pass above may have rewritten a secret within its line, so it is sought in that form as
    // well; should that form be empty, `replace_all` does nothing.
    out = replace_all(std::move(out), text_for_people(secret), kRemoved);
  }
  return out;
}

json::value support_json(const json::value& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) return json::value(support_text(value.get_string(), secrets));
  if (value.is_array()) {
    json::array out;
    for (const auto& item : value.get_array()) out.push_back(support_json(item, secrets));
    return out;
  }
  if (value.is_object()) {
    json::object out;
    for (const auto& [name, item] : value.get_object()) {
      // Names are cleaned too, as they can carry text from elsewhere. Two names that are equal
      // once cleaned share one member, which holds the later value.
      out[support_text(name, secrets)] = support_json(item, secrets);
    }
    return out;
  }
  return value;
}

std::string support_file_name(double wall_seconds) {
  // UTC to the second, as in tevak-bridge-support-20240506-070809.zip; there are no colons, which
  // Windows does not allow in file names.
  return "tevak-bridge-support-" + utc_text(wall_seconds, "%04d%02u%02u-%02d%02d%02d") + ".zip";
}

namespace {

// The configuration as the support file shows it, and the secrets' values to cut from every
// other member.
json::value shown_config(const fs::path& config_path, std::vector<std::string>& secrets) {
  try {
    const auto file = read_config_object(config_path);
    // Taken from the same read as the settings shown, so an edit of the file in between cannot
    // make the two disagree.
    secrets = secret_values(file);
    return support_config(file);
  } catch (const std::exception& e) {
    // Not the file's text: it cannot be read as members, so nothing in it can be told safe.
    json::object problem;
    problem["unreadable"] = e.what();
    return problem;
  }
}

std::string check_text(const fs::path& config_path, bool from_running_bridge) {
  std::ostringstream check;
  if (from_running_bridge) {
    check << "(made by the bridge that serves the configured port: the port check finds that "
             "bridge itself)\n\n";
  }
  try {
    // The exit status is dropped, since the text tells the outcome. If a check throws, what was
    // written before it stays and the reason follows.
    run_checks(config_path, check);
  } catch (const std::exception& e) {
    check << "the check failed: " << e.what() << "\n";
  }
  return check.str();
}

void add_logs(ZipArchive& zip, const fs::path& logs_dir, double now,
              const std::vector<std::string>& secrets) {
  auto logs = list_folder(logs_dir);
  // Sorted so that the members' order does not depend on how the folder happens to be listed.
  std::sort(logs.begin(), logs.end(),
            [](const auto& a, const auto& b) { return path_less(a.path(), b.path()); });
  for (const auto& entry : logs) {
    std::error_code ec;
    // Subfolders are passed over, and so is an entry whose kind cannot be told, as the call then
    // returns false.
    if (!entry.is_regular_file(ec)) continue;
    const auto name = "logs/" + path_to_utf8(entry.path().filename());
    try {
      zip.add(name, support_text(read_file(entry.path(), kLargestLogFile), secrets), now);
    } catch (const IoError& e) {
      // The log keeps its place in the archive with the reason as its content, so support sees
      // that it exists. The reason is cleaned like a log, as it may quote a path.
      zip.add(name, support_text(std::string("(left out: ") + e.what() + ")\n", secrets), now);
    }
  }
}

}  // namespace

std::string SupportFile::zip() const {
  // Read once, so the time in about.json and the times of the members agree.
  const double now = clock_.wall_seconds();
  std::vector<std::string> secrets;
  // Has to come before the other members: it fills `secrets`, which they are cleaned with.
  const auto config = shown_config(config_path_, secrets);

  ZipArchive zip;
  const auto add = [&zip, now](std::string_view name, std::string_view content) {
    zip.add(name, content, now);
  };
  add("README.txt", readme());
  add("about.json",
      json_member(about(config_path_, workspace_, activity_ != nullptr, now), secrets));
  add("config.json", json_member(config, secrets));
  add("check.txt", support_text(check_text(config_path_, activity_ != nullptr), secrets));

  // One copy serves both state.json and activity.json, so the counts match the exports listed in
  // the feed.
  const auto feed = activity_ != nullptr ? activity_->feed() : json::object();
  json::object state;
  state["handoffs"] = handoff_counts(workspace_.handoffs_dir, catalog_);
  // Null says that nobody could tell, as no bridge was running; an empty object says that a
  // running bridge shows no exports.
  state["exports"] = activity_ != nullptr ? json::value(export_counts(feed)) : json::value();
  add("state.json", json_member(state, secrets));
  if (activity_ != nullptr) add("activity.json", json_member(feed, secrets));

  if (auto policies = policies_json(); !policies.empty()) {
    add("browser-policies.json", json_member(policies, secrets));
  }
  add_logs(zip, workspace_.logs_dir, now, secrets);
  return zip.finish();
}

fs::path SupportFile::save_in(const fs::path& folder) const {
  // The name is fixed before the zip is built, so it can be slightly earlier than the `made` time
  // inside.
  const auto path = folder / support_file_name(clock_.wall_seconds());
  write_file_atomically(path, zip());
  return path;
}

// Waits for a file still being made: destroying a joinable std::thread ends the program, and the
// worker uses `support_` and `activity_`, which must outlive this object. The worker does not take
// `mutex_`, so waiting with it held cannot deadlock.
SupportFileSaver::~SupportFileSaver() {
  MutexLock lock(mutex_);
  if (worker_.joinable()) worker_.join();
}

void SupportFileSaver::save() {
  // The exchange lets one caller through; a click while a file is being made is dropped, not
  // queued.
  if (busy_.exchange(true)) return;
  MutexLock lock(mutex_);
  // The one made before has ended (it cleared `busy_` as its last step).
  if (worker_.joinable()) worker_.join();
  // Assigning over a thread that is still joinable would end the program, hence the join first.
  // The caller returns at once while the zip is built here.
  worker_ = std::thread([this] {
    set_current_thread_name("support-file");
    try {
      const auto path = support_.save_in(downloads_folder());
      // Logged after the file is written, so this event is absent from the file it tells of.
      activity_.event(EventLevel::info, "support_file", {{"file", path_to_utf8(path)}});
      open_folder(path.parent_path());
    } catch (const std::exception& e) {
      // A click has nobody to answer but the log and the feed.
      activity_.event(EventLevel::error, "support_file_failed", {{"error", e.what()}});
    }
    // Outside the try, so a failed attempt also clears it and the next click can try again.
    busy_ = false;
  });
}

// Errors in building or writing the file are left to `run_main`, which prints them and exits with
// 1.
fs::path save_support_file(const fs::path& config_path, const fs::path& target,
                           const Clock& clock) {
  BridgeConfig config;
  try {
    config = BridgeConfig::load(config_path);
  } catch (const std::exception&) {
    // The default address and workspace are used then, so a broken configuration still gets a
    // support file; `shown_config` puts the reason into config.json.
    config = BridgeConfig::default_config();
  }
  // A running bridge is asked first because it alone can add its activity. This may wait up to a
  // minute.
  auto bytes = support_file_at(config.listen_host, config.listen_port);
  if (!bytes) {
    const auto workspace = Workspace::locate(config);
    // Only for telling which files are manifests: what it would report goes nowhere.
    Activity quiet{fs::path()};
    ManifestProblems problems(quiet);
    const HandoffCatalog catalog(workspace.handoffs_dir, problems,
                                 names_fold_case(workspace.handoffs_dir));
    bytes = SupportFile(config_path, workspace, catalog, nullptr, clock).zip();
  }
  // A relative target is taken from the current folder, and the full path is returned because
  // `--diagnose` prints it.
  const auto path =
      fs::absolute(target.empty() ? fs::path(support_file_name(clock.wall_seconds())) : target)
          .lexically_normal();
  write_file_atomically(path, *bytes);
  return path;
}

}  // namespace bridge
