#pragma once
// The bridge's HTTP/1.0 server: one thread per connection, one request per connection,
// replies closed after sending. A connection that has not delivered its whole request within
// 30 seconds is closed without a reply. Stopping closes the listener, cancels every waiting
// connection, and joins every thread the server started. Its parts: Connection (one
// request's I/O, http_connection.h), Admission (what clients may hold, admission.h) and the
// reply's bytes (http_reply.h); this class accepts and hands connections to worker threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/platform/system/clock.h"

namespace bridge {

class BridgeHandler;
struct HttpRequest;

// Told of every request that got a reply, once its connection is closed: the request (its
// body already read), the reply's status, and the milliseconds from accepting the connection
// to the reply's last byte.
using RequestLog = std::function<void(const HttpRequest& request, int status, double ms)>;

// Told why a connection ended without a reply through a failure of the server's own (no
// memory, say); the other connections go on.
using FailureLog = std::function<void(std::string_view what)>;

class HttpServer final {
 public:
  // Binds `host`:`port` over IPv4 with address reuse. Fails with IoError when the address
  // cannot be had (not an IPv4 address of this machine, or the port is taken). `clock` dates
  // the replies and times the connections' deadlines.
  HttpServer(BridgeHandler& handler, const Clock& clock, const std::string& host, int port,
             RequestLog log = {}, FailureLog on_failure = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port (useful when 0 was asked for).
  std::uint16_t port() const;

  // Serves on the calling thread until SIGINT or SIGTERM arrives or `stop` is called, then
  // closes the listener, calls `on_stop` (to cut short work that would hold a connection
  // thread), and joins every connection thread.
  void serve_forever(const std::function<void()>& on_stop = {});

  // Ends `serve_forever`; callable from any thread.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge
