#include "agent/service/check.h"

#include "agent/activity/activity.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/product.h"
#include "agent/common/text.h"
#include "agent/common/words.h"
#include "agent/config/bridge_config.h"
#include "agent/config/browser_gate.h"
#include "agent/config/workspace.h"
#include "agent/desktop/desktop_presence.h"
#include "agent/platform/desktop/browser_policy.h"
#include "agent/platform/files/cloud_folders.h"
#include "agent/platform/files/files.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/system/system.h"
#include "agent/service/running_bridge.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

enum class Verdict { ok, warn, fail };

class Report {
 public:
  // Prints to `out` (when there is one) and keeps the failures' lines.
  explicit Report(std::ostream* out) : out_(out) {}
  void line(Verdict verdict, std::string_view check, std::string_view text) {
    static constexpr const char* kWords[] = {"ok  ", "warn", "fail"};
    // Addresses are shown without their user information, query or fragment.
    const auto line = std::string(check) + ": " + text_for_people(text);
    if (out_ != nullptr) *out_ << kWords[static_cast<int>(verdict)] << "  " << line << "\n";
    if (verdict == Verdict::fail) failures_.push_back(line);
  }
  bool failed() const { return !failures_.empty(); }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::ostream* out_;
  std::vector<std::string> failures_;
};

// A path as a person reads it: without "." steps or doubled separators.
std::string shown(const fs::path& path) { return path_to_utf8(path.lexically_normal()); }

// The folder as the bridge would compute it, without creating anything.
// A folder above it that cannot be read leaves the path as written: the checks then say why.
fs::path resolved(const std::string& text) {
  const auto absolute = fs::absolute(path_from_utf8(expand_user(text)));
  std::error_code ec;
  auto canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

void check_folder(Report& report, std::string_view check, std::string_view setting,
                  const fs::path& folder) {
  const auto id = file_identity(folder);
  if (!id) {
    // The start makes it below the nearest folder that exists: that one must take it.
    auto above = folder.parent_path();
    while (!above.empty() && above != above.parent_path() && !file_identity(above)) {
      above = above.parent_path();
    }
    const auto above_id = file_identity(above);
    const auto why = !above_id || !above_id->directory ? shown(above) + " is not a folder"
                                                       : why_not_writable(above);
    if (!why.empty()) {
      report.line(Verdict::fail, check,
                  shown(folder) + " cannot be created: " + why + "; choose another " +
                      std::string(setting) + " or give the user who runs the bridge write access");
      return;
    }
    report.line(Verdict::warn, check,
                shown(folder) +
                    " does not exist yet; the bridge "
                    "creates it at start");
    return;
  }
  if (!id->directory) {
    report.line(
        Verdict::fail, check,
        shown(folder) + " is not a folder; move that file away or change " + std::string(setting));
    return;
  }
  if (const auto why = why_not_writable(folder); !why.empty()) {
    report.line(Verdict::fail, check,
                why + "; give the user who runs the bridge write access, or choose another " +
                    std::string(setting));
    return;
  }
  std::error_code ec;
  const auto space = fs::space(folder, ec);
  const auto free_gib = static_cast<double>(space.available) / (1 << 30);
  if (!ec && free_gib < 5.0) {
    report.line(Verdict::warn, check,
                shown(folder) + " has only " + format_fixed(free_gib, 1) +
                    " GiB free; downloads of source media need room");
    return;
  }
  report.line(Verdict::ok, check,
              shown(folder) + " is writable, " + format_fixed(free_gib, 1) + " GiB free");
}

// The start writes the configuration back, making its folder if need be: whatever keeps it
// from doing so would stop the start.
void check_config_writable(Report& report, const fs::path& config_path) {
  const auto file = fs::absolute(config_path);
  auto folder = file.parent_path();
  while (!folder.empty() && folder != folder.parent_path() && !file_identity(folder)) {
    folder = folder.parent_path();
  }
  const auto id = file_identity(folder);
  auto why = !id || !id->directory ? shown(folder) + " is not a folder" : why_not_writable(folder);
  if (why.empty() && file_identity(file) && !file_replaceable(file)) {
    why = shown(file) + " is read-only";
  }
  if (why.empty()) return;
  report.line(Verdict::fail, "configuration",
              "the bridge writes the configuration file back when it starts and could not: " + why +
                  "; give the user who runs the bridge write access, or name a "
                  "configuration file elsewhere with --config");
}

bool port_is_free(const std::string& host, int port) {
  namespace net = boost::asio;
  net::io_context context;
  boost::system::error_code ec;
  const auto address = net::ip::make_address_v4(host, ec);
  if (ec) return false;
  net::ip::tcp::acceptor acceptor(context);
  acceptor.open(net::ip::tcp::v4(), ec);
  // Bound as the server binds it: a port that only closed connections still wait on is free
  // for the start, and one that another program listens on is not.
  if (!ec && !allow_address_reuse(static_cast<std::uintptr_t>(acceptor.native_handle()))) {
    return false;
  }
  if (!ec) acceptor.bind({address, static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// Tells who holds the port, when something does, in the words a start that fails on it uses.
void check_port(Report& report, const BridgeConfig& config) {
  const auto held = held_port(config);
  if (!held) {
    report.line(Verdict::ok, "port",
                config.listen_host + ":" + std::to_string(config.listen_port) + " is free");
    return;
  }
  // A bridge that serves already is no fault of the set-up: starting it again opens its page.
  report.line(held->by_bridge ? Verdict::warn : Verdict::fail, "port", held->text);
}

void check_platform(Report& report, const BridgeConfig& config) {
  if (config.platform_base_url.empty()) {
    report.line(Verdict::warn, "platform",
                "platform_base_url is not set: relative source URLs cannot be downloaded and "
                "exports without a return URL are not returned");
    return;
  }
  const auto url = config.platform_base_url;
  // Reaching the platform is enough: the first answer ends the request before any body is
  // written anywhere.
  struct Answered {};
  try {
    http_download(
        url, "", [](std::optional<std::int64_t>) -> std::unique_ptr<NewFile> { throw Answered{}; },
        TransferLimits{5, 1, nullptr, nullptr});
    report.line(Verdict::ok, "platform", url + " answers");
  } catch (const Answered&) {
    report.line(Verdict::ok, "platform", url + " answers");
  } catch (const TransferError& e) {
    const std::string text = e.what();
    if (e.status() != 0) {
      // An answer of any status shows the platform is there; the request's error text would
      // say "failed" in a line that passed.
      report.line(Verdict::ok, "platform",
                  url + " answers (HTTP " + std::to_string(e.status()) + ")");
    } else if (text.find("certificate") != std::string::npos ||
               text.find("SSL") != std::string::npos || text.find("TLS") != std::string::npos) {
      report.line(Verdict::fail, "platform",
                  "the TLS certificate of " + url + " is not trusted by this system (" + text +
                      "); install the issuing certificate authority in the system's trust store");
    } else {
      report.line(Verdict::fail, "platform",
                  url + " cannot be reached (" + text + "); check the address and the network");
    }
  } catch (const BadValue& e) {
    report.line(Verdict::fail, "platform",
                std::string(e.what()) + "; platform_base_url must begin with http:// or https://");
  }
}

// A secret is said to be set or not, never shown; its check is named as the member, in words.
void check_secrets(Report& report, const BridgeConfig& config) {
  for (const auto& member : config_members()) {
    if (!member.secret()) continue;
    std::string check(member.name);
    std::replace(check.begin(), check.end(), '_', ' ');
    if (member.is_set(config)) {
      report.line(Verdict::ok, check, "set (not shown)");
    } else {
      report.line(
          Verdict::warn, check,
          std::string(member.name) + " is not set: " + std::string(member.shown.when_unset));
    }
  }
}

void check_origins(Report& report, const BridgeConfig& config) {
  bool sane = true;
  for (const auto& entry : config.allowed_origins) {
    const auto origin = std::string(without_trailing_slashes(trim_ascii_space(entry)));
    if (origin == "null") {
      report.line(Verdict::warn, "allowed origins",
                  "\"null\" lets any web site drive the bridge from a sandboxed frame; remove it "
                  "unless you open the platform from local files");
      sane = false;
    } else if (origin.rfind("http://", 0) == 0 && origin.rfind("http://127.0.0.1", 0) != 0 &&
               origin.rfind("http://localhost", 0) != 0 && origin.rfind("http://[::1]", 0) != 0) {
      report.line(Verdict::warn, "allowed origins",
                  origin +
                      " is plain http on another machine: anyone on the network path can "
                      "pose as it; use https");
      sane = false;
    }
  }
  if (sane) report.line(Verdict::ok, "allowed origins", "no risky entry");
}

// What the browsers' enterprise policies decide for the pages that call the bridge: the
// platform's and every allowed origin. A page a policy blocks cannot reach the bridge in that
// browser whatever the person answers.
void check_browser_gate(Report& report, const BridgeConfig& config) {
  std::vector<std::string> origins;
  if (const auto platform = http_origin(config.platform_base_url); !platform.empty()) {
    origins.push_back(platform);
  }
  for (const auto& entry : config.allowed_origins) {
    const auto origin = http_origin(trim_ascii_space(entry));
    if (!origin.empty() && std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      origins.push_back(origin);
    }
  }
  if (origins.empty()) return;
  const auto policies = read_browser_policies();
  for (const auto& origin : origins) {
    bool told = false;
    for (const auto& verdict : judge_browser_gate(policies, origin)) {
      if (verdict.kind == GateVerdict::Kind::asks) continue;
      report.line(verdict.kind == GateVerdict::Kind::allowed ? Verdict::ok : Verdict::warn,
                  "browser policy", gate_text(verdict, origin, Language::english));
      told = true;
    }
    if (!told) {
      report.line(Verdict::ok, "browser policy",
                  fill_words(words(Language::english, Word::gate_none), {origin}));
    }
  }
}

}  // namespace

std::string workspace_in_cloud_text(const std::string& root, const std::string& client) {
  return root + " lies in " + client + "'s folder: " + client +
         " uploads every source and export a second time, may leave files on the disk only as "
         "online placeholders and may rename them in conflicts; choose a workspace_dir "
         "outside it";
}

double share_poll_seconds(const BridgeConfig& config) {
  // The watcher's passes stay this far apart whatever the configuration asks.
  return std::max(0.5, config.export_poll_seconds);
}

std::string workspace_on_network_text(const std::string& folder, const std::string& kind,
                                      double poll_seconds) {
  return folder + " lies on a network share (" + kind +
         "): change notification there misses what other computers write, so the bridge also "
         "looks at the folders' times every " +
         format_fixed(poll_seconds, 1) +
         " s and an export may take that much longer to go back; a workspace_dir on a local "
         "disk is faster";
}

std::optional<HeldPort> held_port(const BridgeConfig& config) {
  if (port_is_free(config.listen_host, config.listen_port)) return std::nullopt;
  const auto in_use = "cannot listen on " + config.listen_host + ":" +
                      std::to_string(config.listen_port) + ": the port is already in use";
  if (const auto version = bridge_version_at(config.listen_host, config.listen_port)) {
    return HeldPort{in_use + ", by another " + std::string(BRIDGE_NAME) + ": its status page is " +
                        status_page_url(config) + " (version " + *version +
                        "); use that one, or stop it before starting another",
                    true};
  }
  return HeldPort{in_use + " by another program; stop that program or choose another listen_port",
                  false};
}

namespace {

// What decides whether the bridge can start: the configuration, its rewrite, the folders and
// the port. Nothing when the configuration cannot be read.
std::optional<BridgeConfig> check_start(Report& report, const fs::path& config_path) {
  std::optional<BridgeConfig> loaded;
  std::vector<std::string> unknown;
  try {
    loaded = BridgeConfig::load(config_path, &unknown);
    report.line(Verdict::ok, "configuration",
                file_identity(config_path)
                    ? shown(config_path) + " is valid"
                    : shown(config_path) + " does not exist; the defaults apply");
  } catch (const std::exception& e) {
    report.line(Verdict::fail, "configuration",
                std::string(e.what()) + "; mend the file or remove it to start from defaults");
    return std::nullopt;
  }
  for (const auto& member : unknown) {
    report.line(Verdict::warn, "configuration",
                unknown_member_text(member) +
                    " (the bridge drops it when it starts, keeping the "
                    "file as it was in " +
                    shown(config_path.filename()) + ".bak)");
  }
  check_config_writable(report, config_path);
  const auto& config = *loaded;
  const auto root = resolved(config.workspace_dir);
  check_folder(report, "workspace", "workspace_dir", root);
  if (const auto client = cloud_sync_client_of(root)) {
    report.line(Verdict::warn, "workspace", workspace_in_cloud_text(shown(root), *client));
  }
  const auto exports =
      config.jianying_export_dir.empty() ? root / "exports" : resolved(config.jianying_export_dir);
  if (const auto share = network_folder(root, exports)) {
    report.line(
        Verdict::warn, "workspace",
        workspace_on_network_text(shown(share->folder), share->kind, share_poll_seconds(config)));
  }
  check_folder(report, "export folder", "jianying_export_dir", exports);
  check_port(report, config);
  return loaded;
}

}  // namespace

std::vector<std::string> start_problems(const fs::path& config_path) {
  Report report(nullptr);
  check_start(report, config_path);
  return report.failures();
}

int run_checks(const fs::path& config_path, std::ostream& out) {
  Report report(&out);
  const auto loaded = check_start(report, config_path);
  if (!loaded) return 1;
  const auto& config = *loaded;
  if (config.jianying_executable.empty()) {
    report.line(Verdict::warn, "editor",
                "jianying_executable is not set: the editor is not started for new handoffs");
  } else {
    const auto editor = resolved(config.jianying_executable);
    const auto id = file_identity(editor);
    if (id && id->regular) {
      report.line(Verdict::ok, "editor", shown(editor) + " found");
    } else {
      report.line(Verdict::fail, "editor",
                  shown(editor) + " is not a file; correct jianying_executable");
    }
  }
  check_platform(report, config);
  check_secrets(report, config);
  check_origins(report, config);
  check_browser_gate(report, config);
  return report.failed() ? 1 : 0;
}

}  // namespace bridge
