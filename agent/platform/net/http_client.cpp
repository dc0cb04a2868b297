/*
 * Runs GET and POST transfers as a chain of single requests, each performed by an HttpTransport,
 * and follows redirects itself. For every hop the client builds a cleaned URL, a header list
 * chosen by origin, and a new exchange object that takes the reply's head, its body and the
 * progress checks. The exchange asks its Judge whether the request should be given up, and
 * perform_once rewords failures from what the Judge recorded. The final status then decides
 * between returning, another hop and a TransferError. Limits, clock and callbacks are held by
 * reference, so they must outlive the call.
 */
#include "agent/platform/net/http_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>
#include <chrono>

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/mutex.h"
#include "agent/common/product.h"
#include "agent/common/stall_judge.h"
#include "agent/common/text.h"
#include "agent/platform/system/resume_bell.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace {

// 16 MiB (16 * 1,048,576 = 16,777,216 bytes), the most a POST's reply may occupy in memory. GET
// bodies are streamed to a sink and do not count against it.
constexpr std::size_t kMaxReplyBytes = 16 << 20;

// What goes on the wire for `url`: user information would be sent by some transports as
// credentials of their own choosing, and a fragment is the client's business alone.
std::string wire_url(const std::string& url) {
  // The parsed form is a view: the text it views must outlive it.
  const auto text = url_as_sent(url);
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw TransferError("request to " + url + " failed: the URL is not valid");
  boost::urls::url clean(*parsed);
  clean.remove_userinfo();
  clean.remove_fragment();
  // An empty path set to "/" is written "/./" by Boost.URL (so that it cannot be read as an
  // authority); an absolute empty path is the plain "/".
  if (clean.encoded_path().empty()) clean.set_path_absolute(true);
  return std::string(clean.buffer());
}

// The absolute http or https URL a redirect from `current` points to.
std::string redirect_target(const HttpResponseHead& head, const std::string& current) {
  const auto location = head.header("Location");
  if (!location || location->empty()) {
    throw TransferError("redirect without a location from " + current);
  }
  const auto base_text = url_as_sent(current);
  const auto relative_text = url_as_sent(*location);
  const auto base = boost::urls::parse_uri(base_text);
  const auto relative = boost::urls::parse_uri_reference(relative_text);
  boost::urls::url next;
  // Location may be relative: from path /a/b, "c" leads to /a/c on the same host, while a full URL
  // replaces the base altogether.
  if (!base || !relative || !boost::urls::resolve(*base, *relative, next)) {
    throw TransferError("redirect to an unsupported address: " + *location);
  }
  std::string text(next.buffer());
  // Checked after resolving, because an absolute Location can name a scheme other than http or
  // https, and the loops in get and post_file check only the first URL themselves.
  if (!is_http_url(text)) throw TransferError("redirect to an unsupported address: " + text);
  return text;
}

void refuse_line_breaks(const std::vector<HttpHeader>& headers) {
  // Values come partly from handoff payloads: a line break would start a header of the
  // sender's choosing.
  for (const auto& header : headers) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it. Name and value are joined so that one search covers both.
    if ((header.name + header.value).find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      throw BadValue("The value of " + header.name + " holds a line break");
    }
  }
}

constexpr std::string_view kDroppedOnWake =
    "the connection was dropped when the computer woke from sleep";

// The stall rule, the cancel flag and the wake, judged for one request; `check` may come from the
// transport's own watch thread.
class Judge final {
 public:
  // The stall window opens here, with nothing moved yet. Each hop builds its own Judge, so a
  // redirect starts with a full window instead of what the hop before left over.
  Judge(const TransferLimits& limits, const Clock& clock)
      : limits_(limits),
        clock_(clock),
        judge_(std::chrono::seconds(limits.stall_window()), limits.min_bytes_per_second) {
    judge_.restart(now(), 0);
  }

  // Returns the reason to give the request up, or nothing while it may go on. `moved` is the
  // running total of bytes in both directions, not the amount since the last check. The order
  // matters when several reasons hold: a cancel hides a wake, and a wake hides a stall, so woke_
  // and stalled_ record only the reason that was returned.
  std::optional<std::string> check(std::int64_t moved) EXCLUDES(mutex_) {
    if (limits_.cancel != nullptr && limits_.cancel->load()) return "the transfer was abandoned";
    if (resume_bell().rings() != rings_at_start_) {
      woke_ = true;
      return std::string(kDroppedOnWake);
    }
    MutexLock lock(mutex_);
    if (judge_.stalled(now(), moved)) {
      stalled_ = true;
      return "the transfer was slower than " + std::to_string(limits_.min_bytes_per_second) +
             " bytes a second for " + std::to_string(limits_.stall_window()) + " seconds";
    }
    return std::nullopt;
  }

  // Whether `check` gave the request up because the computer woke; because it was too slow.
  bool woke() const { return woke_.load(); }
  bool stalled() const { return stalled_.load(); }

  // Passes a held time on to the stall judge. It takes the same lock as `check`, since both change
  // judge_ and may run on different threads.
  void hold(double seconds) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    judge_.hold(std::chrono::duration_cast<StallJudge::Clock::duration>(
        std::chrono::duration<double>(seconds)));
  }

 private:
  // Turns the injected clock's seconds into the time type StallJudge works with, so that stalls
  // are measured by that clock and not by the standard library's.
  StallJudge::Clock::time_point now() const {
    return StallJudge::Clock::time_point(std::chrono::duration_cast<StallJudge::Clock::duration>(
        std::chrono::duration<double>(clock_.steady_seconds())));
  }

  const TransferLimits& limits_;
  const Clock& clock_;
  Mutex mutex_;
  StallJudge judge_ GUARDED_BY(mutex_);
  // A connection that was open when the computer went to sleep is dead, and only its stall
  // limit would tell: it is dropped at the first check after the wake.
  const std::uint64_t rings_at_start_ = resume_bell().rings();
  // Atomic because `check` may set these flags on the transport's watch thread, while perform_once
  // reads them on the caller's thread without the mutex.
  std::atomic<bool> woke_{false};
  std::atomic<bool> stalled_{false};
};

// Performs one request; a transfer the wake dropped says so in its cause, so that whoever
// takes transfers up again does it at once, and one given up as too slow is told as no answer
// in time, whichever transport cut it short.
void perform_once(HttpTransport& transport, const OutgoingRequest& request, HttpExchange& exchange,
                  const Judge& judge) {
  try {
    transport.perform(request, exchange);
  } catch (const TransferError& e) {
    // A status other than 0 means the server did answer, so the error passes through unchanged
    // even if the Judge had also recorded a wake or a stall.
    if (e.status() != 0) throw;
    if (judge.woke())
      throw TransferError(e.what(), TransferError::Cause::dropped_on_wake, e.kind());
    // Both conditions are needed: the flag alone could relabel a request that failed for another
    // cause after the stall was noticed. The cause stays given_up and only the kind changes.
    if (judge.stalled() && e.cause() == TransferError::Cause::given_up) {
      throw TransferError(e.what(), e.cause(), TransferError::Kind::timed_out);
    }
    throw;
  }
}

bool is_success(long status) { return status >= 200 && status < 300; }

// Other 3xx codes, such as 300 and 304, are not followed; callers treat them as failures.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class GetExchange final : public HttpExchange {
 public:
  GetExchange(const ChooseSink& choose_sink, const TransferLimits& limits, const Clock& clock)
      : choose_sink_(choose_sink), limits_(limits), judge_(limits, clock) {}

  // Picks the sink for a 2xx reply and sets the counter's starting point. For any other status
  // sink_ stays empty, which is what makes `body` drop the bytes.
  void head(const HttpResponseHead& head) override {
    head_ = head;
    if (!is_success(head.status)) return;  // a redirect's or an error's body is dropped
    sink_ = choose_sink_(head);
    if (auto* counter = limits_.counter) {
      std::int64_t first = 0;
      std::optional<std::int64_t> complete;
      // With "bytes 100-199/500" the counter starts at 100 of 500, and 40 received bytes bring it
      // to 140. If the complete length is "*" and Content-Length is 100, the total becomes 100 +
      // 100 = 200. A missing or malformed range counts from 0, as for a full reply.
      if (head.status == 206) {
        if (const auto range = parse_content_range(head.header("Content-Range").value_or(""))) {
          first = range->first;
          complete = range->complete;
        }
      }
      counter_base_ = first;
      counter->done = first;
      if (!complete) {
        if (const auto length = head.content_length()) complete = first + *length;
      }
      // When neither header gives a length, the total keeps the value it had before.
      if (complete) counter->total = *complete;
    }
  }
  void body(const char* data, std::size_t size) override {
    if (!sink_) return;
    // The sink goes first: if it throws, the bytes it failed to take are not counted as done.
    sink_(data, size);
    received_ += static_cast<std::int64_t>(size);
    if (auto* counter = limits_.counter) counter->done = counter_base_ + received_;
  }
  std::optional<std::string> check(std::int64_t sent, std::int64_t received) override {
    return judge_.check(sent + received);
  }
  void held(double seconds) override { judge_.hold(seconds); }

  const HttpResponseHead& reply() const { return head_; }
  bool body_taken() const { return static_cast<bool>(sink_); }
  const Judge& judge() const { return judge_; }

 private:
  const ChooseSink& choose_sink_;
  const TransferLimits& limits_;
  Judge judge_;
  HttpResponseHead head_;
  BodySink sink_;
  std::int64_t received_ = 0;
  std::int64_t counter_base_ = 0;
};

// Collects a POST's reply in memory. Unlike GetExchange it keeps the body for every status,
// because post_file hands an error's body on in the TransferError.
class PostExchange final : public HttpExchange {
 public:
  PostExchange(const std::string& url, const TransferLimits& limits, const Clock& clock)
      : url_(url), limits_(limits), judge_(limits, clock) {}

  void head(const HttpResponseHead& head) override {
    reply_.status = head.status;
    head_ = head;
  }
  void body(const char* data, std::size_t size) override {
    // Tested before appending, so the stored body does not grow past the cap; a reply of exactly
    // kMaxReplyBytes still passes.
    if (reply_.body.size() + size > kMaxReplyBytes) {
      throw TransferError("request to " + url_ + " failed: the reply is too large");
    }
    reply_.body.append(data, size);
  }
  std::optional<std::string> check(std::int64_t sent, std::int64_t received) override {
    // For an upload, progress means bytes sent; the reply's bytes count only towards the stall
    // rule below.
    if (auto* counter = limits_.counter) counter->done = sent;
    return judge_.check(sent + received);
  }
  void held(double seconds) override { judge_.hold(seconds); }

  HttpReply& reply() { return reply_; }
  const HttpResponseHead& head() const { return head_; }
  const Judge& judge() const { return judge_; }

 private:
  // Refers to the request's own URL string in post_file, which is declared before the exchange in
  // the same loop pass and so outlives it.
  const std::string& url_;
  const TransferLimits& limits_;
  Judge judge_;
  HttpReply reply_;
  HttpResponseHead head_;
};

}  // namespace

std::string proxy_refused_text(std::string_view host) {
  return "the proxy refused the connection (407)" +
         (host.empty() ? std::string() : " at " + std::string(host)) +
         "; give the proxy's user name and password in its address, before its host and "
         "joined to it by @";
}

std::string user_agent() {
  return "tevak-jianying-bridge/" + std::string(BRIDGE_VERSION) +
         (kIsWindows ? " (Windows)" : " (Linux)");
}

// Each pass of the loop is one request. `current` keeps the URL as given or resolved, for
// comparing origins and resolving the next Location, while request.url holds the cleaned form that
// is sent and named in the status error.
void HttpClient::get(const std::string& url, const std::vector<HttpHeader>& headers,
                     const ChooseSink& choose_sink, const TransferLimits& limits) {
  if (!is_http_url(url)) throw BadValue("unknown url type: " + url);
  refuse_line_breaks(headers);
  const std::string first_origin = http_origin(url);
  std::string current = url;
  for (int hop = 0;; ++hop) {
    OutgoingRequest request;
    request.url = wire_url(current);
    request.timeout_seconds = limits.timeout_seconds;
    // Compared with the first URL's origin, not with the previous hop's, so the choice about
    // origin-bound headers is made afresh for every hop.
    const bool same_origin = http_origin(current) == first_origin;
    for (const auto& header : headers) {
      if (header.origin_bound && !same_origin) continue;
      request.headers.emplace_back(header.name, header.value);
    }
    GetExchange exchange(choose_sink, limits, clock_);
    perform_once(transport_, request, exchange, exchange.judge());
    const long status = exchange.reply().status;
    if (is_success(status)) {
      // A reply without a body still has a place to go.
      if (!exchange.body_taken()) choose_sink(exchange.reply());
      return;
    }
    if (!is_redirect(status)) {
      // The reply text is left empty because GetExchange has already dropped the body of a reply
      // that is not 2xx.
      throw TransferError(
          "request to " + request.url + " failed: HTTP status " + std::to_string(status), status,
          std::string());
    }
    // Hop 0 is the original request, so with kMaxRedirects at 10 up to eleven requests go out:
    // redirects answered at hops 0 to 9 are followed, and one at hop 10 fails.
    if (hop == kMaxRedirects) throw TransferError("too many redirects from " + url);
    current = redirect_target(exchange.reply(), current);
  }
}

std::unique_ptr<NewFile> HttpClient::download(const std::string& url, const std::string& bearer,
                                              const CreateTarget& create_target,
                                              const TransferLimits& limits) {
  std::vector<HttpHeader> headers;
  // The final `true` marks the header origin_bound, which is what makes `get` leave the token out
  // on another origin.
  if (!bearer.empty()) headers.push_back({"Authorization", "Bearer " + bearer, true});
  std::unique_ptr<NewFile> file;
  get(
      url, headers,
      [&](const HttpResponseHead& head) -> BodySink {
        // `get` may ask for a sink more than once, and the test keeps a second call from creating
        // a second file. The returned sink refers to the local `file`, which lives until `get` has
        // returned.
        if (!file) file = create_target(head.content_length());
        return [&file](const char* data, std::size_t size) { file->write(data, size); };
      },
      limits);
  // `file` is set by now, because `get` returns normally only after a 2xx reply for which the sink
  // was chosen; every other outcome throws past this line.
  file->finish();
  return file;
}

HttpReply HttpClient::post_file(const std::string& url, const std::vector<HttpHeader>& headers,
                                InputFile& file, const TransferLimits& limits) {
  if (!is_http_url(url)) throw BadValue("unknown url type: " + url);
  refuse_line_breaks(headers);
  const std::string first_origin = http_origin(url);
  std::string current = url;
  bool post = true;
  // Set once, before the first hop; later hops do not change it, even when they send no body.
  if (limits.counter != nullptr) limits.counter->total = file.size();
  for (int hop = 0;; ++hop) {
    OutgoingRequest request;
    request.url = wire_url(current);
    request.timeout_seconds = limits.timeout_seconds;
    request.method = post ? "POST" : "GET";
    const bool same_origin = http_origin(current) == first_origin;
    std::optional<std::int64_t> length;
    for (const auto& header : headers) {
      if (header.origin_bound && !same_origin) continue;
      const bool is_length = equals_ignoring_ascii_case(header.name, "Content-Length");
      const bool describes_body =
          is_length || equals_ignoring_ascii_case(header.name, "Content-Type");
      if (describes_body && !post) continue;
      // The caller's stated length, not the file's size, becomes body_length. It has to be a
      // decimal number: std::stoll throws its own standard exceptions for other text, not a
      // BadValue.
      if (is_length) length = std::stoll(header.value);
      request.headers.emplace_back(header.name, header.value);
    }
    if (post) {
      if (!length) {
        // Without a Content-Length from the caller, the file's size fills in both the header and
        // body_length, so the two agree.
        length = file.size();
        request.headers.emplace_back("Content-Length", std::to_string(*length));
      }
      request.body = &file;
      request.body_length = *length;
    }
    PostExchange exchange(request.url, limits, clock_);
    perform_once(transport_, request, exchange, exchange.judge());
    auto& reply = exchange.reply();
    // `reply` is a reference into the exchange, so without the move the whole body would be
    // copied; the exchange ends here anyway.
    if (is_success(reply.status)) return std::move(reply);
    // A 307 or 308 asks for the same method and body again, which this loop does not do, so they
    // reach the error below like any other status.
    if (reply.status == 301 || reply.status == 302 || reply.status == 303) {
      if (hop == kMaxRedirects) throw TransferError("too many redirects from " + url);
      current = redirect_target(exchange.head(), current);
      // Stays false for the rest of the chain: after one such redirect every later hop is a GET
      // without body.
      post = false;
      continue;
    }
    throw TransferError(
        "request to " + request.url + " failed: HTTP status " + std::to_string(reply.status),
        reply.status, std::move(reply.body));
  }
}

std::unique_ptr<NewFile> http_download(const std::string& url, const std::string& bearer,
                                       const CreateTarget& create_target,
                                       const TransferLimits& limits) {
  // HttpClient keeps only a reference to the transport, so the transport is a named local that
  // lasts for the whole call.
  SystemHttpTransport transport;
  return HttpClient(transport).download(url, bearer, create_target, limits);
}

HttpReply http_post_file(const std::string& url, const std::vector<HttpHeader>& headers,
                         InputFile& file, const TransferLimits& limits) {
  SystemHttpTransport transport;
  return HttpClient(transport).post_file(url, headers, file, limits);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim_ascii_space(value);
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() <= kUnit.size() || !equals_ignoring_ascii_case(value.substr(0, 6), kUnit)) {
    return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  // Accepts a piece only if all of it is a number from 0 up to the 64-bit limit. std::from_chars
  // stops at the first foreign character, so "12a" fails on `at != end`; an overflow fails on
  // `error`, and "-5" on the sign test.
  const auto number = [](std::string_view text) -> std::optional<std::int64_t> {
    std::int64_t n = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, n);
    if (text.empty() || error != std::errc() || at != end || n < 0) return std::nullopt;
    return n;
  };
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = number(value.substr(0, dash));
  const auto last = number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const auto complete = value.substr(slash + 1);
  if (complete != "*") {
    range.complete = number(complete);
    // `last` is the position of a byte counted from 0, so the complete length must be larger: 0-99
    // fits in 100 but not in 99.
    if (!range.complete || *range.complete <= *last) return std::nullopt;
  }
  return range;
}

// The first header of that name wins when there are several. The result is a trimmed copy, so it
// does not depend on the head staying alive.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return std::string(trim_ascii_space(value));
  }
  return std::nullopt;
}

// A missing, empty, negative, overflowing or otherwise malformed value is treated as no announced
// length, not as an error. A joined list such as "12, 12" also gives nothing, since parsing stops
// at the comma.
std::optional<std::int64_t> HttpResponseHead::content_length() const {
  const auto text = header("Content-Length");
  if (!text) return std::nullopt;
  std::int64_t n = 0;
  const auto [at, error] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (error != std::errc() || at != text->data() + text->size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace bridge
