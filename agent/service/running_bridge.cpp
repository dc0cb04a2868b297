#include "agent/service/running_bridge.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdint>

#include "agent/common/product.h"

namespace bridge {

namespace {

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// The answer to `GET target` from whatever serves at `host`:`port`, within `seconds` for the
// connection and again for the exchange; nothing when none comes. A body may be as large as
// `max_body` bytes.
std::optional<Answer> get_from(const std::string& host, int port, const char* target, int seconds,
                               std::uint64_t max_body) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  const std::string reach = host.empty() || host == "0.0.0.0" ? "127.0.0.1"
                            : host == "::"                    ? "::1"
                                                              : host;
  net::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::system::error_code ec;
  const auto address = net::ip::make_address(reach, ec);
  if (ec) return std::nullopt;
  stream.expires_after(std::chrono::seconds(seconds));
  stream.async_connect(net::ip::tcp::endpoint(address, static_cast<unsigned short>(port)),
                       [&ec](boost::system::error_code e) { ec = e; });
  io.run();
  if (ec) return std::nullopt;
  http::request<http::string_body> request(http::verb::get, target, 11);
  request.set(http::field::host, reach);
  request.set(http::field::connection, "close");
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  boost::beast::flat_buffer buffer;
  io.restart();
  stream.expires_after(std::chrono::seconds(seconds));
  http::async_write(stream, request, [&](boost::system::error_code e, std::size_t) {
    ec = e;
    if (!e) http::async_read(stream, buffer, parser, [&ec](auto e2, std::size_t) { ec = e2; });
  });
  io.run();
  if (ec) return std::nullopt;
  auto response = parser.release();
  return Answer{response.result_int(), std::string(response[http::field::content_type]),
                std::move(response.body())};
}

}  // namespace

std::optional<std::string> bridge_version_at(const std::string& host, int port) {
  const auto answer = get_from(host, port, "/health", 2, 1 << 20);
  if (!answer || answer->status != 200) return std::nullopt;
  boost::system::error_code parse_error;
  const auto value = boost::json::parse(answer->body, parse_error);
  if (parse_error || !value.is_object()) return std::nullopt;
  const auto* name = value.as_object().if_contains("name");
  const auto* version = value.as_object().if_contains("version");
  if (name == nullptr || !name->is_string() || name->get_string() != BRIDGE_NAME) {
    return std::nullopt;
  }
  return version != nullptr && version->is_string() ? std::string(version->get_string())
                                                    : std::string();
}

std::optional<std::string> support_file_at(const std::string& host, int port) {
  if (!bridge_answers_at(host, port)) return std::nullopt;
  // Its checks may wait on the platform for a few seconds.
  const auto answer = get_from(host, port, "/v1/diagnostics", 60, 1ull << 30);
  if (!answer || answer->status != 200 || answer->content_type != "application/zip") {
    return std::nullopt;
  }
  return answer->body;
}

bool bridge_answers_at(const std::string& host, int port) {
  return bridge_version_at(host, port).has_value();
}

}  // namespace bridge
