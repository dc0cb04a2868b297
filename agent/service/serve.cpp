#include "agent/service/serve.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>

#include "agent/api/bridge_handler.h"
#include "agent/api/http_server.h"
#include "agent/api/pairing_routes.h"
#include "agent/api/request_logger.h"
#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/mutex.h"
#include "agent/common/text.h"
#include "agent/common/words.h"
#include "agent/config/deployment.h"
#include "agent/desktop/desktop_presence.h"
#include "agent/platform/desktop/browser_policy.h"
#include "agent/platform/desktop/desktop.h"
#include "agent/platform/env.h"
#include "agent/platform/files/cloud_folders.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/app.h"
#include "agent/platform/system/resume_bell.h"
#include "agent/platform/system/system.h"
#include "agent/service/bandwidth_settings.h"
#include "agent/service/bridge_service.h"
#include "agent/service/check.h"
#include "agent/service/file_holds.h"
#include "agent/service/kept_settings.h"
#include "agent/service/running_bridge.h"
#include "agent/service/support_file.h"

namespace bridge {
namespace {

constexpr const char* kUsage =
    "usage: tevak-jianying-bridge [-h] [--version] [--config CONFIG] [--check] [--open]\n"
    "                             [--diagnose [FILE]]";

// Long options may be shortened to any unambiguous prefix ("--conf", "--c"), as users of
// the bridge have always been able to; CLI11 knows only whole names.
std::vector<std::string> with_whole_option_names(std::vector<std::string> args) {
  static const std::string kLongNames[] = {"config", "check", "diagnose",
                                           "help",   "open",  "version"};
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it->size() <= 2 || it->compare(0, 2, "--") != 0) continue;
    const auto equals = it->find('=');
    const auto given = it->substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const std::string* whole = nullptr;
    int matches = 0;
    for (const auto& name : kLongNames) {
      if (name.compare(0, given.size(), given) == 0) {
        whole = &name;
        ++matches;
      }
    }
    if (matches != 1) continue;
    *it = "--" + *whole + (equals == std::string::npos ? "" : it->substr(equals));
    // The value of a separate "--config VALUE" is not an option, whatever it looks like.
    if (*whole == "config" && equals == std::string::npos && std::next(it) != args.end()) ++it;
  }
  return args;
}

// Opens the status page; where no browser can be opened, says where it is.
void open_status_page(const BridgeConfig& config) {
  const auto url = status_page_url(config);
  if (!open_in_browser(url)) std::cout << "status page: " << url << "\n" << std::flush;
}

// A start that failed: said on the standard error, logged where there is a desktop (in the
// log of the workspace the configuration names, or of the default one when it cannot be
// read) and shown in a message box where nobody would read the standard error.
int start_failed(const std::filesystem::path& config_path, const std::string& error,
                 const BridgeConfig* config, bool logged) {
  // Told as --check tells it, naming the setting and what to do, where a check knows the
  // fault; the error as raised where none does.
  auto problems = start_problems(config_path);
  if (problems.empty()) problems.push_back(error);
  std::string problem;
  for (const auto& line : problems) {
    std::cerr << "tevak-jianying-bridge: " << line << "\n";
    problem += (problem.empty() ? "" : "\n") + line;
  }
  std::cerr << "tevak-jianying-bridge: configuration file: "
            << path_to_utf8(std::filesystem::absolute(config_path).lexically_normal()) << "\n";
  if (!has_desktop()) return 1;
  // The workspace's log; with a configuration that cannot be read, the default workspace's.
  const auto log_file = path_from_utf8(expand_user(
                            config != nullptr ? config->workspace_dir
                                              : BridgeConfig::default_config().workspace_dir)) /
                        "logs" / "bridge.log";
  if (!logged) {
    try {
      create_folders(log_file.parent_path());
      Activity log(log_file);
      log.event(EventLevel::error, "start_failed",
                {{"config", path_to_utf8(config_path)}, {"error", problem}, {"raised", error}});
    } catch (const std::exception& e) {
      std::cerr << "tevak-jianying-bridge: " << e.what() << "\n";
    }
  }
  if (start_failure_needs_a_window()) {
    const auto language = desktop_language();
    std::string text(words(language, Word::start_failed_text));
    text += "\n\n";
    text += words(language, Word::start_failed_file);
    text += "\n" + path_to_utf8(config_path) + "\n\n" + text_for_people(problem, 1000) + "\n\n";
    text += words(language, Word::start_failed_log);
    text += "\n" + path_to_utf8(log_file);
    show_error_box(std::string(words(language, Word::start_failed_title)), text);
  }
  return 1;
}

// The members of the configuration file that are no settings, which the status page's
// "Use it" moves into the setting each is nearly spelled as: any connection thread may ask.
// A kept value moved into its setting takes effect as every setting does, at a start: once
// the reply has gone, the bridge stops and starts again with the rewritten file.
class KeptMembers final {
 public:
  KeptMembers(std::vector<std::string>& unknown, const BridgeConfig& config,
              const std::filesystem::path& config_path, Activity& activity)
      : unknown_(unknown),
        config_(config),
        config_path_(config_path),
        kept_in_(path_to_utf8(backup_of(config_path))),
        activity_(activity) {}

  // Tells the feed the platform's address and the members kept.
  void show() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    show_kept();
  }
  // Logs each member kept, with the setting it may be meant as.
  void log_each() EXCLUDES(mutex_);
  // The answer to "Use it" for the member `body` names.
  JsonReply use(const boost::json::object& body) EXCLUDES(mutex_);
  // Whether a member was moved into its setting, so that the bridge starts again.
  bool start_again() const { return start_again_.load(); }

 private:
  void show_kept() REQUIRES(mutex_);

  Mutex mutex_;
  std::vector<std::string>& unknown_ GUARDED_BY(mutex_);
  const BridgeConfig& config_;
  const std::filesystem::path& config_path_;
  const std::string kept_in_;
  Activity& activity_;
  std::atomic<bool> start_again_{false};
};

void KeptMembers::show_kept() {
  std::vector<KeptMember> kept;
  for (const auto& member : unknown_) {
    kept.push_back({member, std::string(suggested_setting(member)), kept_in_});
  }
  activity_.setup(loggable_url(without_user_information(config_.platform_base_url)),
                  std::move(kept));
}

void KeptMembers::log_each() {
  std::vector<std::string> members;
  {
    // Copied, so that whoever listens to the log is never called with the lock held.
    MutexLock lock(mutex_);
    members = unknown_;
  }
  for (const auto& member : members) {
    activity_.event(EventLevel::warning, "config_unknown_member",
                    {{"member", unknown_member_text(member)},
                     {"name", member},
                     {"suggestion", std::string(suggested_setting(member))},
                     {"kept_in", kept_in_}});
  }
}

JsonReply KeptMembers::use(const boost::json::object& body) {
  const auto* given = body.if_contains("member");
  if (given == nullptr || !given->is_string() || given->get_string().empty()) {
    throw BadValue("member must be a string");
  }
  const std::string member(given->get_string());
  MutexLock lock(mutex_);
  const auto known = std::find(unknown_.begin(), unknown_.end(), member);
  const auto setting =
      known == unknown_.end() ? std::nullopt : use_kept_member(config_path_, member);
  if (!setting) {
    boost::json::object error;
    error["error"] = "unknown_member";
    return JsonReply{404, std::move(error)};
  }
  unknown_.erase(known);
  show_kept();
  activity_.event(EventLevel::info, "config_member_used",
                  {{"member", member}, {"setting", *setting}});
  start_again_ = true;
  boost::json::object out;
  out["member"] = member;
  out["setting"] = *setting;
  out["restarting"] = true;
  return JsonReply{200, std::move(out)};
}

// The start in the log: version, configuration, address and workspace, and a workspace that
// a cloud client syncs or that lies on a network share.
void log_start(BridgeService& service, const std::filesystem::path& config_path,
               const std::string& listen) {
  auto& activity = service.activity;
  activity.event(EventLevel::info, "start",
                 {{"version", std::string(BRIDGE_VERSION)},
                  {"config", path_to_utf8(config_path)},
                  {"listen", listen},
                  {"workspace", path_to_utf8(service.workspace.root)}});
  if (const auto client = cloud_sync_client_of(service.workspace.root)) {
    activity.event(
        EventLevel::warning, "workspace_in_cloud_folder",
        {{"client", *client},
         {"error", workspace_in_cloud_text(path_to_utf8(service.workspace.root), *client)}});
  }
  const auto& workspace = service.workspace;
  if (const auto share = network_folder(workspace.root, workspace.exports_dir)) {
    activity.event(EventLevel::warning, "workspace_on_network",
                   {{"folder", path_to_utf8(share->folder)},
                    {"kind", share->kind},
                    {"error", workspace_on_network_text(path_to_utf8(share->folder), share->kind,
                                                        share_poll_seconds(service.config))}});
  }
}

// Binds the server at the configured address; each request it answers is logged, and a reply
// that moved a kept member stops it once sent, so the page that asked has its answer first.
// Fails with IoError, saying whether the port's holder is a bridge.
void bind_server(std::optional<HttpServer>& server, BridgeHandler& handler, RequestLogger& requests,
                 const KeptMembers& kept, const BridgeConfig& config, Activity& activity,
                 const Clock& clock) {
  const auto log_request = [&requests, &handler, &kept, &server](const HttpRequest& request,
                                                                 int status, double ms) {
    const auto path = request_path(request.target);
    const auto origin = request.header("Origin");
    const auto trimmed = origin ? trim_ascii_space(*origin) : std::string_view();
    const bool unlisted =
        !trimmed.empty() && !handler.cors_origin(request) && !handler.is_own_origin(trimmed);
    requests.record(request.method, path.substr(0, path.find('?')), status, ms, origin, unlisted);
    if (kept.start_again()) server->stop();
  };
  try {
    server.emplace(
        handler, clock, config.listen_host, config.listen_port, log_request,
        [&activity](std::string_view what) {
          activity.event(EventLevel::error, "connection_failed", {{"error", std::string(what)}});
        });
  } catch (const std::exception& e) {
    // Whether the port's holder is a bridge tells the person what to do: open that one's
    // page, or free the port (or choose another) for this one.
    const auto held = held_port(config);
    const std::string problem = held ? held->text : e.what();
    activity.event(EventLevel::error, "start_failed",
                   {{"listen", config.listen_host + ":" + std::to_string(config.listen_port)},
                    {"error", problem}});
    throw IoError(problem);
  }
}

// What the person should know once the bridge listens: a platform not set in the log; where
// to look on the standard error (whoever started it from a terminal; without one, this goes
// nowhere).
void tell_listening(const BridgeConfig& config, const std::filesystem::path& config_path,
                    std::uint16_t port, BridgeService& service) {
  if (config.platform_base_url.empty()) {
    service.activity.event(EventLevel::warning, "platform_not_set",
                           {{"config", path_to_utf8(config_path)}});
  }
  BridgeConfig listening = config;
  listening.listen_port = port;
  const auto page = status_page_url(listening);
  std::cerr << "listening on " << page.substr(0, page.size() - 1) << " \u2014 status page " << page
            << " \u2014 log " << path_to_utf8(service.workspace.logs_dir / "bridge.log") << "\n"
            << std::flush;
}

// What the command line asks for.
struct CommandLine {
  std::string config_path;
  bool config_given = false;
  bool check = false;
  // --diagnose, and the file it names (empty: the default name in the current folder).
  bool diagnose = false;
  std::string diagnose_file;
  bool open_page = false;
  bool version = false;
  // Run by the installer with the settings IT gave it in the environment; not for people.
  bool deployment = false;
  // The uninstaller's: what the installer wrote into the browsers' policies goes again.
  bool remove_policies = false;
};

void print_help() {
  std::cout << kUsage << "\n\n"
            << BRIDGE_NAME << "\n\n"
            << "options:\n"
            << "  -h, --help         show this help message and exit\n"
            << "  --version          show the version and exit\n"
            << "  --config CONFIG    path of the configuration file\n"
            << "  --check            check the set-up without starting, and exit: 0 when\n"
            << "                     nothing failed, 1 otherwise\n"
            << "  --open             open the status page in the browser, starting the\n"
            << "                     bridge first when none serves its port\n"
            << "  --diagnose [FILE]  write a support file (a zip of the logs, the checks and\n"
            << "                     the set-up, without secrets) to FILE or to\n"
            << "                     tevak-bridge-support-<date>.zip here, print its path\n"
            << "                     and exit\n";
}

// Reads the command line into `line`; the exit status instead after help (0) or for a bad
// command line (2).
std::optional<int> parse_command_line(int argc, char** argv, CommandLine& line) {
  CLI::App app(std::string(BRIDGE_NAME), "tevak-jianying-bridge");
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.add_option("--config", line.config_path, "path of the configuration file");
  app.add_flag("--check", line.check, "check the set-up and exit");
  app.add_flag("--open", line.open_page, "open the status page, starting the bridge if needed");
  app.add_option("--diagnose", line.diagnose_file, "write a support file and exit")->expected(0, 1);
  app.add_flag("--version", line.version, "show the version and exit");
  app.add_flag("--installer-settings", line.deployment)->group("");
  app.add_flag("--remove-browser-policies", line.remove_policies)->group("");
  auto args = with_whole_option_names(program_arguments(argc, argv));
  // CLI11 takes the arguments last to first.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    print_help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << kUsage << "\ntevak-jianying-bridge: error: " << e.what() << "\n";
    return 2;
  }
  line.config_given = app.count("--config") != 0;
  line.diagnose = app.count("--diagnose") != 0;
  return std::nullopt;
}

// The tasks that end without serving: the check, the support file, the installer's settings,
// the removal of the browsers' policies. Their exit status, or nothing when the bridge is to
// serve.
std::optional<int> run_task(const CommandLine& line, const std::filesystem::path& path) {
  if (line.check) return run_checks(path, std::cout);
  if (line.diagnose) {
    std::cout << path_to_utf8(
                     save_support_file(path, path_from_utf8(line.diagnose_file), system_clock()))
              << "\n";
    return 0;
  }
  if (line.deployment) {
    write_deployment_settings(path, DeploymentSettings::from_environment());
    return 0;
  }
  if (line.remove_policies) {
    remove_user_browser_policies();
    return 0;
  }
  return std::nullopt;
}

// Saves the configuration straight back and serves it, again after each restart the status
// page asked for. The exit status.
int serve_until_stopped(const std::filesystem::path& path, BridgeConfig& config,
                        std::vector<std::string>& unknown, bool open_page) {
  bool serving = false;
  try {
    // The rewrite keeps settings only: what the person wrote besides is kept first.
    if (!unknown.empty()) write_file_atomically(backup_of(path), read_file(path, 1 << 20));
    config.save(path);
    serving = true;
    while (serve(config, path, unknown, open_page)) {
      // Started again with the file as it was rewritten: the page is open already.
      open_page = false;
      serving = false;
      config = BridgeConfig::load(path);
      serving = true;
    }
    return 0;
  } catch (const std::exception& e) {
    // A failure inside `serve` is in the workspace's log already, or the workspace could not
    // be made.
    return start_failed(path, e.what(), &config, serving);
  }
}

}  // namespace

bool serve(const BridgeConfig& config, const std::filesystem::path& config_path,
           std::vector<std::string>& unknown_members, bool open_page) {
  keep_allocator_lean();
  const Env env = Env::system();
  // A write of the configuration that a killed bridge left half done (its own was renamed
  // before this point).
  remove_stale_temporaries(config_path.parent_path(), env.clock->wall_seconds(), config_path);
  BridgeService service(config, BridgeService::to_platform, env);
  auto& activity = service.activity;
  log_start(service, config_path, config.listen_host + ":" + std::to_string(config.listen_port));
  KeptMembers kept(unknown_members, config, config_path, activity);
  kept.show();
  service.start_watching();
  auto routes = service.routes();
  routes.push_back(
      use_kept_member_route([&kept](const boost::json::object& body) { return kept.use(body); }));
  const SupportFile support(config_path, service.workspace, service.catalog(), &activity,
                            *env.clock);
  routes.push_back(support_file_route([&support, &activity, &env] {
    Download file{support_file_name(env.clock->wall_seconds()), "application/zip", support.zip()};
    activity.event(EventLevel::info, "support_file", {{"file", file.file_name}});
    return file;
  }));
  BandwidthSettings bandwidth(*env.bandwidth, config, config_path, activity, *env.clock);
  for (auto& route : bandwidth_routes(
           [&bandwidth] { return bandwidth.current(); },
           [&bandwidth](const boost::json::object& body) { return bandwidth.change(body); })) {
    routes.push_back(std::move(route));
  }
  Pairing pairing(service.origins(), config_path, service.workspace.root / ".paired-origins.json",
                  activity, *env.clock);
  for (auto& route : pairing_routes(pairing, service.origins())) routes.push_back(std::move(route));
  BridgeHandler handler(config, service.origins(), std::move(routes), activity);
  RequestLogger requests(activity, *env.clock);
  std::optional<HttpServer> server;
  bind_server(server, handler, requests, kept, config, activity, *env.clock);
  FileHolds holds(activity);
  // Transfers and stability waits read the bell themselves; the log tells of each wake.
  const ClockWatch wakes(*env.clock, resume_bell());
  const auto woke =
      resume_bell().subscribe([&activity] { activity.event(EventLevel::info, "woke"); });
  StopRequests stop_requests([&server] { server->stop(); });
  // Before the desktop, so that a support file being made when the icon goes is waited for.
  SupportFileSaver saver(support, activity);
  const DesktopPresence desktop(
      config, service.workspace, activity, service.pause(), stop_requests, *env.clock,
      [&server] { server->stop(); }, [&saver] { saver.save(); }, &pairing);
  // After the desktop is there, so that its notifications tell these too.
  kept.log_each();
  tell_listening(config, config_path, server->port(), service);
  if (open_page) open_status_page(config);
  server->serve_forever([&service, &holds] {
    holds.stop();
    service.abandon_downloads();
  });
  // The server has joined its connections; now the watcher.
  service.stop_watching();
  requests.flush();
  activity.event(EventLevel::info, kept.start_again() ? "restart" : "stop");
  return kept.start_again();
}

int run_main(int argc, char** argv) {
  load_libraries_from_the_system_only();
  attach_parent_console();
  CommandLine line;
  if (const auto status = parse_command_line(argc, argv, line)) return *status;
  if (line.version) {
    std::cout << "tevak-jianying-bridge " << BRIDGE_VERSION << "\n";
    return 0;
  }
  std::filesystem::path path;
  try {
    path = line.config_given ? path_from_utf8(line.config_path) : default_root() / "config.json";
    if (const auto status = run_task(line, path)) return *status;
  } catch (const std::exception& e) {
    std::cerr << "tevak-jianying-bridge: " << e.what() << "\n";
    return 1;
  }
  std::vector<std::string> unknown;
  BridgeConfig config;
  try {
    config = BridgeConfig::load(path, &unknown);
  } catch (const std::exception& e) {
    return start_failed(path, e.what(), nullptr, false);
  }
  // Started again by hand (or from the Start menu) while it serves: the person wants its page.
  if ((line.open_page || has_desktop()) &&
      bridge_answers_at(config.listen_host, config.listen_port)) {
    open_status_page(config);
    return 0;
  }
  return serve_until_stopped(path, config, unknown, line.open_page);
}

}  // namespace bridge
