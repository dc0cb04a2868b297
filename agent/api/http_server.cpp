#include "agent/api/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>

#include "agent/api/bridge_handler.h"
#include "agent/api/request_head.h"
#include "agent/common/errors.h"
#include "agent/platform/system.h"
#include "agent/service/bridge_service.h"

namespace bridge {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequestTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
constexpr auto kDrainTimeout = 2s;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

std::string http_date() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::string serialize(const HttpResponse& response) {
  const auto reason =
      beast::http::obsolete_reason(static_cast<beast::http::status>(response.status));
  std::string out =
      "HTTP/1.0 " + std::to_string(response.status) + " " + std::string(reason) + "\r\n";
  out += "Server: tevak-jianying-bridge/" + std::string(BRIDGE_VERSION) + "\r\n";
  out += "Date: " + http_date() + "\r\n";
  for (const auto& h : response.headers) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  if (!response.omit_body) out += response.body;
  return out;
}

// One accepted connection, served on its own thread with its own I/O context so that every
// read and write can carry a deadline while the code stays sequential.
class Connection final {
 public:
  Connection(std::unique_ptr<net::io_context> context, tcp::socket socket)
      : context_(std::move(context)), stream_(std::move(socket)) {}

  void serve(BridgeHandler& handler) {
    stream_.expires_after(kRequestTimeout);
    std::string buffer;
    std::size_t head_end = std::string::npos;
    std::size_t separator = 0;
    while (head_end == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes) return reply(BridgeHandler::bad_request());
      if (!read_more(buffer)) return;
      for (std::string_view mark : {"\r\n\r\n", "\n\n"}) {
        const auto at = buffer.find(mark);
        if (at != std::string::npos && at < head_end) head_end = at, separator = mark.size();
      }
      // A client that only sends blank lines is not making a request.
      if (head_end == std::string::npos && buffer.find_first_not_of("\r\n") == std::string::npos &&
          buffer.size() >= 2) {
        return;
      }
    }
    auto request = parse_request_head(std::string_view(buffer).substr(0, head_end));
    if (!request) return reply(BridgeHandler::bad_request());

    auto decision = handler.begin(*request);
    if (auto* response = std::get_if<HttpResponse>(&decision)) return reply(*response);
    const auto length = std::get<BodyNeeded>(decision).length;
    request->body = buffer.substr(head_end + separator);
    while (request->body.size() < length) {
      if (!read_more(request->body)) return;
    }
    request->body.resize(length);
    reply(handler.handle(*request));
  }

  // Closes the connection from another thread; takes effect at its next wait.
  void cancel() {
    net::post(*context_, [this] {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
    });
  }

  std::atomic<bool> done{false};

 private:
  bool read_more(std::string& into) {
    char chunk[16384];
    beast::error_code result;
    std::size_t got = 0;
    stream_.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      result = ec;
      got = n;
    });
    run();
    if (result || got == 0) return false;
    into.append(chunk, got);
    return true;
  }

  void reply(const HttpResponse& response) {
    const auto bytes = serialize(response);
    stream_.expires_after(kWriteTimeout);
    beast::error_code written;
    net::async_write(stream_, net::buffer(bytes),
                     [&](beast::error_code ec, std::size_t) { written = ec; });
    run();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!written) {
      // Closing with unread request bytes (a refused body) would make the system reset the
      // connection and could destroy the reply before the client reads it: wait briefly for
      // the client to close its side, reading what it still sends.
      stream_.expires_after(kDrainTimeout);
      std::string discarded;
      while (read_more(discarded)) discarded.clear();
    }
    stream_.socket().close(ignored);
  }

  void run() {
    context_->restart();
    context_->run();
  }

  std::unique_ptr<net::io_context> context_;
  beast::tcp_stream stream_;
};

}  // namespace

class HttpServer::Impl {
 public:
  Impl(BridgeHandler& handler, const std::string& host, int port)
      : handler_(handler), acceptor_(context_), signals_(context_), reaper_(context_) {
    beast::error_code ec;
    tcp::resolver resolver(context_);
    const auto endpoints =
        resolver.resolve(tcp::v4(), host, std::to_string(port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) {
      throw IoError("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    }
    const tcp::endpoint endpoint = *endpoints.begin();
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec && !allow_address_reuse(static_cast<std::uintptr_t>(acceptor_.native_handle()))) {
      ec = beast::error_code(errno, boost::system::system_category());
    }
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
      throw IoError("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  }

  ~Impl() { finish(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void serve_forever(const std::function<void()>& on_stop) {
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) shut_down();
    });
    accept_next();
    schedule_reaping();
    context_.run();
    shut_down();
    if (on_stop) on_stop();
    finish();
  }

  void stop() {
    net::post(context_, [this] { shut_down(); });
  }

 private:
  void accept_next() {
    auto connection_context = std::make_unique<net::io_context>(1);
    auto& target = *connection_context;
    acceptor_.async_accept(target, [this, ctx = std::move(connection_context)](
                                       beast::error_code ec, tcp::socket socket) mutable {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) start(std::move(ctx), std::move(socket));
      accept_next();
    });
  }

  void start(std::unique_ptr<net::io_context> context, tcp::socket socket) {
    reap();
    auto connection = std::make_shared<Connection>(std::move(context), std::move(socket));
    try {
      std::thread thread([this, connection] {
        try {
          connection->serve(handler_);
        } catch (...) {
          // A connection that fails ends alone; the server goes on.
        }
        connection->done = true;
      });
      std::lock_guard lock(mutex_);
      workers_.push_back({std::move(thread), std::move(connection)});
    } catch (const std::system_error&) {
      // No thread to be had: the connection is dropped, as an overloaded server would.
    }
  }

  void schedule_reaping() {
    reaper_.expires_after(1s);
    reaper_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      reap();
      schedule_reaping();
    });
  }

  void reap() {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->connection->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void shut_down() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    signals_.cancel(ignored);
    reaper_.cancel();
  }

  void finish() {
    shut_down();
    std::list<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.connection->cancel();
    for (auto& worker : workers) worker.thread.join();
  }

  struct Worker {
    std::thread thread;
    std::shared_ptr<Connection> connection;
  };

  BridgeHandler& handler_;
  net::io_context context_{1};
  tcp::acceptor acceptor_;
  net::signal_set signals_;
  net::steady_timer reaper_;
  std::mutex mutex_;
  std::list<Worker> workers_;
};

HttpServer::HttpServer(BridgeHandler& handler, const std::string& host, int port)
    : impl_(std::make_unique<Impl>(handler, host, port)) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port(); }

void HttpServer::serve_forever(const std::function<void()>& on_stop) {
  impl_->serve_forever(on_stop);
}

void HttpServer::stop() { impl_->stop(); }

}  // namespace bridge
