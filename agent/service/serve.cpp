#include "agent/service/serve.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

#include "agent/api/bridge_handler.h"
#include "agent/api/http_server.h"
#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/app.h"
#include "agent/service/bridge_service.h"

namespace bridge {
namespace {

constexpr const char* kUsage = "usage: tevak-jianying-bridge [-h] [--config CONFIG]";

// Long options may be shortened to any unambiguous prefix ("--conf", "--c"), as users of
// the bridge have always been able to; CLI11 knows only whole names.
std::vector<std::string> with_whole_option_names(std::vector<std::string> args) {
  static const std::string kLongNames[] = {"config", "help"};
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

void serve(const BridgeConfig& config) {
  BridgeService* self = nullptr;
  BridgeService service(
      config, [&self](const HandoffManifest& manifest, const std::filesystem::path& path) {
        return self->upload_returned_file(manifest, path);
      });
  self = &service;
  service.start_watching();
  BridgeHandler handler(service);
  HttpServer server(handler, config.listen_host, config.listen_port);
  const StopRequests stop_requests([&server] { server.stop(); });
  server.serve_forever([&service] { service.abandon_downloads(); });
  // The server has joined its connections; now the watcher.
  service.stop_watching();
}

int run_main(int argc, char** argv) {
  attach_parent_console();
  CLI::App app(std::string(BRIDGE_NAME), "tevak-jianying-bridge");
  app.set_help_flag("-h,--help", "show this help message and exit");
  std::string config_path;
  app.add_option("--config", config_path, "path of the configuration file");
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
              << "  --config CONFIG    path of the configuration file\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << kUsage << "\ntevak-jianying-bridge: error: " << e.what() << "\n";
    return 2;
  }

  try {
    const auto path =
        app.count("--config") != 0 ? path_from_utf8(config_path) : _default_root() / "config.json";
    const auto config = BridgeConfig::load(path);
    config.save(path);
    serve(config);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tevak-jianying-bridge: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace bridge
