#pragma once
// One HTTP/1.x request read from bytes as they arrive, on Beast's parser: the head (request
// line and header fields, at most `head_limit` bytes, lines ending in CR LF) and then, once
// the handler has said how much it wants, exactly that much body.
//
// The Content-Length field is the handler's to judge: its replies to a length that is no
// integer, or none, or too large are part of the interface. Beast refuses such a length
// before any field reaches us, so a head it refuses for its Content-Length alone is read
// again with that field hidden from Beast and given to the handler as it was sent; such a
// request never has its body read (`body_allowed` is false).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent/api/bridge_handler.h"

namespace bridge {

class RequestParser final {
 public:
  enum class Progress {
    more,      // give it more bytes
    complete,  // the head, or the body asked for, has arrived
    malformed  // the bytes are no HTTP/1.x request (or its head is too long)
  };

  explicit RequestParser(std::size_t head_limit);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // The head, from every byte received so far, the first included (what earlier calls have
  // seen is not parsed again). After `complete`, `head_size` bytes of them were the head.
  Progress read_head(std::string_view received);
  std::size_t head_size() const { return head_size_; }

  // The request of a complete head, its body still empty.
  HttpRequest& request() { return request_; }

  // Whether the framing allows reading a body (see above).
  bool body_allowed() const { return body_allowed_; }
  // Whether the body comes in chunks, its length known only at its end.
  bool chunked() const { return chunked_; }

  // The body, `length` bytes as the handler asked (for a chunked body: at most that many):
  // call `expect_body` once, then give every byte that came after the head to `read_body`
  // until it says `complete`. Bytes past the body are not used.
  void expect_body(std::size_t length);
  Progress read_body(std::string_view bytes);

  // Whether the client has sent, or announced, bytes that were not read: a body the head
  // announced and nobody read, or bytes past the request. Closing a connection with such
  // bytes unread makes the system reset it, which can destroy the reply in flight.
  bool left_unread(std::string_view received_with_head) const;

 private:
  class Beast;
  Progress reread_with_length_hidden(std::string_view received);
  Progress judge_head(int version);
  bool take_absolute_form();

  const std::size_t head_limit_;
  HttpRequest request_;
  std::unique_ptr<Beast> parser_;
  std::size_t used_ = 0;  // of the bytes received, those the parser has taken
  std::size_t head_size_ = 0;
  std::size_t expected_body_ = 0;
  bool past_body_ = false;  // bytes came after the body
  bool body_allowed_ = true;
  bool chunked_ = false;
  std::string pending_;  // body bytes received and not yet taken by Beast
};

}  // namespace bridge
