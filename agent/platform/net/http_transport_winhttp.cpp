// The HTTP transport over WinHTTP: one request with the system's proxy settings and trust
// store. WinHTTP's own redirect handling is off; the rules above the transport decide.

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/mutex.h"
#include "agent/common/text.h"
#include "agent/platform/net/http_transport.h"
#include "agent/platform/net/limit_wait.h"
#include "agent/platform/net/winhttp_session.h"

namespace bridge {
namespace {

using namespace winhttp_detail;

constexpr DWORD kPiece = 1 << 20;

// Watches a running request from a thread of its own: asks the exchange every 100 ms
// whether to go on, and abandons the request (by closing its handle, which is how a
// synchronous WinHTTP call is cut short) when it says no.
class TransferWatch final {
 public:
  explicit TransferWatch(HttpExchange& exchange)
      : exchange_(exchange), thread_([this] { run(); }) {}
  ~TransferWatch() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

  // The request being watched; its handle is then closed by whichever side comes first.
  void watch(HINTERNET request) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    request_ = request;
  }
  // Called before the owner closes the request itself. Returns false when the watch has
  // closed it already.
  bool release() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const bool open = request_ != nullptr;
    request_ = nullptr;
    return open;
  }
  void sent(std::int64_t bytes) { sent_ += bytes; }
  void received(std::int64_t bytes) { received_ += bytes; }
  // Why the watch gave the request up, if it did.
  std::optional<std::string> reason() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return reason_;
  }
  // Asks the exchange at once, on the caller's thread (between two pieces of the body);
  // returns why the request is to be given up, if it is.
  std::optional<std::string> check_now() EXCLUDES(mutex_) {
    if (auto why = exchange_.check(sent_, received_)) {
      MutexLock lock(mutex_);
      reason_ = std::move(why);
    }
    return reason();
  }

 private:
  static constexpr auto kLook = std::chrono::milliseconds(100);

  void run() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!done_) {
      // Woken before the pause is over: by the owner's end, or spuriously.
      if (lock.wait_for(changed_, kLook) == std::cv_status::no_timeout) continue;
      if (done_ || request_ == nullptr || reason_) continue;
      // The exchange is asked without the lock: it may take a while, and the owner's calls
      // must not wait for it.
      lock.unlock();
      std::optional<std::string> why;
      try {
        why = exchange_.check(sent_, received_);
      } catch (...) {
        why = "the transfer was abandoned";
      }
      lock.lock();
      if (why && request_ != nullptr) {
        reason_ = std::move(why);
        WinHttpCloseHandle(request_);
        request_ = nullptr;
      }
    }
  }

  HttpExchange& exchange_;
  mutable Mutex mutex_;
  std::condition_variable changed_;
  bool done_ GUARDED_BY(mutex_) = false;
  HINTERNET request_ GUARDED_BY(mutex_) = nullptr;
  std::atomic<std::int64_t> sent_{0};
  std::atomic<std::int64_t> received_{0};
  std::optional<std::string> reason_ GUARDED_BY(mutex_);
  std::thread thread_;
};

// The request handle, closed once by whichever of owner and watch comes first.
class WatchedRequest final {
 public:
  WatchedRequest(HINTERNET request, TransferWatch& watch) : request_(request), watch_(watch) {
    watch_.watch(request_);
  }
  ~WatchedRequest() {
    if (watch_.release()) WinHttpCloseHandle(request_);
  }
  WatchedRequest(const WatchedRequest&) = delete;
  WatchedRequest& operator=(const WatchedRequest&) = delete;
  HINTERNET get() const { return request_; }

 private:
  HINTERNET request_;
  TransferWatch& watch_;
};

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query, as sent in the request line
  bool secure = false;
};

Target crack(const std::string& url) {
  const auto wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    throw TransferError("request to " + url + " failed: " + error_text(GetLastError()));
  }
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment is the client's own business and never goes on the wire.
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));
  target.object += extra;
  if (target.object.empty() || target.object.front() != L'/') target.object.insert(0, L"/");
  return target;
}

class Hop final {
 public:
  Hop(HINTERNET session, const std::string& url, const wchar_t* verb, TransferWatch& watch)
      : url_(url) {
    const auto target = crack(url);
    connection_.reset(WinHttpConnect(session, target.host.c_str(), target.port, 0));
    if (!connection_) fail();
    HINTERNET request = WinHttpOpenRequest(connection_.get(), verb, target.object.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) fail();
    request_ = std::make_unique<WatchedRequest>(request, watch);
    // Redirects are the client's to follow; cookies and credentials are never sent on their
    // own.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    proxy_ = apply_user_proxy(session, request, url);
    secure_ = target.secure;
  }

  HINTERNET get() const { return request_->get(); }

  // A 407 is answered once: with the person's own Windows logon for a proxy that takes it
  // (Negotiate, NTLM), else with the user name and password the proxy setting holds (Basic),
  // and only for the proxy. False when there is nothing to answer with.
  bool answer_proxy() {
    if (answered_proxy_) return false;
    answered_proxy_ = true;
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(get(), &supported, &first, &target) ||
        target != WINHTTP_AUTH_TARGET_PROXY) {
      return false;
    }
    for (const DWORD scheme :
         {DWORD{WINHTTP_AUTH_SCHEME_NEGOTIATE}, DWORD{WINHTTP_AUTH_SCHEME_NTLM}}) {
      if ((supported & scheme) != 0) {
        return WinHttpSetCredentials(get(), WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                                     nullptr) != FALSE;
      }
    }
    const auto entry = proxy_entry(proxy_, secure_);
    if ((supported & WINHTTP_AUTH_SCHEME_BASIC) == 0 || entry.user.empty()) return false;
    return WinHttpSetCredentials(get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                 entry.user.c_str(), entry.password.c_str(), nullptr) != FALSE;
  }

  [[noreturn]] void proxy_refused() const {
    throw TransferError(
        "request to " + url_ + " failed: " + proxy_refused_text(proxy_entry(proxy_, secure_).host),
        407, {}, TransferError::Kind::proxy_refused);
  }
  const std::string& url() const { return url_; }

  [[noreturn]] void fail(DWORD code = GetLastError()) const {
    const auto cause = code == ERROR_WINHTTP_CONNECTION_ERROR
                           ? TransferError::Cause::connection_lost
                           : TransferError::Cause::other;
    throw TransferError("request to " + url_ + " failed: " + error_text(code), cause,
                        kind_of(code));
  }

  long status() const {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      fail();
    }
    return static_cast<long>(status);
  }

  // Every header line of the reply, in the order it came.
  HeaderLines headers() const {
    DWORD size = 0;
    WinHttpQueryHeaders(get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) fail();
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      fail();
    }
    raw.resize(size / sizeof(wchar_t));
    HeaderLines lines;
    const auto text = narrow(raw);
    std::size_t at = text.find("\r\n");  // past the status line
    while (at != std::string::npos && at + 2 < text.size()) {
      const auto start = at + 2;
      at = text.find("\r\n", start);
      const auto line = std::string_view(text).substr(
          start, at == std::string::npos ? std::string::npos : at - start);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      lines.emplace_back(std::string(trim_ascii_space(line.substr(0, colon))),
                         std::string(trim_ascii_space(line.substr(colon + 1))));
    }
    return lines;
  }

 private:
  std::string url_;
  InternetHandle connection_;
  std::unique_ptr<WatchedRequest> request_;
  std::wstring proxy_;
  bool secure_ = false;
  bool answered_proxy_ = false;
};

// Turns a failed WinHTTP call into the failure the caller should see: the watch's reason
// when it cut the request short, WinHTTP's otherwise.
[[noreturn]] void fail_hop(const Hop& hop, const TransferWatch& watch) {
  const DWORD code = GetLastError();
  if (const auto why = watch.reason()) {
    throw TransferError("request to " + hop.url() + " failed: " + *why,
                        TransferError::Cause::given_up);
  }
  hop.fail(code);
}

// The request's header lines as one block; a POST states its body's length.
std::wstring header_block(const OutgoingRequest& request, bool post) {
  HeaderLines headers = request.headers;
  if (post) {
    const bool has_length = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
      return equals_ignoring_ascii_case(header.first, "Content-Length");
    });
    if (!has_length) headers.emplace_back("Content-Length", std::to_string(request.body_length));
  }
  std::string block;
  for (const auto& [name, value] : headers) block += name + ": " + value + "\r\n";
  return widen(block);
}

bool send_head(const Hop& hop, const std::wstring& block, DWORD total_length) {
  return WinHttpSendRequest(hop.get(),
                            block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : block.c_str(),
                            block.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                            total_length, 0) != FALSE;
}

// Asks the watch between two pieces of a body; fails with its reason when it gives up.
void go_on(TransferWatch& watch, const std::string& url) {
  if (const auto why = watch.check_now()) {
    throw TransferError("request to " + url + " failed: " + *why, TransferError::Cause::given_up);
  }
}

// Counts `bytes` just moved against `limit` (when there is one in force) and waits while it
// is overdrawn; the watch goes on asking the exchange meanwhile, which is told how long it was
// held. Fails as `go_on` does.
void pace(RateLimit* limit, const Clock& clock, TransferWatch& watch, HttpExchange& exchange,
          const std::string& url, std::int64_t bytes) {
  if (limit == nullptr || !limit->limited()) return;
  limit->take(bytes, clock.steady_seconds());
  const auto why = wait_for_limit(*limit, clock, [&](double held) {
    exchange.held(held);
    return watch.reason();
  });
  if (why) {
    throw TransferError("request to " + url + " failed: " + *why, TransferError::Cause::given_up);
  }
}

// The most to move in one piece: less than `kPiece` under a limit.
std::size_t piece_under(const RateLimit* limit, std::size_t wanted) {
  return limit != nullptr ? limit->piece(wanted) : wanted;
}

void send_body(const Hop& hop, TransferWatch& watch, const OutgoingRequest& request,
               std::vector<char>& buffer, HttpExchange& exchange, RateLimit* limit,
               const Clock& clock) {
  auto remaining = static_cast<std::uint64_t>(request.body_length);
  while (remaining > 0) {
    go_on(watch, request.url);
    const auto want =
        piece_under(limit, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPiece)));
    const auto got = request.body->read(buffer.data(), want);
    if (got == 0) {
      throw TransferError("request to " + request.url + " failed: the file ended " +
                          std::to_string(remaining) + " bytes early");
    }
    DWORD written = 0;
    if (!WinHttpWriteData(hop.get(), buffer.data(), static_cast<DWORD>(got), &written)) {
      fail_hop(hop, watch);
    }
    remaining -= got;
    watch.sent(static_cast<std::int64_t>(got));
    pace(limit, clock, watch, exchange, request.url, static_cast<std::int64_t>(got));
  }
}

// Waits for the reply's head. A proxy asking for credentials before a download: asked again
// with them. A body sent already cannot be sent twice from here; its upload fails and is
// offered again later.
void receive_head(Hop& hop, const TransferWatch& watch, const std::wstring& block, bool post) {
  if (!WinHttpReceiveResponse(hop.get(), nullptr)) fail_hop(hop, watch);
  if (hop.status() != 407) return;
  if (post || !hop.answer_proxy()) hop.proxy_refused();
  if (!send_head(hop, block, 0) || !WinHttpReceiveResponse(hop.get(), nullptr)) {
    fail_hop(hop, watch);
  }
  if (hop.status() == 407) hop.proxy_refused();
}

void receive_body(const Hop& hop, TransferWatch& watch, HttpExchange& exchange,
                  const std::string& url, std::vector<char>& buffer,
                  std::optional<std::int64_t> announced, RateLimit* limit, const Clock& clock) {
  std::int64_t total = 0;
  for (;;) {
    go_on(watch, url);
    DWORD got = 0;
    const auto want = static_cast<DWORD>(piece_under(limit, buffer.size()));
    if (!WinHttpReadData(hop.get(), buffer.data(), want, &got)) fail_hop(hop, watch);
    if (got == 0) break;
    total += got;
    watch.received(got);
    exchange.body(buffer.data(), static_cast<std::size_t>(got));
    pace(limit, clock, watch, exchange, url, got);
  }
  if (announced && total < *announced) {
    throw TransferError("request to " + url + " failed: the body ended after " +
                            std::to_string(total) + " of " + std::to_string(*announced) + " bytes",
                        TransferError::Cause::connection_lost);
  }
}

}  // namespace

void SystemHttpTransport::perform(const OutgoingRequest& request, HttpExchange& exchange) {
  const auto session = open_session(request.timeout_seconds);
  TransferWatch watch(exchange);
  const bool post = request.method == "POST";
  Hop hop(session.get(), request.url, post ? L"POST" : L"GET", watch);
  const auto block = header_block(request, post);
  // The stated Content-Length goes out as given; WinHTTP's own 32-bit total would cap the
  // body below 4 GiB.
  if (!send_head(hop, block, post ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : 0)) {
    fail_hop(hop, watch);
  }
  std::vector<char> buffer(kPiece);
  RateLimit* upload = bandwidth_ != nullptr ? &bandwidth_->upload : nullptr;
  RateLimit* download = bandwidth_ != nullptr ? &bandwidth_->download : nullptr;
  if (post) send_body(hop, watch, request, buffer, exchange, upload, clock_);
  receive_head(hop, watch, block, post);
  HttpResponseHead head;
  head.status = hop.status();
  head.headers = hop.headers();
  exchange.head(head);
  receive_body(hop, watch, exchange, request.url, buffer, head.content_length(), download, clock_);
}

}  // namespace bridge
