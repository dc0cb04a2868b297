#include "agent/api/http_connection.h"

#include <variant>

#include "agent/api/admission.h"
#include "agent/api/http_reply.h"
#include "agent/platform/system/peer_user.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Seconds.
constexpr double kRequestTimeout = 30;
constexpr double kWriteTimeout = 30;
constexpr double kDrainTimeout = 2;

int milliseconds_until(double deadline, double now) {
  // Whole milliseconds, cut towards zero, and one more so that the wait ends past the
  // deadline rather than just before it.
  const auto left = static_cast<long long>((deadline - now) * 1000.0);
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

}  // namespace

Connection::Connection(tcp::socket socket, const Clock& clock)
    : socket_(std::move(socket)), clock_(clock) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

void Connection::interrupt() {
  MutexLock lock(mutex_);
  if (!closed_) interrupt_socket(static_cast<std::uintptr_t>(socket_.native_handle()));
}

void Connection::close() {
  MutexLock lock(mutex_);
  error_code ignored;
  socket_.close(ignored);
  closed_ = true;
}

bool Connection::is_from_other_user() const {
  error_code ec_local, ec_remote;
  const auto local = socket_.local_endpoint(ec_local);
  const auto remote = socket_.remote_endpoint(ec_remote);
  if (ec_local || ec_remote || !local.address().is_v4() || !remote.address().is_v4()) {
    return false;
  }
  const auto same = peer_is_this_user({local.address().to_v4().to_bytes(), local.port()},
                                      {remote.address().to_v4().to_bytes(), remote.port()});
  return same.has_value() && !*same;
}

bool Connection::wait(bool for_writing, double deadline) {
  return wait_for_socket(static_cast<std::uintptr_t>(socket_.native_handle()), for_writing,
                         milliseconds_until(deadline, clock_.steady_seconds())) ==
         SocketWait::ready;
}

bool Connection::read_more(std::string& into, double deadline) {
  for (;;) {
    error_code ec;
    const auto n = socket_.read_some(net::buffer(chunk_), ec);
    if (!ec) {
      into.append(chunk_.data(), n);
      return n > 0;
    }
    if (ec != net::error::would_block && ec != net::error::try_again) return false;
    if (clock_.steady_seconds() >= deadline || !wait(false, deadline)) return false;
  }
}

bool Connection::write_all(std::string_view bytes, double deadline) {
  while (!bytes.empty()) {
    error_code ec;
    const auto n = socket_.write_some(net::buffer(bytes.data(), bytes.size()), ec);
    if (!ec) {
      bytes.remove_prefix(n);
      continue;
    }
    if (ec != net::error::would_block && ec != net::error::try_again) return false;
    if (clock_.steady_seconds() >= deadline || !wait(true, deadline)) return false;
  }
  return true;
}

void Connection::reply(const HttpResponse& response, bool unread) {
  const bool written = write_all(serialize_reply(response, clock_.wall_seconds()),
                                 clock_.steady_seconds() + kWriteTimeout);
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (!written) return;
  // Closing with unread request bytes (a refused body) would make the system reset the
  // connection, which can destroy the reply before the client reads it: then wait briefly
  // for the client to close its side, reading what it still sends. A request read to its
  // last byte needs no wait, unless more has arrived meanwhile.
  std::string discarded;
  if (!unread && !read_more(discarded, clock_.steady_seconds())) return;
  const auto deadline = clock_.steady_seconds() + kDrainTimeout;
  while (read_more(discarded, deadline)) discarded.clear();
}

bool Connection::read_head(RequestParser& parser, std::string& buffer, double deadline) {
  for (;;) {
    if (!read_more(buffer, deadline)) return false;
    // A client that only sends blank lines is not making a request.
    if (buffer.size() >= 2 && buffer.find_first_not_of("\r\n") == std::string::npos) {
      return false;
    }
    const auto progress = parser.read_head(buffer);
    if (progress == RequestParser::Progress::malformed) {
      reply(BridgeHandler::bad_request());
      return false;
    }
    if (progress == RequestParser::Progress::complete) return true;
  }
}

std::optional<RequestParser::Progress> Connection::read_body(RequestParser& parser,
                                                             std::string& buffer,
                                                             std::size_t length, double deadline) {
  parser.expect_body(length);
  auto progress = parser.read_body(std::string_view(buffer).substr(parser.head_size()));
  buffer = std::string();
  while (progress == RequestParser::Progress::more) {
    if (!read_more(buffer, deadline)) return std::nullopt;
    progress = parser.read_body(buffer);
    buffer.clear();
  }
  return progress;
}

std::optional<Answered> Connection::serve(BridgeHandler& handler, Admission& admission) {
  const double accepted = clock_.steady_seconds();
  const double deadline = accepted + kRequestTimeout;
  RequestParser parser(kMaxHeadBytes);
  std::string buffer;
  if (!read_head(parser, buffer, deadline)) return std::nullopt;
  auto& request = parser.request();
  request.from_other_user = is_from_other_user();

  const auto sent = [&](int status) {
    return Answered{std::move(request), status, (clock_.steady_seconds() - accepted) * 1000.0};
  };
  const auto answer = [&](const HttpResponse& response) -> std::optional<Answered> {
    if (!admission.request_received(*this)) return std::nullopt;
    reply(response, parser.left_unread(buffer));
    return sent(response.status);
  };
  auto decision = handler.begin(request);
  if (auto* response = std::get_if<HttpResponse>(&decision)) return answer(*response);
  // A length the framing refused (one Beast would not read by) is never read by.
  if (!parser.body_allowed()) return answer(BridgeHandler::bad_request());
  const auto length = std::get<BodyNeeded>(decision).length;
  if (!admission.reserve_body(*this, length)) return std::nullopt;
  const auto progress = read_body(parser, buffer, length, deadline);
  if (!progress) return std::nullopt;
  if (*progress == RequestParser::Progress::malformed) {
    return answer(BridgeHandler::bad_request());
  }
  // Received before it is handled: from now on the connection is never closed to make room.
  if (!admission.request_received(*this)) return std::nullopt;
  const auto response = handler.handle(request);
  reply(response, parser.left_unread(buffer));
  return sent(response.status);
}

}  // namespace bridge
