#pragma once
// The bridge's HTTP client: a streamed GET into a new file and a streamed POST of a file,
// over http and https only, through the system's proxy settings and trust store. Redirects
// are followed by hand so that the bearer header never crosses to another origin.
// Thread-safe: every call uses its own connection.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/files.h"

namespace bridge {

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
};

// The origin "scheme://authority" of an absolute URL, scheme and host in lower case as URL
// parsers give them; empty when either part is missing.
std::string http_origin(std::string_view url);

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
// 308, a status other than 2xx, or a transfer problem fails with TransferError.
HttpReply http_post_file(const std::string& url, const std::vector<HttpHeader>& headers,
                         InputFile& file, const TransferLimits& limits);

}  // namespace bridge
