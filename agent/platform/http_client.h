#pragma once
// The bridge's HTTP client: a streamed GET into a new file and a streamed POST of a file,
// over http and https only, through the system's proxy settings and trust store. Redirects
// are followed by hand so that the bearer header never crosses to another origin.
// Thread-safe: every call uses its own connection.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/files.h"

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
  // Where the transfer reports how far it has come, if anywhere.
  TransferCounter* counter = nullptr;
  // The window `min_bytes_per_second` is averaged over; 0: `timeout_seconds`.
  long stall_window_seconds = 0;

  long stall_window() const {
    return stall_window_seconds > 0 ? stall_window_seconds : timeout_seconds;
  }
};

// The length a 2xx reply announces for its body, when it announces one.
using CreateTarget = std::function<std::unique_ptr<NewFile>(std::optional<std::int64_t> length)>;

// GETs `url` and streams a 2xx body into the file that `create_target` creates once the
// reply's status is known, and returns that file finished (flushed and closed) but not yet
// committed: the caller decides when it takes its name. `bearer` is sent as
// "Authorization: Bearer <bearer>" while the request stays on the origin of `url`; empty: no such
// header. Fails with BadValue ("unknown url type: <url>") before any request when `url` is not http
// or https, with TransferError for no connection, a time-out, a status other than 2xx after
// redirects or a body cut short, and with what `create_target` or the writes raise. A
// failure removes the partly written file.
std::unique_ptr<NewFile> http_download(const std::string& url, const std::string& bearer,
                                       const CreateTarget& create_target,
                                       const TransferLimits& limits);

struct HttpReply {
  long status = 0;
  std::string body;
};

// POSTs the bytes of `file` to `url` with `headers` in order (which must include
// Content-Type and Content-Length), streamed with the stated length, never chunked. A 301,
// 302 or 303 is followed with a GET without body (and without the headers that describe the
// body); origin-bound headers are dropped once the request leaves the origin of `url`. A 307 or
// 308, a status other than 2xx, or a transfer problem fails with TransferError (with the
// server's status and reply body when it answered).
HttpReply http_post_file(const std::string& url, const std::vector<HttpHeader>& headers,
                         InputFile& file, const TransferLimits& limits);

// The transfers above behind an interface: intake and the uploader are handed one, so that
// tests can stand in transfers that fail or stall on cue.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual std::unique_ptr<NewFile> download(const std::string& url, const std::string& bearer,
                                            const CreateTarget& create_target,
                                            const TransferLimits& limits) = 0;
  virtual HttpReply post_file(const std::string& url, const std::vector<HttpHeader>& headers,
                              InputFile& file, const TransferLimits& limits) = 0;
};

// The system's client: the functions above.
class SystemHttpTransport final : public HttpTransport {
 public:
  std::unique_ptr<NewFile> download(const std::string& url, const std::string& bearer,
                                    const CreateTarget& create_target,
                                    const TransferLimits& limits) override {
    return http_download(url, bearer, create_target, limits);
  }
  HttpReply post_file(const std::string& url, const std::vector<HttpHeader>& headers,
                      InputFile& file, const TransferLimits& limits) override {
    return http_post_file(url, headers, file, limits);
  }
};

}  // namespace bridge
