// The request parser: heads and bodies arriving in any pieces, what it refuses, and the
// Content-Length it leaves to the handler.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/api/request_parser.h"

namespace bridge {
namespace {

using Progress = RequestParser::Progress;

struct Parsed {
  Progress progress = Progress::more;
  std::size_t head_size = 0;
  HttpRequest request;
  bool body_allowed = true;
};

// Gives `raw` to a parser `piece` bytes at a time, as a connection receives it.
Parsed parse_head(const std::string& raw, std::size_t piece, std::size_t limit = 1024) {
  RequestParser parser(limit);
  Parsed parsed;
  std::string received;
  for (std::size_t at = 0; at < raw.size() && parsed.progress == Progress::more; at += piece) {
    received += raw.substr(at, piece);
    parsed.progress = parser.read_head(received);
  }
  parsed.head_size = parser.head_size();
  parsed.request = parser.request();
  parsed.body_allowed = parser.body_allowed();
  return parsed;
}

std::string headers_of(const HttpRequest& request) {
  std::string out;
  for (const auto& h : request.headers) out += h.name + "=" + h.value + ";";
  return out;
}

TEST(RequestParser, HeadsInAnyPiecesGiveTheRequestAsSent) {
  const struct {
    const char* label;
    std::string raw;
    Progress progress;
    std::string method, target, headers;
    bool body_allowed;
  } cases[] = {
      {"plain GET", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Progress::complete, "GET",
       "/health", "Host=127.0.0.1;", true},
      {"HTTP/1.0 without fields", "GET /health HTTP/1.0\r\n\r\n", Progress::complete, "GET",
       "/health", "", true},
      {"target kept as sent", "GET //v1/%68ealth?x=1#f HTTP/1.0\r\n\r\n", Progress::complete, "GET",
       "//v1/%68ealth?x=1#f", "", true},
      {"unknown method kept", "PATCH /x HTTP/1.0\r\n\r\n", Progress::complete, "PATCH", "/x", "",
       true},
      {"values trimmed, names as sent, order kept",
       "POST /v1/handoffs HTTP/1.0\r\norigin:   http://a  \r\nX-Two: 2\r\nx-two: 3\r\n\r\n",
       Progress::complete, "POST", "/v1/handoffs", "origin=http://a;X-Two=2;x-two=3;", true},
      {"UTF-8 in a value", "GET / HTTP/1.0\r\nOrigin: http://\xe4\xb8\xad\r\n\r\n",
       Progress::complete, "GET", "/", "Origin=http://\xe4\xb8\xad;", true},
      {"length the handler judges: text",
       "POST /v1/handoffs HTTP/1.0\r\nContent-Length: 12abc\r\nOrigin: http://a\r\n\r\n",
       Progress::complete, "POST", "/v1/handoffs", "Content-Length=12abc;Origin=http://a;", false},
      {"length the handler judges: negative, any case",
       "POST /x HTTP/1.1\r\nHost: h\r\ncOnTeNt-LeNgTh: -1\r\n\r\n", Progress::complete, "POST",
       "/x", "Host=h;cOnTeNt-LeNgTh=-1;", false},
      {"length the handler judges: empty", "POST /x HTTP/1.0\r\nContent-Length:\r\n\r\n",
       Progress::complete, "POST", "/x", "Content-Length=;", false},
      {"a field named like the hidden one is no length",
       "POST /x HTTP/1.0\r\n~ontent-Length: 5\r\nContent-Length: x\r\n\r\n", Progress::complete,
       "POST", "/x", "~ontent-Length=5;Content-Length=x;", false},
      {"a readable length", "POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\n", Progress::complete,
       "POST", "/x", "Content-Length=5;", true},
      {"not HTTP", "hello\r\n\r\n", Progress::malformed, "", "", "", true},
      {"field without a colon", "GET /health HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n",
       Progress::malformed, "", "", "", true},
      {"version not 1.x", "GET /health HTTP/x.y\r\n\r\n", Progress::malformed, "", "", "", true},
      {"escape in a value", "GET / HTTP/1.1\r\nHost: h\r\nOrigin: \x1b[31m\r\n\r\n",
       Progress::malformed, "", "", "", true},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", Progress::malformed, "", "",
       "", true},
      {"two lengths that differ",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       Progress::malformed, "", "", "", true},
      {"length and chunked",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       Progress::malformed, "", "", "", true},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       Progress::malformed, "", "", "", true},
      {"head not ended yet", "GET / HTTP/1.1\r\nHost: h\r\n", Progress::more, "", "", "", true},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.raw.size()}) {
      const auto parsed = parse_head(c.raw, piece);
      const auto label = std::string(c.label) + " in pieces of " + std::to_string(piece);
      ASSERT_EQ(parsed.progress, c.progress) << label;
      if (c.progress != Progress::complete) continue;
      EXPECT_EQ(parsed.head_size, c.raw.size()) << label;
      EXPECT_EQ(parsed.request.method, c.method) << label;
      EXPECT_EQ(parsed.request.target, c.target) << label;
      EXPECT_EQ(headers_of(parsed.request), c.headers) << label;
      EXPECT_EQ(parsed.body_allowed, c.body_allowed) << label;
    }
  }
}

TEST(RequestParser, TheBodyIsExactlyTheLengthAskedFor) {
  const std::string head =
      "POST /v1/handoffs/check HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    RequestParser parser(1024);
    // The head's first bytes of body come with it; what follows the body is not used.
    const std::string received = head + "0123";
    ASSERT_EQ(parser.read_head(received), Progress::complete);
    ASSERT_EQ(parser.head_size(), head.size());
    parser.expect_body(10);
    auto progress = parser.read_body(std::string_view(received).substr(parser.head_size()));
    const std::string rest = "456789trailing bytes";
    for (std::size_t at = 0; at < rest.size() && progress == Progress::more; at += piece) {
      progress = parser.read_body(rest.substr(at, piece));
    }
    EXPECT_EQ(progress, Progress::complete) << piece;
    EXPECT_EQ(parser.request().body, "0123456789") << piece;
  }

  // A length other than the one the head gave, or one Beast did not read, is not read by.
  RequestParser other(1024);
  ASSERT_EQ(other.read_head(head), Progress::complete);
  other.expect_body(11);
  EXPECT_EQ(other.read_body("0123456789x"), Progress::malformed);
  RequestParser refused(1024);
  ASSERT_EQ(refused.read_head("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n"),
            Progress::complete);
  refused.expect_body(5);
  EXPECT_EQ(refused.read_body("12345"), Progress::malformed);
}

// What HTTP/1.1 leaves to the server: one Host, a chunked body alone, the absolute form.
TEST(RequestParser, FramingIsJudgedAsHttpSays) {
  const struct {
    const char* label;
    std::string raw;
    Progress progress;
    std::string target, host;  // of a complete head
    bool chunked;
  } cases[] = {
      {"no Host in HTTP/1.1", "GET /health HTTP/1.1\r\n\r\n", Progress::malformed, "", "", false},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", Progress::malformed,
       "", "", false},
      {"two Host fields in HTTP/1.0", "GET /health HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n",
       Progress::malformed, "", "", false},
      {"chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       Progress::complete, "/x", "h", true},
      {"chunked in any case, with empty list elements",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: , CHUNKED ,\r\n\r\n", Progress::complete,
       "/x", "h", true},
      {"a coding not known", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       Progress::malformed, "", "", false},
      {"a coding not known, then a length",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
       Progress::malformed, "", "", false},
      {"a length, then a coding not known",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n",
       Progress::malformed, "", "", false},
      {"chunked, then a length",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       Progress::malformed, "", "", false},
      {"chunked not last",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       Progress::malformed, "", "", false},
      {"a coding before chunked",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       Progress::malformed, "", "", false},
      {"chunked twice, in two fields",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       Progress::malformed, "", "", false},
      {"an empty coding", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n",
       Progress::malformed, "", "", false},
      {"chunked in HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       Progress::malformed, "", "", false},
      {"absolute form", "GET http://127.0.0.1:8787/health?x=1 HTTP/1.1\r\nHost: other\r\n\r\n",
       Progress::complete, "/health?x=1", "127.0.0.1:8787", false},
      {"absolute form, scheme in capitals, no path",
       "GET HTTPS://localhost HTTP/1.1\r\nHost: localhost\r\n\r\n", Progress::complete, "/",
       "localhost", false},
      {"absolute form, a query without a path", "GET http://[::1]:80?q HTTP/1.0\r\n\r\n",
       Progress::complete, "/?q", "[::1]:80", false},
      {"absolute form with user information",
       "GET http://u@127.0.0.1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Progress::malformed, "",
       "", false},
      {"absolute form without a host", "GET http:///health HTTP/1.1\r\nHost: h\r\n\r\n",
       Progress::malformed, "", "", false},
      {"a path that only looks absolute", "GET /http://x HTTP/1.1\r\nHost: h\r\n\r\n",
       Progress::complete, "/http://x", "h", false},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, c.raw.size()}) {
      RequestParser parser(1024);
      Progress progress = Progress::more;
      std::string received;
      for (std::size_t at = 0; at < c.raw.size() && progress == Progress::more; at += piece) {
        received += c.raw.substr(at, piece);
        progress = parser.read_head(received);
      }
      const auto label = std::string(c.label) + " in pieces of " + std::to_string(piece);
      ASSERT_EQ(progress, c.progress) << label;
      if (progress != Progress::complete) continue;
      EXPECT_EQ(parser.request().target, c.target) << label;
      EXPECT_EQ(parser.request().header("Host").value_or("(none)"), c.host) << label;
      EXPECT_EQ(parser.chunked(), c.chunked) << label;
    }
  }
}

// A chunked body in any pieces: its chunks joined, its trailer not taken for the head's
// fields, its limit kept.
TEST(RequestParser, AChunkedBodyIsReadWithinItsLimit) {
  const std::string head =
      "POST /v1/handoffs HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body =
      "4\r\n{\"a\"\r\nA;ext=1\r\n: \"012345\"\r\n1\r\n}\r\n0\r\nOrigin: http://x\r\n\r\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, body.size()}) {
    RequestParser parser(1024);
    ASSERT_EQ(parser.read_head(head), Progress::complete);
    ASSERT_TRUE(parser.chunked());
    parser.expect_body(100);
    auto progress = Progress::more;
    for (std::size_t at = 0; at < body.size() && progress == Progress::more; at += piece) {
      progress = parser.read_body(body.substr(at, piece));
    }
    EXPECT_EQ(progress, Progress::complete) << piece;
    EXPECT_EQ(parser.request().body, "{\"a\": \"012345\"}") << piece;
    EXPECT_FALSE(parser.request().header("Origin")) << piece;
    EXPECT_FALSE(parser.left_unread(head)) << piece;
  }

  const struct {
    const char* label;
    std::string body;
    std::size_t limit;
  } refused[] = {
      {"over the limit in one chunk", "b\r\n01234567890\r\n0\r\n\r\n", 10},
      {"over the limit in two chunks", "6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n", 10},
      {"a size that is no number", "zz\r\n0\r\n\r\n", 10},
      {"a chunk longer than its size", "2\r\n012\r\n0\r\n\r\n", 10},
  };
  for (const auto& c : refused) {
    RequestParser parser(1024);
    ASSERT_EQ(parser.read_head(head), Progress::complete);
    parser.expect_body(c.limit);
    EXPECT_EQ(parser.read_body(c.body), Progress::malformed) << c.label;
  }
}

// What decides whether the connection waits for the client before closing.
TEST(RequestParser, SaysWhetherTheClientSentMoreThanWasRead) {
  const struct {
    const char* label;
    std::string received;
    std::size_t body;  // asked for by the handler; 0: none read
    bool unread;
  } cases[] = {
      {"a GET read to its end", "GET /health HTTP/1.0\r\n\r\n", 0, false},
      {"bytes after a GET", "GET /health HTTP/1.0\r\n\r\nmore", 0, true},
      {"a body announced and refused", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n",
       0, true},
      {"a length the handler judges", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 0,
       true},
      {"a chunked body", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
       true},
      {"a body read to its end", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}", 2,
       false},
      {"bytes after the body", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}x", 2,
       true},
      {"a body cut short", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n{}", 3, true},
  };
  for (const auto& c : cases) {
    RequestParser parser(1024);
    ASSERT_EQ(parser.read_head(c.received), Progress::complete) << c.label;
    if (c.body > 0) {
      parser.expect_body(c.body);
      parser.read_body(std::string_view(c.received).substr(parser.head_size()));
    }
    EXPECT_EQ(parser.left_unread(c.received), c.unread) << c.label;
  }
}

}  // namespace
}  // namespace bridge
