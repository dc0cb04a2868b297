#include "agent/service/serve.h"

#include <boost/program_options.hpp>

#include <iostream>

#include "agent/api/bridge_handler.h"
#include "agent/api/http_server.h"
#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/service/bridge_service.h"

namespace bridge {
namespace po = boost::program_options;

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
  server.serve_forever([&service] { service.abandon_downloads(); });
  // The server has joined its connections; now the watcher.
  service.stop_watching();
}

int run_main(int argc, char** argv) {
  const std::string usage = "usage: tevak-jianying-bridge [-h] [--config CONFIG]";
  po::options_description options("options");
  options.add_options()("help,h", "show this help message and exit")(
      "config", po::value<std::string>(), "path of the configuration file");
  po::variables_map args;
  try {
    po::store(
        po::command_line_parser(argc, argv)
            .options(options)
            .positional(po::positional_options_description{})
            .style(po::command_line_style::default_style | po::command_line_style::allow_guessing)
            .run(),
        args);
    po::notify(args);
  } catch (const po::error& e) {
    std::cerr << usage << "\ntevak-jianying-bridge: error: " << e.what() << "\n";
    return 2;
  }
  if (args.count("help")) {
    std::cout << usage << "\n\n" << BRIDGE_NAME << "\n\n" << options;
    return 0;
  }

  try {
    const auto path = args.count("config") ? path_from_utf8(args["config"].as<std::string>())
                                           : _default_root() / "config.json";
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
