// Raw request bytes through the request parser and the handler: every request gets a reply, and
// nothing it sends ends the process.

#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "agent/api/bridge_handler.h"
#include "agent/api/request_parser.h"
#include "agent/service/bridge_service.h"

namespace fs = std::filesystem;

// Takes one input as a whole request: the head is parsed, the handler decides from it, and a body
// is read only if that decision asks for one. Inputs that stop short at either stage are passed
// over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root =
      fs::temp_directory_path() / ("bridge-fuzz-http-" + std::to_string(::getpid()));
  // Service and handler are built once per process and serve every input, so state they keep
  // carries over between runs. The handler is given parts of the service and must be declared
  // after it.
  static auto service = [] {
    bridge::BridgeConfig config;
    config.workspace_dir = root.string();
    config.allowed_origins = {"http://allowed.test/"};
    config.platform_base_url = "https://platform.test:8443/base/";
    return std::make_unique<bridge::BridgeService>(config);
  }();
  static bridge::BridgeHandler handler(service->config, service->origins(), service->routes(),
                                       service->activity);

  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  bridge::RequestParser parser(64 * 1024);
  if (parser.read_head(raw) != bridge::RequestParser::Progress::complete) return 0;
  auto& request = parser.request();

  auto decision = handler.begin(request);
  if (std::holds_alternative<bridge::BodyNeeded>(decision)) {
    // Creation downloads from wherever the payload points; only the check runs here.
    if (bridge::request_path(request.target) != "/v1/handoffs/check" || !parser.body_allowed()) {
      return 0;
    }
    parser.expect_body(std::get<bridge::BodyNeeded>(decision).length);
    // The body starts right after the head in the same buffer: with a head of 120 bytes, at offset
    // 120.
    if (parser.read_body(raw.substr(parser.head_size())) !=
        bridge::RequestParser::Progress::complete) {
      return 0;
    }
    const auto response = handler.handle(request);
    // A handled request must end in a final status, so an informational one such as 100 also
    // traps.
    if (response.status < 200 || response.status > 599) __builtin_trap();
  } else if (std::get<bridge::HttpResponse>(decision).status < 200) {
    __builtin_trap();
  }
  return 0;
}
