#include "agent/api/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <list>
#include <optional>
#include <thread>

#include "agent/api/admission.h"
#include "agent/api/bridge_handler.h"
#include "agent/api/http_connection.h"
#include "agent/common/errors.h"
#include "agent/common/mutex.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// A worker that has had no connection for this long (seconds) ends; the next busy moment
// starts new ones, so an idle bridge keeps no threads beyond its own.
constexpr double kWorkerIdleTime = 2;
constexpr auto kAcceptBackoff = 10ms;
// A worker that has served connections one after another for this long (seconds) lets the
// other threads run before it takes the next one.
constexpr double kTurn = 300e-6;

bool out_of_resources(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

// A failing connection ends alone; the server goes on.
template <typename Work>
void guarded(const FailureLog& on_failure, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    if (on_failure) on_failure(e.what());
  } catch (...) {
    if (on_failure) on_failure("unknown error");
  }
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(BridgeHandler& handler, const Clock& clock, const std::string& host, int port,
       RequestLog log, FailureLog on_failure)
      : handler_(handler),
        clock_(clock),
        log_(std::move(log)),
        on_failure_(std::move(on_failure)),
        acceptor_(context_),
        signals_(context_),
        reaper_(context_),
        backoff_(context_),
        admission_(raise_descriptor_limit()) {
    listen(host, port);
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
    // Set and read under mutex_ (which the analysis cannot name from inside a list's
    // element).
    bool finished = false;
  };

  void listen(const std::string& host, int port);
  void accept_next();
  void dispatch(std::shared_ptr<Connection> connection) EXCLUDES(mutex_);
  bool start_worker() REQUIRES(mutex_);
  void work(Worker& self) EXCLUDES(mutex_);
  bool wait_for_connection(MutexLock& lock) REQUIRES(mutex_);
  void serve_in_turn(std::shared_ptr<Connection> connection) EXCLUDES(mutex_);
  void serve(const std::shared_ptr<Connection>& connection);
  std::shared_ptr<Connection> take_waiting() EXCLUDES(mutex_, listener_mutex_);
  std::shared_ptr<Connection> accept_waiting() EXCLUDES(listener_mutex_);
  void schedule_reaping();
  bool reap() EXCLUDES(mutex_);
  void shut_down() EXCLUDES(listener_mutex_);
  void finish() EXCLUDES(mutex_);

  BridgeHandler& handler_;
  const Clock& clock_;
  const RequestLog log_;
  const FailureLog on_failure_;
  net::io_context context_{1};
  // Closing it is kept from the workers' accepting on it by listener_mutex_; the listening
  // thread, the only one that closes it, uses it without the lock otherwise, which the
  // analysis cannot tell apart: so no mark.
  tcp::acceptor acceptor_;
  SharedMutex listener_mutex_;
  net::signal_set signals_;
  net::steady_timer reaper_;
  // Whether the reaper's timer is set; the listening thread's alone.
  bool reaping_ = false;
  net::steady_timer backoff_;
  Admission admission_;

  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Connection>> pending_ GUARDED_BY(mutex_);
  std::list<Worker> workers_ GUARDED_BY(mutex_);
  std::size_t idle_workers_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

void HttpServer::Impl::listen(const std::string& host, int port) {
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

void HttpServer::Impl::accept_next() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      dispatch(std::make_shared<Connection>(std::move(socket), clock_));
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

// Every connection gets a thread of its own: an idle worker when there is one, a new
// thread otherwise.
void HttpServer::Impl::dispatch(std::shared_ptr<Connection> connection) {
  if (!admission_.admit(connection)) {
    connection->close();
    return;
  }
  MutexLock lock(mutex_);
  pending_.push_back(std::move(connection));
  if (idle_workers_ >= pending_.size()) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  if (start_worker()) return;
  // No thread to be had: the connection is dropped, as an overloaded server would.
  auto dropped = std::move(pending_.back());
  pending_.pop_back();
  lock.unlock();
  dropped->close();
  admission_.finished(dropped);
}

// False when the system has no thread to give.
bool HttpServer::Impl::start_worker() {
  try {
    auto& worker = workers_.emplace_back();
    worker.thread = std::thread([this, &worker] { work(worker); });
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
  if (!reaping_) schedule_reaping();
  return true;
}

void HttpServer::Impl::work(Worker& self) {
  MutexLock lock(mutex_);
  while (wait_for_connection(lock)) {
    auto connection = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    serve_in_turn(std::move(connection));
    lock.lock();
  }
  self.finished = true;
}

// Waits, idle, until a connection is pending; false when the server stops or none came for
// kWorkerIdleTime.
bool HttpServer::Impl::wait_for_connection(MutexLock& lock) {
  ++idle_workers_;
  const double idle_until = clock_.steady_seconds() + kWorkerIdleTime;
  while (!stopping_ && pending_.empty()) {
    const double left = idle_until - clock_.steady_seconds();
    if (left <= 0) break;
    lock.wait_for(wake_, std::chrono::duration<double>(left));
  }
  --idle_workers_;
  return !stopping_ && !pending_.empty();
}

// Serves `connection`, then every one already waiting.
void HttpServer::Impl::serve_in_turn(std::shared_ptr<Connection> connection) {
  auto turn = clock_.steady_seconds();
  for (; connection; connection = take_waiting()) {
    serve(connection);
    // Left to the system, a worker that never waits is preempted when its time slice
    // ends, which is in the middle of some request, and that request then waits for
    // every other thread's slice (milliseconds). Giving way between two requests keeps
    // that wait off the requests.
    if (const auto now = clock_.steady_seconds(); now - turn >= kTurn) {
      std::this_thread::yield();
      turn = clock_.steady_seconds();
    }
  }
}

void HttpServer::Impl::serve(const std::shared_ptr<Connection>& connection) {
  std::optional<Answered> answered;
  guarded(on_failure_, [&] { answered = connection->serve(handler_, admission_); });
  connection->close();
  admission_.finished(connection);
  // Told once the connection's slot is free again: the log's file is one for every
  // connection, and a client that has its reply must not keep a slot taken (and newer
  // clients out) while its line waits for the file.
  if (answered && log_) {
    guarded(on_failure_, [&] { log_(answered->request, answered->status, answered->ms); });
  }
}

// A connection already waiting, taken by a worker that has just finished one: under a
// stream of requests this spares each the hand-over from the listening thread, two thread
// switches. First one the listening thread has queued: the worker woken for it may wait
// for a processor for milliseconds, while this one runs now. Nothing when none waits, the
// listener is closed or there is no room.
std::shared_ptr<Connection> HttpServer::Impl::take_waiting() {
  {
    MutexLock lock(mutex_);
    if (!pending_.empty()) {
      auto connection = std::move(pending_.front());
      pending_.pop_front();
      return connection;
    }
  }
  return accept_waiting();
}

// One the system holds for the listener, accepted on this thread.
std::shared_ptr<Connection> HttpServer::Impl::accept_waiting() {
  std::optional<std::uintptr_t> native;
  {
    ReaderLock lock(listener_mutex_);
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
  auto connection = std::make_shared<Connection>(std::move(socket), clock_);
  if (!admission_.admit(connection)) {
    connection->close();
    return nullptr;
  }
  return connection;
}

// Runs on the listening thread while workers live: an idle bridge has none to reap, and a
// timer that fired every second regardless would wake it for nothing.
void HttpServer::Impl::schedule_reaping() {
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
bool HttpServer::Impl::reap() {
  std::list<Worker> done;
  bool idle = false;
  {
    MutexLock lock(mutex_);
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

void HttpServer::Impl::shut_down() {
  error_code ignored;
  {
    WriterLock lock(listener_mutex_);
    acceptor_.close(ignored);
  }
  signals_.cancel(ignored);
  reaper_.cancel();
  backoff_.cancel();
}

void HttpServer::Impl::finish() {
  shut_down();
  std::list<Worker> workers;
  std::deque<std::shared_ptr<Connection>> pending;
  {
    MutexLock lock(mutex_);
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

HttpServer::HttpServer(BridgeHandler& handler, const Clock& clock, const std::string& host,
                       int port, RequestLog log, FailureLog on_failure)
    : impl_(std::make_unique<Impl>(handler, clock, host, port, std::move(log),
                                   std::move(on_failure))) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port(); }

void HttpServer::serve_forever(const std::function<void()>& on_stop) {
  impl_->serve_forever(on_stop);
}

void HttpServer::stop() { impl_->stop(); }

}  // namespace bridge
