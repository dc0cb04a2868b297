#pragma once
// One accepted connection and its single request: reads the head, asks the handler, reads the
// body it asked for, sends the reply and ends. Socket calls block the connection's own thread,
// each wait bounded by a deadline of the clock it is given; `interrupt` and `close` may be
// called from any thread. Admission decides whether its body may be held (see admission.h).

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/api/bridge_handler.h"
#include "agent/api/request_parser.h"
#include "agent/common/mutex.h"
#include "agent/platform/system/clock.h"

namespace bridge {

class Admission;

// What the log is told of a request that got a reply.
struct Answered {
  HttpRequest request;
  int status = 0;
  double ms = 0;  // from accepting the connection to the reply's last byte
};

class Connection final {
 public:
  // A request's head may be this large at most.
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  Connection(boost::asio::ip::tcp::socket socket, const Clock& clock);

  // Reads the request, answers it and ends the connection; what was answered, if anything.
  std::optional<Answered> serve(BridgeHandler& handler, Admission& admission);

  // Wakes the connection's thread and makes it give up; safe once the socket is closed.
  void interrupt();

  void close();

 private:
  friend class Admission;

  // The head of the request, parsed into `parser`; false when there is none to answer or it
  // was refused already (`buffer` holds what came after the head).
  bool read_head(RequestParser& parser, std::string& buffer, double deadline);
  // The body of `length` bytes after the head: complete or malformed, nothing when the
  // connection gave up on it (`buffer` is left holding what came last).
  std::optional<RequestParser::Progress> read_body(RequestParser& parser, std::string& buffer,
                                                   std::size_t length, double deadline);
  // Whether the program at the other end runs as another user of this machine; a peer that
  // cannot be told (another machine, a system without the lookup) is not refused.
  bool is_from_other_user() const;
  bool wait(bool for_writing, double deadline);
  // Appends what the client sends next; false at its end, on an error or past the deadline.
  bool read_more(std::string& into, double deadline);
  bool write_all(std::string_view bytes, double deadline);
  // Sends the reply and ends the connection. `unread`: the client sent or announced more than
  // was read.
  void reply(const HttpResponse& response, bool unread = true);

  boost::asio::ip::tcp::socket socket_;
  const Clock& clock_;
  // Here rather than on the stack: the system keeps the stacks of ended threads for reuse,
  // with whatever they touched.
  std::array<char, 16384> chunk_;
  Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  // Admission's, kept under Admission's lock: the analysis cannot name another object's
  // mutex from here, so these carry no mark.
  bool receiving_ = true;
  bool evicted_ = false;
  std::size_t body_reserved_ = 0;
};

}  // namespace bridge
