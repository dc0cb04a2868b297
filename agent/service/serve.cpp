#include "agent/service/serve.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <optional>

#include "agent/api/bridge_handler.h"
#include "agent/api/http_server.h"
#include "agent/api/request_logger.h"
#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/app.h"
#include "agent/platform/clock.h"
#include "agent/platform/files.h"
#include "agent/platform/system.h"
#include "agent/service/bridge_service.h"
#include "agent/service/check.h"

namespace bridge {
namespace {

// Where the configuration file is kept as the person wrote it before a rewrite drops members.
std::filesystem::path backup_of(const std::filesystem::path& config_path) {
  auto backup = config_path;
  backup += ".bak";
  return backup;
}

constexpr const char* kUsage = "usage: tevak-jianying-bridge [-h] [--config CONFIG] [--check]";

// Long options may be shortened to any unambiguous prefix ("--conf", "--c"), as users of
// the bridge have always been able to; CLI11 knows only whole names.
std::vector<std::string> with_whole_option_names(std::vector<std::string> args) {
  static const std::string kLongNames[] = {"config", "check", "help"};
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

}  // namespace

void serve(const BridgeConfig& config, const std::filesystem::path& config_path,
           const std::vector<std::string>& unknown_members) {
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
  for (const auto& member : unknown_members) {
    activity.event(EventLevel::warning, "config_unknown_member",
                   {{"member", unknown_member_text(member)},
                    {"kept_in", path_to_utf8(backup_of(config_path))}});
  }
  service.start_watching();
  BridgeHandler handler(config, service.routes(), activity);
  const SystemClock clock;
  RequestLogger requests(activity, clock);
  const auto log_request = [&requests](const HttpRequest& request, int status, double ms) {
    const auto path = request_path(request.target);
    requests.record(request.method, path.substr(0, path.find('?')), status, ms,
                    request.header("Origin"));
  };
  std::optional<HttpServer> server;
  try {
    server.emplace(handler, config.listen_host, config.listen_port, log_request);
  } catch (const std::exception& e) {
    activity.event(EventLevel::error, "start_failed", {{"listen", listen}, {"error", e.what()}});
    throw;
  }
  const StopRequests stop_requests([&server] { server->stop(); });
  server->serve_forever([&service] { service.abandon_downloads(); });
  // The server has joined its connections; now the watcher.
  service.stop_watching();
  requests.flush();
  activity.event(EventLevel::info, "stop");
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
              << "  --config CONFIG    path of the configuration file\n"
              << "  --check            check the set-up without starting, and exit: 0 when\n"
              << "                     nothing failed, 1 otherwise\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << kUsage << "\ntevak-jianying-bridge: error: " << e.what() << "\n";
    return 2;
  }

  try {
    const auto path =
        app.count("--config") != 0 ? path_from_utf8(config_path) : default_root() / "config.json";
    if (check) return run_checks(path, std::cout);
    std::vector<std::string> unknown;
    const auto config = BridgeConfig::load(path, &unknown);
    // The rewrite keeps settings only: what the person wrote besides is kept first.
    if (!unknown.empty()) write_file_atomically(backup_of(path), read_file(path, 1 << 20));
    config.save(path);
    serve(config, path, unknown);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tevak-jianying-bridge: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace bridge
