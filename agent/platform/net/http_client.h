#pragma once
// The bridge's HTTP client: the rules every transfer follows, whatever transport performs
// its requests. Redirects are followed here, hop by hop, so that the credential rules apply
// to every hop; user information in a URL is never sent; the stall rule and the time limits
// are judged here. A transport (http_transport.h) only performs one request.
// Thread-safe: every call uses its own connections.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/files/files.h"
#include "agent/platform/net/http_transport.h"
#include "agent/platform/system/clock.h"

namespace bridge {

// How far one transfer has come; written by the transfer's thread, read by the feed.
struct TransferCounter {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{-1};  // unknown until the length is announced
};

struct HttpHeader {
  std::string name;
  std::string value;
  // A credential: sent only while the request stays on the origin of the first URL.
  bool origin_bound = false;
};

struct TransferLimits {
  // Limit for the connection and for each wait for data, not for the whole transfer.
  long timeout_seconds = 120;
  // A transfer slower than this on average over `timeout_seconds` is given up as stalled.
  long min_bytes_per_second = 1;
  // When it becomes true, the transfer is abandoned with a TransferError.
  const std::atomic<bool>* cancel = nullptr;
  // Where the transfer reports how far it has come, if anywhere. A reply that carries a
  // part of its resource (206) counts from where that part begins.
  TransferCounter* counter = nullptr;
  // The window `min_bytes_per_second` is averaged over; 0: `timeout_seconds`.
  long stall_window_seconds = 0;

  long stall_window() const {
    return stall_window_seconds > 0 ? stall_window_seconds : timeout_seconds;
  }
};

// Where the body of a GET's final reply goes, chosen once its head is known. An empty piece
// tells that the body has paused for a while: what the sink holds back should go where it
// lasts (NewFile::write takes it so).
using BodySink = std::function<void(const char* data, std::size_t size)>;
using ChooseSink = std::function<BodySink(const HttpResponseHead& head)>;

// The length a 2xx reply announces for its body, when it announces one.
using CreateTarget = std::function<std::unique_ptr<NewFile>(std::optional<std::int64_t> length)>;

struct HttpReply {
  long status = 0;
  std::string body;
};

// Redirects followed in a row before a transfer fails.
inline constexpr int kMaxRedirects = 10;

// Judges the stall rule by `clock`'s steady seconds.
class HttpClient final {
 public:
  HttpClient(HttpTransport& transport, const Clock& clock) : transport_(transport), clock_(clock) {}
  // By the system's clock, for callers that keep none of their own.
  explicit HttpClient(HttpTransport& transport) : HttpClient(transport, system_clock()) {}

  // GETs `url` with `headers` in order (origin-bound ones only while the request stays on
  // the origin of `url`). Every redirect (301, 302, 303, 307, 308) is followed with a GET,
  // up to kMaxRedirects. `choose_sink` is called with the head of the final 2xx reply and
  // returns where its body goes. Fails with BadValue ("unknown url type: <url>") before any
  // request when `url` is not http or https, with TransferError for no connection, a
  // time-out, a stall, a cancel, a status other than 2xx after redirects (with the status)
  // or a body cut short, and with what `choose_sink` or the sink raise.
  void get(const std::string& url, const std::vector<HttpHeader>& headers,
           const ChooseSink& choose_sink, const TransferLimits& limits);

  // GETs `url` as `get` does and streams a 2xx body into the file that `create_target`
  // creates once the reply's status is known, and returns that file finished (flushed and
  // closed) but not yet committed: the caller decides when it takes its name. `bearer` is
  // sent as "Authorization: Bearer <bearer>" while the request stays on the origin of `url`;
  // empty: no such header. A failure removes the partly written file.
  std::unique_ptr<NewFile> download(const std::string& url, const std::string& bearer,
                                    const CreateTarget& create_target,
                                    const TransferLimits& limits);

  // POSTs the bytes of `file` to `url` with `headers` in order (which must include
  // Content-Type and Content-Length), streamed with the stated length, never chunked. A 301,
  // 302 or 303 is followed with a GET without body (and without the headers that describe
  // the body); origin-bound headers are dropped once the request leaves the origin of `url`.
  // A 307 or 308, a status other than 2xx, or a transfer problem fails with TransferError
  // (with the server's status and reply body when it answered); a header value holding a
  // line break fails with BadValue before any request.
  HttpReply post_file(const std::string& url, const std::vector<HttpHeader>& headers,
                      InputFile& file, const TransferLimits& limits);

 private:
  HttpTransport& transport_;
  const Clock& clock_;
};

// The client above over the system's transport.
std::unique_ptr<NewFile> http_download(const std::string& url, const std::string& bearer,
                                       const CreateTarget& create_target,
                                       const TransferLimits& limits);
HttpReply http_post_file(const std::string& url, const std::vector<HttpHeader>& headers,
                         InputFile& file, const TransferLimits& limits);

// A "Content-Range: bytes <first>-<last>/<complete>" value ("*" for an unknown complete
// length); nothing when the value has another form or does not add up.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> complete;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace bridge
