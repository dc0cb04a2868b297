#include "agent/service/check.h"

#include "agent/activity/activity.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/product.h"
#include "agent/common/text.h"
#include "agent/config/bridge_config.h"
#include "agent/config/workspace.h"
#include "agent/platform/files.h"
#include "agent/platform/http_client.h"
#include "agent/platform/system.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

enum class Verdict { ok, warn, fail };

class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  void line(Verdict verdict, std::string_view check, std::string_view text) {
    static constexpr const char* kWords[] = {"ok  ", "warn", "fail"};
    // Addresses are shown without their user information, query or fragment.
    out_ << kWords[static_cast<int>(verdict)] << "  " << check << ": " << text_for_people(text)
         << "\n";
    failed_ = failed_ || verdict == Verdict::fail;
  }
  bool failed() const { return failed_; }

 private:
  std::ostream& out_;
  bool failed_ = false;
};

// A path as a person reads it: without "." steps or doubled separators.
std::string shown(const fs::path& path) { return path_to_utf8(path.lexically_normal()); }

// The folder as the bridge would compute it, without creating anything.
fs::path resolved(const std::string& text) {
  return fs::weakly_canonical(fs::absolute(path_from_utf8(expand_user(text))));
}

void check_folder(Report& report, std::string_view check, const fs::path& folder) {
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
                  shown(folder) + " cannot be created: " + why +
                      "; choose another folder or give the user who runs the bridge write "
                      "access");
      return;
    }
    report.line(Verdict::warn, check,
                shown(folder) +
                    " does not exist yet; the bridge "
                    "creates it at start");
    return;
  }
  if (!id->directory) {
    report.line(Verdict::fail, check,
                shown(folder) +
                    " is not a folder; move that file away or change the "
                    "configuration");
    return;
  }
  if (const auto why = why_not_writable(folder); !why.empty()) {
    report.line(Verdict::fail, check, why + "; give the user who runs the bridge write access");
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

// The body of GET /health from whatever listens there, or empty text.
std::string health_reply(const std::string& host, int port) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  try {
    net::io_context context;
    boost::beast::tcp_stream stream(context);
    http::request<http::empty_body> request(http::verb::get, "/health", 10);
    request.set(http::field::host, host);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    bool answered = false;
    // The stream's time limit holds only for asynchronous operations: a program that takes
    // the connection and never answers must not hold the check.
    stream.expires_after(std::chrono::seconds(3));
    stream.async_connect(
        {net::ip::make_address_v4(host), static_cast<unsigned short>(port)},
        [&](boost::system::error_code ec) {
          if (ec) return;
          http::async_write(stream, request, [&](boost::system::error_code write_ec, std::size_t) {
            if (write_ec) return;
            http::async_read(
                stream, buffer, response,
                [&](boost::system::error_code read_ec, std::size_t) { answered = !read_ec; });
          });
        });
    context.run();
    return answered ? response.body() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// Tells who holds the port, when something does: the health reply of a bridge names it.
void check_port(Report& report, const BridgeConfig& config) {
  const auto where = config.listen_host + ":" + std::to_string(config.listen_port);
  if (port_is_free(config.listen_host, config.listen_port)) {
    report.line(Verdict::ok, "port", where + " is free");
    return;
  }
  const auto reply = health_reply(config.listen_host, config.listen_port);
  try {
    const auto health = boost::json::parse(reply);
    if (health.at("name").as_string() == BRIDGE_NAME) {
      report.line(Verdict::warn, "port",
                  where + " is held by a running bridge, version " +
                      std::string(health.at("version").as_string()) +
                      "; stop it before starting another");
      return;
    }
  } catch (const std::exception&) {
  }
  report.line(Verdict::fail, "port",
              where + " is held by another program; stop it or choose another listen_port");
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

}  // namespace

int run_checks(const fs::path& config_path, std::ostream& out) {
  Report report(out);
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
    return 1;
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
  check_folder(report, "workspace", root);
  check_folder(
      report, "export folder",
      config.jianying_export_dir.empty() ? root / "exports" : resolved(config.jianying_export_dir));
  check_port(report, config);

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
  report.line(config.access_token.empty() ? Verdict::warn : Verdict::ok, "access token",
              config.access_token.empty()
                  ? "access_token is not set: requests to the platform carry no bearer token"
                  : "set (not shown)");
  check_origins(report, config);
  return report.failed() ? 1 : 0;
}

}  // namespace bridge
