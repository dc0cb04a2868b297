#include "agent/api/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <variant>

#include "agent/api/bridge_handler.h"
#include "agent/api/request_parser.h"
#include "agent/common/errors.h"
#include "agent/common/product.h"
#include "agent/platform/system/peer_user.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequestTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
constexpr auto kDrainTimeout = 2s;
// A worker that has had no connection for this long ends; the next busy moment starts new
// ones, so an idle bridge keeps no threads beyond its own.
constexpr auto kWorkerIdleTime = 2s;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr auto kAcceptBackoff = 10ms;
// A worker that has served connections one after another for this long lets the other
// threads run before it takes the next one.
constexpr auto kTurn = 300us;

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
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
  std::string out;
  out.reserve(256 + response.body.size());
  out += "HTTP/1.0 ";
  out += std::to_string(response.status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\nServer: tevak-jianying-bridge/";
  out += BRIDGE_VERSION;
  out += "\r\nDate: ";
  out += http_date();
  out += "\r\n";
  for (const auto& h : response.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  if (!response.omit_body) out += response.body;
  return out;
}

int milliseconds_until(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

class Admission;

// What the log is told of a request that got a reply.
struct Answered {
  HttpRequest request;
  int status = 0;
  double ms = 0;  // from accepting the connection to the reply's last byte
};

// One accepted connection and its single request. Socket calls block the connection's own
// thread, each wait bounded by a deadline; `interrupt` may be called from any thread.
class Connection final {
 public:
  explicit Connection(tcp::socket socket) : socket_(std::move(socket)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  // Reads the request, answers it and ends the connection; what was answered, if anything.
  std::optional<Answered> serve(BridgeHandler& handler, Admission& admission);

  // Wakes the connection's thread and makes it give up; safe once the socket is closed.
  void interrupt() {
    std::lock_guard lock(mutex_);
    if (!closed_) interrupt_socket(static_cast<std::uintptr_t>(socket_.native_handle()));
  }

  void close() {
    std::lock_guard lock(mutex_);
    error_code ignored;
    socket_.close(ignored);
    closed_ = true;
  }

 private:
  friend class Admission;

  // Whether the program at the other end runs as another user of this machine; a peer that
  // cannot be told (another machine, a system without the lookup) is not refused.
  bool is_from_other_user() const {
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

  bool wait(bool for_writing, SteadyClock::time_point deadline) {
    return wait_for_socket(static_cast<std::uintptr_t>(socket_.native_handle()), for_writing,
                           milliseconds_until(deadline)) == SocketWait::ready;
  }

  // Appends what the client sends next; false at its end, on an error or past the deadline.
  bool read_more(std::string& into, SteadyClock::time_point deadline) {
    for (;;) {
      error_code ec;
      const auto n = socket_.read_some(net::buffer(chunk_), ec);
      if (!ec) {
        into.append(chunk_.data(), n);
        return n > 0;
      }
      if (ec != net::error::would_block && ec != net::error::try_again) return false;
      if (SteadyClock::now() >= deadline || !wait(false, deadline)) return false;
    }
  }

  bool write_all(std::string_view bytes, SteadyClock::time_point deadline) {
    while (!bytes.empty()) {
      error_code ec;
      const auto n = socket_.write_some(net::buffer(bytes.data(), bytes.size()), ec);
      if (!ec) {
        bytes.remove_prefix(n);
        continue;
      }
      if (ec != net::error::would_block && ec != net::error::try_again) return false;
      if (SteadyClock::now() >= deadline || !wait(true, deadline)) return false;
    }
    return true;
  }

  // Sends the reply and ends the connection. `unread`: the client sent or announced more than
  // was read.
  void reply(const HttpResponse& response, bool unread = true) {
    const bool written = write_all(serialize(response), SteadyClock::now() + kWriteTimeout);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!written) return;
    // Closing with unread request bytes (a refused body) would make the system reset the
    // connection, which can destroy the reply before the client reads it: then wait briefly
    // for the client to close its side, reading what it still sends. A request read to its
    // last byte needs no wait, unless more has arrived meanwhile.
    std::string discarded;
    if (!unread && !read_more(discarded, SteadyClock::now())) return;
    const auto deadline = SteadyClock::now() + kDrainTimeout;
    while (read_more(discarded, deadline)) discarded.clear();
  }

  tcp::socket socket_;
  // Here rather than on the stack: the system keeps the stacks of ended threads for reuse,
  // with whatever they touched.
  std::array<char, 16384> chunk_;
  std::mutex mutex_;
  bool closed_ = false;
  // Kept by Admission under its own lock.
  bool receiving_ = true;
  bool evicted_ = false;
  std::size_t body_reserved_ = 0;
};

// Bounds what clients can hold: at most kMaxConnections connections and kBodyBudget bytes of
// partly received bodies. When either is exhausted, room is made by closing the connection
// that has waited longest for its request to arrive, so a flood of slow clients cannot lock
// out the page that needs the bridge now. Connections whose request is complete (a creation
// downloading its source) are never closed to make room.
class Admission final {
 public:
  static constexpr std::size_t kBodyBudget = 32u << 20;

  // Half the descriptors stay for the files and transfers of the requests being served.
  explicit Admission(std::size_t descriptor_limit)
      : max_connections_(std::clamp<std::size_t>(descriptor_limit / 2, 16, 256)) {}

  // Takes in a new connection; false when every connection is busy with its request.
  bool admit(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    if (admitted_ >= max_connections_ && !evict_oldest(nullptr, false)) return false;
    live_.push_back(connection);
    ++admitted_;
    return true;
  }

  // Makes room for `size` bytes of body; false when the connection was closed to make room
  // for another, or no room can be made.
  bool reserve_body(Connection& connection, std::size_t size) {
    std::lock_guard lock(mutex_);
    while (!connection.evicted_ && body_bytes_ + size > kBodyBudget) {
      if (!evict_oldest(&connection, true)) return false;
    }
    if (connection.evicted_) return false;
    body_bytes_ += size;
    connection.body_reserved_ = size;
    return true;
  }

  // The whole request has arrived: from now on the connection is never closed to make room.
  // False when it already was.
  bool request_received(Connection& connection) {
    std::lock_guard lock(mutex_);
    release_body(connection);
    connection.receiving_ = false;
    return !connection.evicted_;
  }

  void finished(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    release_body(*connection);
    if (!connection->evicted_) --admitted_;
    live_.remove(connection);
  }

  // Frees descriptors when the system has none left (its limit was lowered under us), a few
  // at a time so that accepting keeps pace with a flood.
  void make_room() {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < 16 && evict_oldest(nullptr, false); ++i) {
    }
  }

  // Interrupts every connection, and admits none from now on.
  void interrupt_all() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& connection : live_) connection->interrupt();
  }

 private:
  bool evict_oldest(const Connection* spare, bool holding_body) {
    for (auto& connection : live_) {
      auto& c = *connection;
      if (&c == spare || c.evicted_ || !c.receiving_ || (holding_body && c.body_reserved_ == 0)) {
        continue;
      }
      c.evicted_ = true;
      --admitted_;
      release_body(c);
      c.interrupt();
      return true;
    }
    return false;
  }

  void release_body(Connection& connection) {
    body_bytes_ -= connection.body_reserved_;
    connection.body_reserved_ = 0;
  }

  const std::size_t max_connections_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> live_;  // in the order they were accepted
  std::size_t admitted_ = 0;                     // live and not closed to make room
  std::size_t body_bytes_ = 0;
  bool closing_ = false;
};

std::optional<Answered> Connection::serve(BridgeHandler& handler, Admission& admission) {
  const auto accepted = SteadyClock::now();
  const auto deadline = accepted + kRequestTimeout;
  RequestParser parser(kMaxHeadBytes);
  std::string buffer;
  for (;;) {
    if (!read_more(buffer, deadline)) return std::nullopt;
    // A client that only sends blank lines is not making a request.
    if (buffer.size() >= 2 && buffer.find_first_not_of("\r\n") == std::string::npos) {
      return std::nullopt;
    }
    const auto progress = parser.read_head(buffer);
    if (progress == RequestParser::Progress::malformed) {
      reply(BridgeHandler::bad_request());
      return std::nullopt;
    }
    if (progress == RequestParser::Progress::complete) break;
  }
  auto& request = parser.request();
  request.from_other_user = is_from_other_user();

  const auto answer = [&](const HttpResponse& response) -> std::optional<Answered> {
    if (!admission.request_received(*this)) return std::nullopt;
    reply(response, parser.left_unread(buffer));
    const std::chrono::duration<double, std::milli> took = SteadyClock::now() - accepted;
    return Answered{std::move(request), response.status, took.count()};
  };
  auto decision = handler.begin(request);
  if (auto* response = std::get_if<HttpResponse>(&decision)) return answer(*response);
  // A length the framing refused (one Beast would not read by) is never read by.
  if (!parser.body_allowed()) return answer(BridgeHandler::bad_request());
  const auto length = std::get<BodyNeeded>(decision).length;
  if (!admission.reserve_body(*this, length)) return std::nullopt;
  parser.expect_body(length);
  auto progress = parser.read_body(std::string_view(buffer).substr(parser.head_size()));
  buffer = std::string();
  while (progress == RequestParser::Progress::more) {
    if (!read_more(buffer, deadline)) return std::nullopt;
    progress = parser.read_body(buffer);
    buffer.clear();
  }
  if (progress == RequestParser::Progress::malformed) return answer(BridgeHandler::bad_request());
  if (!admission.request_received(*this)) return std::nullopt;
  const auto response = handler.handle(request);
  reply(response, parser.left_unread(buffer));
  const std::chrono::duration<double, std::milli> took = SteadyClock::now() - accepted;
  return Answered{std::move(request), response.status, took.count()};
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(BridgeHandler& handler, const std::string& host, int port, RequestLog log,
       FailureLog on_failure)
      : handler_(handler),
        log_(std::move(log)),
        on_failure_(std::move(on_failure)),
        acceptor_(context_),
        signals_(context_),
        reaper_(context_),
        backoff_(context_),
        admission_(raise_descriptor_limit()) {
    error_code ec;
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
      ec = error_code(errno, boost::system::system_category());
    }
    if (!ec) accept_only_with_data(static_cast<std::uintptr_t>(acceptor_.native_handle()));
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    // Workers take waiting connections from it too, and must never block there.
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) {
      // A taken port is what users meet most, and not every system has a text for it (Wine).
      const std::string why =
          ec == net::error::address_in_use ? "the port is already in use" : ec.message();
      throw IoError("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
    }
  }

  ~Impl() { finish(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void serve_forever(const std::function<void()>& on_stop) {
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](error_code ec, int) {
      if (!ec) shut_down();
    });
    accept_next();
    context_.run();
    shut_down();
    if (on_stop) on_stop();
    finish();
  }

  void stop() {
    net::post(context_, [this] { shut_down(); });
  }

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };

  void accept_next() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        dispatch(std::make_shared<Connection>(std::move(socket)));
      } else if (out_of_resources(ec)) {
        // Accepting again at once would fail again at once: the loop would spin at full
        // speed. Free a descriptor and give the system a moment.
        admission_.make_room();
        backoff_.expires_after(kAcceptBackoff);
        backoff_.async_wait([this](error_code wait_ec) {
          if (!wait_ec) accept_next();
        });
        return;
      }
      accept_next();
    });
  }

  static bool out_of_resources(const error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
  }

  // Every connection gets a thread of its own: an idle worker when there is one, a new
  // thread otherwise.
  void dispatch(std::shared_ptr<Connection> connection) {
    if (!admission_.admit(connection)) {
      connection->close();
      return;
    }
    std::unique_lock lock(mutex_);
    pending_.push_back(std::move(connection));
    if (idle_workers_ >= pending_.size()) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    try {
      auto& worker = workers_.emplace_back();
      worker.thread = std::thread([this, &worker] { work(worker); });
      if (!reaping_) schedule_reaping();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is dropped, as an overloaded server would.
      workers_.pop_back();
      auto dropped = std::move(pending_.back());
      pending_.pop_back();
      lock.unlock();
      dropped->close();
      admission_.finished(dropped);
    }
  }

  void work(Worker& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_workers_;
      const bool got =
          wake_.wait_for(lock, kWorkerIdleTime, [this] { return stopping_ || !pending_.empty(); });
      --idle_workers_;
      if (stopping_ || !got) break;
      auto connection = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      auto turn = SteadyClock::now();
      for (; connection; connection = take_waiting()) {
        serve(connection);
        // Left to the system, a worker that never waits is preempted when its time slice
        // ends, which is in the middle of some request, and that request then waits for
        // every other thread's slice (milliseconds). Giving way between two requests keeps
        // that wait off the requests.
        if (const auto now = SteadyClock::now(); now - turn >= kTurn) {
          std::this_thread::yield();
          turn = SteadyClock::now();
        }
      }
      lock.lock();
    }
    self.finished = true;
  }

  void serve(const std::shared_ptr<Connection>& connection) {
    std::optional<Answered> answered;
    guarded([&] { answered = connection->serve(handler_, admission_); });
    connection->close();
    admission_.finished(connection);
    // Told once the connection's slot is free again: the log's file is one for every
    // connection, and a client that has its reply must not keep a slot taken (and newer
    // clients out) while its line waits for the file.
    if (answered && log_) guarded([&] { log_(answered->request, answered->status, answered->ms); });
  }

  // A failing connection ends alone; the server goes on.
  template <typename Work>
  void guarded(Work&& work) {
    try {
      work();
    } catch (const std::exception& e) {
      if (on_failure_) on_failure_(e.what());
    } catch (...) {
      if (on_failure_) on_failure_("unknown error");
    }
  }

  // A connection already waiting, taken by a worker that has just finished one: under a
  // stream of requests this spares each the hand-over from the listening thread, two thread
  // switches. First one the listening thread has queued: the worker woken for it may wait
  // for a processor for milliseconds, while this one runs now. Nothing when none waits, the
  // listener is closed or there is no room.
  std::shared_ptr<Connection> take_waiting() {
    {
      std::lock_guard lock(mutex_);
      if (!pending_.empty()) {
        auto connection = std::move(pending_.front());
        pending_.pop_front();
        return connection;
      }
    }
    std::optional<std::uintptr_t> native;
    {
      std::shared_lock lock(listener_mutex_);
      if (!acceptor_.is_open()) return nullptr;
      native = accept_waiting_connection(static_cast<std::uintptr_t>(acceptor_.native_handle()));
    }
    if (!native) return nullptr;
    tcp::socket socket(context_);
    error_code ec;
    socket.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(*native), ec);
    if (ec) {
      close_socket(*native);
      return nullptr;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!admission_.admit(connection)) {
      connection->close();
      return nullptr;
    }
    return connection;
  }

  // Runs on the listening thread while workers live: an idle bridge has none to reap, and a
  // timer that fired every second regardless would wake it for nothing.
  void schedule_reaping() {
    reaping_ = true;
    reaper_.expires_after(1s);
    reaper_.async_wait([this](error_code ec) {
      if (ec) {
        reaping_ = false;
        return;
      }
      if (reap()) {
        schedule_reaping();
      } else {
        reaping_ = false;
      }
    });
  }

  // Joins the workers that have finished; returns whether any still live.
  bool reap() {
    std::list<Worker> done;
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->finished) done.splice(done.end(), workers_, it);
        it = next;
      }
      idle = workers_.empty();
    }
    for (auto& worker : done) worker.thread.join();
    // After a burst the allocator keeps the bodies' memory for reuse; an idle bridge should
    // weigh what it weighed before.
    if (!done.empty() && idle) release_free_memory();
    return !idle;
  }

  void shut_down() {
    error_code ignored;
    {
      std::unique_lock lock(listener_mutex_);
      acceptor_.close(ignored);
    }
    signals_.cancel(ignored);
    reaper_.cancel();
    backoff_.cancel();
  }

  void finish() {
    shut_down();
    std::list<Worker> workers;
    std::deque<std::shared_ptr<Connection>> pending;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      pending.swap(pending_);
      workers.swap(workers_);
    }
    admission_.interrupt_all();
    for (auto& connection : pending) {
      connection->close();
      admission_.finished(connection);
    }
    wake_.notify_all();
    for (auto& worker : workers) worker.thread.join();
  }

  BridgeHandler& handler_;
  const RequestLog log_;
  const FailureLog on_failure_;
  net::io_context context_{1};
  // Guarded by listener_mutex_ where workers accept on it: closing, against their accepting
  // (the listening thread alone does the rest).
  tcp::acceptor acceptor_;
  std::shared_mutex listener_mutex_;
  net::signal_set signals_;
  net::steady_timer reaper_;
  // Whether the reaper's timer is set; the listening thread's alone.
  bool reaping_ = false;
  net::steady_timer backoff_;
  Admission admission_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Connection>> pending_;
  std::list<Worker> workers_;
  std::size_t idle_workers_ = 0;
  bool stopping_ = false;
};

HttpServer::HttpServer(BridgeHandler& handler, const std::string& host, int port, RequestLog log,
                       FailureLog on_failure)
    : impl_(std::make_unique<Impl>(handler, host, port, std::move(log), std::move(on_failure))) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port(); }

void HttpServer::serve_forever(const std::function<void()>& on_stop) {
  impl_->serve_forever(on_stop);
}

void HttpServer::stop() { impl_->stop(); }

}  // namespace bridge
