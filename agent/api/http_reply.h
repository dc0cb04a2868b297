#pragma once
// The bytes of a reply as the server sends them: the HTTP/1.0 status line, the server's own
// identification and date, the handler's headers, then the body (none for HEAD). Pure
// functions of their arguments; the server hands in the time.

#include <string>

#include "agent/api/bridge_handler.h"

namespace bridge {

// The IMF-fixdate of `wall_seconds` (seconds since the Unix epoch, fraction ignored), as the
// Date header carries it: "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(double wall_seconds);

// `response` ready for the socket, dated `wall_seconds`.
std::string serialize_reply(const HttpResponse& response, double wall_seconds);

}  // namespace bridge
