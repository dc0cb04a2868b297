#pragma once
// Parsing of an HTTP/1.x request head (request line and header fields).

#include <optional>
#include <string_view>

#include "agent/api/bridge_handler.h"

namespace bridge {

// The method, target and header fields of a request head (the bytes before the blank line
// that ends it; lines end in CR LF or LF). Nothing when the head is not a well-formed HTTP/1.x
// request: a request line other than "METHOD TARGET HTTP/1.n", or a header line without a
// field name.
std::optional<HttpRequest> parse_request_head(std::string_view head);

}  // namespace bridge
