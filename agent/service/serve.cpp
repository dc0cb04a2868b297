#include "agent/service/serve.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>

#include "agent/api/bridge_handler.h"
#include "agent/api/http_server.h"
#include "agent/api/request_logger.h"
#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/text.h"
#include "agent/common/words.h"
#include "agent/config/deployment.h"
#include "agent/desktop/desktop_presence.h"
#include "agent/platform/desktop/browser_policy.h"
#include "agent/platform/desktop/desktop.h"
#include "agent/platform/files/cloud_folders.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/app.h"
#include "agent/platform/system/clock.h"
#include "agent/platform/system/system.h"
#include "agent/service/bridge_service.h"
#include "agent/service/check.h"
#include "agent/service/file_holds.h"
#include "agent/service/kept_settings.h"
#include "agent/service/running_bridge.h"

namespace bridge {
namespace {

constexpr const char* kUsage =
    "usage: tevak-jianying-bridge [-h] [--version] [--config CONFIG] [--check] [--open]";

// Long options may be shortened to any unambiguous prefix ("--conf", "--c"), as users of
// the bridge have always been able to; CLI11 knows only whole names.
std::vector<std::string> with_whole_option_names(std::vector<std::string> args) {
  static const std::string kLongNames[] = {"config", "check", "help", "open", "version"};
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

}  // namespace

bool serve(const BridgeConfig& config, const std::filesystem::path& config_path,
           std::vector<std::string>& unknown_members, bool open_page) {
  keep_allocator_lean();
  // A write of the configuration that a killed bridge left half done (its own was renamed
  // before this point).
  remove_stale_temporaries(config_path.parent_path(), wall_clock_seconds(), config_path);
  BridgeService* self = nullptr;
  BridgeService service(
      config, [&self](const UploadJob& job) { return self->uploader().upload_returned_file(job); });
  self = &service;
  auto& activity = service.activity;
  const auto listen = config.listen_host + ":" + std::to_string(config.listen_port);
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
  const auto kept_in = path_to_utf8(backup_of(config_path));
  const auto kept_members = [&unknown_members, &kept_in] {
    std::vector<KeptMember> out;
    for (const auto& member : unknown_members) {
      out.push_back({member, std::string(suggested_setting(member)), kept_in});
    }
    return out;
  };
  activity.setup(loggable_url(without_user_information(config.platform_base_url)), kept_members());
  service.start_watching();
  // A kept value moved into its setting takes effect as every setting does, at a start: once
  // the reply has gone, the bridge stops and starts again with the rewritten file.
  std::atomic<bool> start_again{false};
  std::mutex kept_mutex;
  auto routes = service.routes();
  routes.push_back(use_kept_member_route([&](const boost::json::object& body) {
    const auto* given = body.if_contains("member");
    if (given == nullptr || !given->is_string() || given->get_string().empty()) {
      throw BadValue("member must be a string");
    }
    const std::string member(given->get_string());
    std::lock_guard lock(kept_mutex);
    const auto known = std::find(unknown_members.begin(), unknown_members.end(), member);
    const auto setting =
        known == unknown_members.end() ? std::nullopt : use_kept_member(config_path, member);
    if (!setting) {
      boost::json::object error;
      error["error"] = "unknown_member";
      return JsonReply{404, std::move(error)};
    }
    unknown_members.erase(known);
    activity.setup(loggable_url(without_user_information(config.platform_base_url)),
                   kept_members());
    activity.event(EventLevel::info, "config_member_used",
                   {{"member", member}, {"setting", *setting}});
    start_again = true;
    boost::json::object out;
    out["member"] = member;
    out["setting"] = *setting;
    out["restarting"] = true;
    return JsonReply{200, std::move(out)};
  }));
  BridgeHandler handler(config, std::move(routes), activity);
  const SystemClock clock;
  RequestLogger requests(activity, clock);
  std::optional<HttpServer> server;
  const auto log_request = [&requests, &handler, &start_again, &server](const HttpRequest& request,
                                                                        int status, double ms) {
    const auto path = request_path(request.target);
    const auto origin = request.header("Origin");
    const auto trimmed = origin ? trim_ascii_space(*origin) : std::string_view();
    const bool unlisted =
        !trimmed.empty() && !handler.cors_origin(request) && !handler.is_own_origin(trimmed);
    requests.record(request.method, path.substr(0, path.find('?')), status, ms, origin, unlisted);
    // Told once the reply is sent: the page that asked has its answer before the stop.
    if (start_again.load()) server->stop();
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
    activity.event(EventLevel::error, "start_failed", {{"listen", listen}, {"error", problem}});
    throw IoError(problem);
  }
  FileHolds holds(activity);
  StopRequests stop_requests([&server] { server->stop(); });
  const DesktopPresence desktop(config, service.workspace, activity, service.pause(), stop_requests,
                                clock, [&server] { server->stop(); });
  // After the desktop is there, so that its notifications tell these too.
  for (const auto& member : unknown_members) {
    activity.event(EventLevel::warning, "config_unknown_member",
                   {{"member", unknown_member_text(member)},
                    {"name", member},
                    {"suggestion", std::string(suggested_setting(member))},
                    {"kept_in", kept_in}});
  }
  if (config.platform_base_url.empty()) {
    activity.event(EventLevel::warning, "platform_not_set",
                   {{"config", path_to_utf8(config_path)}});
  }
  // Whoever started it from a terminal learns where to look; without one, this goes nowhere.
  BridgeConfig listening = config;
  listening.listen_port = server->port();
  const auto page = status_page_url(listening);
  std::cerr << "listening on " << page.substr(0, page.size() - 1) << " \u2014 status page " << page
            << " \u2014 log " << path_to_utf8(service.workspace.logs_dir / "bridge.log") << "\n"
            << std::flush;
  if (open_page) open_status_page(config);
  server->serve_forever([&service, &holds] {
    holds.stop();
    service.abandon_downloads();
  });
  // The server has joined its connections; now the watcher.
  service.stop_watching();
  requests.flush();
  activity.event(EventLevel::info, start_again ? "restart" : "stop");
  return start_again;
}

int run_main(int argc, char** argv) {
  load_libraries_from_the_system_only();
  attach_parent_console();
  CLI::App app(std::string(BRIDGE_NAME), "tevak-jianying-bridge");
  app.set_help_flag("-h,--help", "show this help message and exit");
  std::string config_path;
  app.add_option("--config", config_path, "path of the configuration file");
  bool check = false;
  app.add_flag("--check", check, "check the set-up and exit");
  bool open_page = false;
  app.add_flag("--open", open_page, "open the status page, starting the bridge if needed");
  bool version = false;
  app.add_flag("--version", version, "show the version and exit");
  // Run by the installer with the settings IT gave it in the environment; not for people.
  bool deployment = false;
  app.add_flag("--installer-settings", deployment)->group("");
  // The uninstaller's: what the installer wrote into the browsers' policies goes again.
  bool remove_policies = false;
  app.add_flag("--remove-browser-policies", remove_policies)->group("");
  auto args = with_whole_option_names(program_arguments(argc, argv));
  // CLI11 takes the arguments last to first.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    std::cout << kUsage << "\n\n"
              << BRIDGE_NAME << "\n\n"
              << "options:\n"
              << "  -h, --help         show this help message and exit\n"
              << "  --version          show the version and exit\n"
              << "  --config CONFIG    path of the configuration file\n"
              << "  --check            check the set-up without starting, and exit: 0 when\n"
              << "                     nothing failed, 1 otherwise\n"
              << "  --open             open the status page in the browser, starting the\n"
              << "                     bridge first when none serves its port\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << kUsage << "\ntevak-jianying-bridge: error: " << e.what() << "\n";
    return 2;
  }

  if (version) {
    std::cout << "tevak-jianying-bridge " << BRIDGE_VERSION << "\n";
    return 0;
  }
  std::filesystem::path path;
  try {
    path =
        app.count("--config") != 0 ? path_from_utf8(config_path) : default_root() / "config.json";
    if (check) return run_checks(path, std::cout);
    if (deployment) {
      write_deployment_settings(path, DeploymentSettings::from_environment());
      return 0;
    }
    if (remove_policies) {
      remove_user_browser_policies();
      return 0;
    }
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
  if ((open_page || has_desktop()) && bridge_answers_at(config.listen_host, config.listen_port)) {
    open_status_page(config);
    return 0;
  }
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

}  // namespace bridge
