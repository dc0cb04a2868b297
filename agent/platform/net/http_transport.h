#pragma once
// The system's part of an HTTP transfer: one request sent and its one reply read, over http
// or https, through the system's proxy settings and trust store. A transport follows no
// redirect, adds no credential and judges no speed: those rules live once, above every
// transport, in http_client.h. Thread-safe: every call uses its own connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/common/rate_limit.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/clock.h"

namespace bridge {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct OutgoingRequest {
  std::string method = "GET";  // "GET" or "POST"
  // Absolute http or https, without user information and without fragment.
  std::string url;
  // Sent as given and in this order; no value holds a line break.
  HeaderLines headers;
  // A POST's body, streamed with exactly `body_length` bytes, never chunked.
  InputFile* body = nullptr;
  std::int64_t body_length = 0;
  // Limit for the connection and for each wait for data, not for the whole exchange.
  long timeout_seconds = 120;
};

// The status and headers of a reply, in the order they came.
struct HttpResponseHead {
  long status = 0;
  HeaderLines headers;

  // The first value of `name` (letter case ignored), without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Length, when the reply announces one.
  std::optional<std::int64_t> content_length() const;
};

// Whoever runs an exchange hears of it here, on the exchange's thread unless said otherwise.
// What `head` or `body` throw ends the exchange and comes out of `perform` as it was thrown.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  // The final reply's status and headers, before any byte of its body.
  virtual void head(const HttpResponseHead& head) = 0;
  // The next piece of the reply's body. An empty piece tells that the body has paused (a
  // transport may tell it, on the thread that hands the pieces).
  virtual void body(const char* data, std::size_t size) = 0;
  // How many bytes of the request body were sent and of the reply body received so far.
  // Called about once a second or more often for as long as the exchange runs, also while
  // nothing moves, possibly from another thread. A reason returned abandons the exchange.
  virtual std::optional<std::string> check(std::int64_t sent, std::int64_t received) = 0;
  // The exchange was just held back for `seconds` by a bandwidth limit, on the thread that
  // moves its body: time in which it could not have moved.
  virtual void held(double /*seconds*/) {}
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Performs `request` once. Fails with TransferError for no connection, a time-out, a reply
  // that cannot be read, a body shorter than its announced length (these last with
  // TransferError::Cause::connection_lost when the connection ended early) or an exchange
  // abandoned by `check` (its reason in the text), and with what `exchange` throws.
  virtual void perform(const OutgoingRequest& request, HttpExchange& exchange) = 0;
};

// What every request of the bridge names itself with ("User-Agent"):
// "tevak-jianying-bridge/<version> (<system>)", so that a platform's logs tell it apart.
std::string user_agent();

// What a transfer that a proxy refused with 407 says, naming the proxy (`host`, when known)
// and what the person can do.
std::string proxy_refused_text(std::string_view host);

// The system's transport: libcurl, or WinHTTP on Windows. `clock` times how long a body has
// not come on (libcurl tells such a pause; WinHTTP has none of its own to time) and paces
// the bodies to `bandwidth`, when given: every request body's bytes count against its upload
// limit and every reply body's against its download limit, shared by all the requests this
// transport performs at once.
class SystemHttpTransport final : public HttpTransport {
 public:
  explicit SystemHttpTransport(const Clock& clock, Bandwidth* bandwidth = nullptr)
      : clock_(clock), bandwidth_(bandwidth) {}
  SystemHttpTransport() : SystemHttpTransport(system_clock()) {}

  void perform(const OutgoingRequest& request, HttpExchange& exchange) override;

 private:
  const Clock& clock_;
  Bandwidth* bandwidth_;
};

}  // namespace bridge
