// The bridge's HTTP client on Windows, over WinHTTP: the contract of http_client.h with
// the system's proxy settings and trust store. WinHTTP's own redirect handling is switched
// off so that the origin and token rules apply to every hop, as in the libcurl client.

#include <windows.h>

#include <winhttp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/stall_judge.h"
#include "agent/common/text.h"
#include "agent/platform/http_client.h"

namespace bridge {
namespace {

constexpr int kMaxRedirects = 10;
constexpr DWORD kPiece = 1 << 20;
constexpr std::size_t kMaxReplyBytes = 16 << 20;

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// WinHTTP's errors have no message table on every system (Wine has none), so the texts
// users see are the bridge's own.
std::string error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or ended unexpectedly";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's reply could not be read";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL's scheme is not supported";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the transfer was cancelled";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate is not trusted or the TLS handshake failed";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate is issued for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is issued by an untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the server's certificate has been revoked";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the TLS connection failed";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the server asks for a client certificate";
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
      return "a reply header is missing";
    case ERROR_WINHTTP_INVALID_HEADER:
      return "a request header is not valid";
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
      return "the automatic proxy configuration failed";
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return "an internal error of WinHTTP";
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
    case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE:
      return "the transfer was interrupted";
    case ERROR_WINHTTP_RESEND_REQUEST:
      return "the server asked for the request to be sent again";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "not enough memory";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

// Owns one WinHTTP handle (session, connection or request).
struct CloseInternetHandle {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, CloseInternetHandle>;

// Memory that WinHTTP hands out for the caller to free with GlobalFree.
class GlobalText final {
 public:
  explicit GlobalText(LPWSTR text) : text_(text) {}
  ~GlobalText() {
    if (text_ != nullptr) GlobalFree(text_);
  }
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;

 private:
  LPWSTR text_;
};

// Watches a running request from a thread of its own: abandons it (by closing the request
// handle, which is how a synchronous WinHTTP call is cut short) when the caller's cancel
// flag is raised or when the transfer has been too slow over the whole window.
class TransferWatch final {
 public:
  explicit TransferWatch(const TransferLimits& limits)
      : cancel_(limits.cancel),
        counter_(limits.counter),
        window_(limits.stall_window()),
        min_bytes_per_second_(limits.min_bytes_per_second),
        judge_(std::chrono::seconds(window_), min_bytes_per_second_),
        thread_([this] { run(); }) {}
  ~TransferWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

  // The request being watched; its handle is then closed by whichever side comes first.
  void watch(HINTERNET request) {
    std::lock_guard lock(mutex_);
    request_ = request;
    judge_.restart(StallJudge::Clock::now(), bytes_);
  }
  // Called before the owner closes the request itself. Returns false when the watch has
  // closed it already.
  bool release() {
    std::lock_guard lock(mutex_);
    const bool open = request_ != nullptr;
    request_ = nullptr;
    return open;
  }
  void moved(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
    if (counter_ != nullptr) counter_->done += bytes;
  }
  // The length of the body on its way, when it is known.
  void expect(std::int64_t total) {
    if (counter_ != nullptr) counter_->total = total;
  }
  // Why the watch gave the request up, if it did.
  std::optional<std::string> reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
      if (request_ == nullptr) continue;
      if (cancelled()) {
        give_up("the transfer was abandoned");
      } else if (judge_.stalled(StallJudge::Clock::now(), bytes_)) {
        give_up("the transfer was slower than " + std::to_string(min_bytes_per_second_) +
                " bytes a second for " + std::to_string(window_) + " seconds");
      }
    }
  }

  void give_up(std::string why) {
    reason_ = std::move(why);
    WinHttpCloseHandle(request_);
    request_ = nullptr;
  }

  const std::atomic<bool>* cancel_;
  TransferCounter* counter_;
  const long window_;
  const std::int64_t min_bytes_per_second_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  HINTERNET request_ = nullptr;
  std::int64_t bytes_ = 0;
  StallJudge judge_;
  std::optional<std::string> reason_;
  std::thread thread_;
};

// The request handle of one hop, closed once whichever of owner and watch comes first.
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

InternetHandle open_session(long timeout_seconds) {
  // The user's proxy is applied per request below; the session itself goes direct.
  InternetHandle session(WinHttpOpen(L"tevak-jianying-bridge/0.1.1", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) throw TransferError("cannot start an HTTP transfer: " + error_text(GetLastError()));
  const int ms = static_cast<int>(std::min<long>(timeout_seconds, 24L * 3600) * 1000);
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    // Systems before TLS 1.3 refuse the flag; TLS 1.2 alone is still fine.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  return session;
}

// Applies the user's proxy settings (those of the Internet options: automatic detection, a
// configuration script, or a named proxy with its bypass list) to one request.
void apply_user_proxy(HINTERNET session, HINTERNET request, const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return;  // no settings: direct
  const GlobalText script_owner(user.lpszAutoConfigUrl);
  const GlobalText proxy_owner(user.lpszProxy);
  const GlobalText bypass_owner(user.lpszProxyBypass);

  if (user.fAutoDetect || user.lpszAutoConfigUrl != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS automatic{};
    if (user.lpszAutoConfigUrl != nullptr) {
      automatic.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      automatic.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
    } else {
      automatic.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      automatic.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    automatic.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO found{};
    if (WinHttpGetProxyForUrl(session, widen(url).c_str(), &automatic, &found)) {
      const GlobalText found_proxy(found.lpszProxy);
      const GlobalText found_bypass(found.lpszProxyBypass);
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &found, sizeof found);
      return;
    }
    // An unreachable script falls back to the named proxy, as browsers do.
  }
  if (user.lpszProxy != nullptr) {
    WINHTTP_PROXY_INFO named{};
    named.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    named.lpszProxy = user.lpszProxy;
    named.lpszProxyBypass = user.lpszProxyBypass;
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &named, sizeof named);
  }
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
    // Redirects are the bridge's to follow; cookies and credentials are never sent on their own.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    apply_user_proxy(session, request, url);
  }

  HINTERNET get() const { return request_->get(); }
  const std::string& url() const { return url_; }

  [[noreturn]] void fail(DWORD code = GetLastError()) const {
    throw TransferError("request to " + url_ + " failed: " + error_text(code));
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

  std::optional<std::uint64_t> content_length() const {
    wchar_t text[32];
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             text, &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    return std::wcstoull(text, nullptr, 10);
  }

  // The absolute http or https URL a redirect points to.
  std::string redirect_target() const {
    DWORD size = 0;
    WinHttpQueryHeaders(get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      throw TransferError("redirect without a location from " + url_);
    }
    std::wstring location(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                             location.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      throw TransferError("redirect without a location from " + url_);
    }
    location.resize(size / sizeof(wchar_t));
    const auto reference = narrow(location);
    const auto base = boost::urls::parse_uri(url_);
    const auto relative = boost::urls::parse_uri_reference(reference);
    boost::urls::url next;
    if (!base || !relative || !boost::urls::resolve(*base, *relative, next)) {
      throw TransferError("redirect to an unsupported address: " + reference);
    }
    std::string text(next.buffer());
    if (!is_http_url(text)) throw TransferError("redirect to an unsupported address: " + text);
    return text;
  }

 private:
  std::string url_;
  InternetHandle connection_;
  std::unique_ptr<WatchedRequest> request_;
};

// Turns a failed WinHTTP call into the failure the caller should see: the watch's reason
// when it cut the request short, WinHTTP's otherwise.
[[noreturn]] void fail_hop(const Hop& hop, const TransferWatch& watch) {
  const DWORD code = GetLastError();
  if (const auto why = watch.reason()) {
    throw TransferError("request to " + hop.url() + " failed: " + *why);
  }
  hop.fail(code);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::wstring header_block(const std::vector<HttpHeader>& headers) {
  std::string block;
  for (const auto& header : headers) {
    // Values come partly from handoff payloads: a line break would start a header of the
    // sender's choosing.
    if ((header.name + header.value).find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      throw TransferError("header " + header.name + " holds a line break");
    }
    block += header.name + ": " + header.value + "\r\n";
  }
  return widen(block);
}

void send(const Hop& hop, const TransferWatch& watch, const std::vector<HttpHeader>& headers,
          DWORD total_length) {
  const auto block = header_block(headers);
  if (!WinHttpSendRequest(hop.get(), block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : block.c_str(),
                          block.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                          total_length, 0)) {
    fail_hop(hop, watch);
  }
}

// Reads the reply body in pieces, handing each to `sink`; fails when the body is shorter
// than its announced length.
template <typename Sink>
void read_body(const Hop& hop, TransferWatch& watch, std::vector<char>& buffer, Sink&& sink) {
  const auto announced = hop.content_length();
  std::uint64_t total = 0;
  for (;;) {
    if (watch.cancelled()) throw TransferError("request to " + hop.url() + " was abandoned");
    DWORD got = 0;
    if (!WinHttpReadData(hop.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      fail_hop(hop, watch);
    }
    if (got == 0) break;
    total += got;
    watch.moved(got);
    sink(buffer.data(), static_cast<std::size_t>(got));
  }
  if (announced && total < *announced) {
    throw TransferError("request to " + hop.url() + " failed: the body ended after " +
                        std::to_string(total) + " of " + std::to_string(*announced) + " bytes");
  }
}

}  // namespace

std::unique_ptr<NewFile> http_download(const std::string& url, const std::string& bearer,
                                       const CreateTarget& create_target,
                                       const TransferLimits& limits) {
  if (!is_http_url(url)) throw BadValue("unknown url type: " + url);
  const auto session = open_session(limits.timeout_seconds);
  TransferWatch watch(limits);
  const std::string bearer_origin = bearer.empty() ? std::string() : http_origin(url);
  std::vector<char> buffer(kPiece);
  std::string current = url;
  for (int hop_count = 0;; ++hop_count) {
    const Hop hop(session.get(), current, L"GET", watch);
    std::vector<HttpHeader> headers;
    if (!bearer_origin.empty() && http_origin(current) == bearer_origin) {
      headers.push_back({"Authorization", "Bearer " + bearer});
    }
    send(hop, watch, headers, 0);
    if (!WinHttpReceiveResponse(hop.get(), nullptr)) fail_hop(hop, watch);
    const long status = hop.status();
    if (status >= 200 && status < 300) {
      const auto announced = hop.content_length();
      if (announced) watch.expect(static_cast<std::int64_t>(*announced));
      std::unique_ptr<NewFile> file = create_target(
          announced ? std::optional<std::int64_t>(static_cast<std::int64_t>(*announced))
                    : std::nullopt);
      read_body(hop, watch, buffer,
                [&file](const char* data, std::size_t size) { file->write(data, size); });
      file->finish();
      return file;
    }
    if (!is_redirect(status)) {
      throw TransferError("request to " + current + " failed: HTTP status " +
                          std::to_string(status));
    }
    if (hop_count == kMaxRedirects) throw TransferError("too many redirects from " + url);
    current = hop.redirect_target();
  }
}

HttpReply http_post_file(const std::string& url, const std::vector<HttpHeader>& headers,
                         InputFile& file, const TransferLimits& limits) {
  if (!is_http_url(url)) throw BadValue("unknown url type: " + url);
  const auto session = open_session(limits.timeout_seconds);
  TransferWatch watch(limits);
  watch.expect(file.size());
  const std::string first_origin = http_origin(url);
  std::vector<char> buffer(kPiece);
  std::string current = url;
  bool post = true;
  for (int hop_count = 0;; ++hop_count) {
    const Hop hop(session.get(), current, post ? L"POST" : L"GET", watch);
    const bool same_origin = http_origin(current) == first_origin;
    std::vector<HttpHeader> sent;
    std::optional<std::uint64_t> length;
    for (const auto& header : headers) {
      // A token of any kind stays with the origin it was meant for.
      if (header.origin_bound && !same_origin) continue;
      const bool is_length = equals_ignoring_ascii_case(header.name, "Content-Length");
      const bool describes_body =
          is_length || equals_ignoring_ascii_case(header.name, "Content-Type");
      if (describes_body && !post) continue;
      if (is_length) length = std::stoull(header.value);
      sent.push_back(header);
    }
    if (post && !length) {
      length = static_cast<std::uint64_t>(file.size());
      sent.push_back({"Content-Length", std::to_string(*length)});
    }
    // The stated Content-Length goes out as given; WinHTTP's own 32-bit total would cap the
    // body below 4 GiB.
    send(hop, watch, sent, post ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : 0);
    if (post) {
      std::uint64_t remaining = *length;
      while (remaining > 0) {
        if (watch.cancelled()) throw TransferError("request to " + current + " was abandoned");
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPiece));
        const auto got = file.read(buffer.data(), want);
        if (got == 0) {
          throw TransferError("request to " + current + " failed: the file ended " +
                              std::to_string(remaining) + " bytes early");
        }
        DWORD written = 0;
        if (!WinHttpWriteData(hop.get(), buffer.data(), static_cast<DWORD>(got), &written)) {
          fail_hop(hop, watch);
        }
        remaining -= got;
        watch.moved(static_cast<std::int64_t>(got));
      }
    }
    if (!WinHttpReceiveResponse(hop.get(), nullptr)) fail_hop(hop, watch);
    HttpReply reply;
    reply.status = hop.status();
    read_body(hop, watch, buffer, [&reply, &current](const char* data, std::size_t size) {
      if (reply.body.size() + size > kMaxReplyBytes) {
        throw TransferError("request to " + current + " failed: the reply is too large");
      }
      reply.body.append(data, size);
    });
    if (reply.status >= 200 && reply.status < 300) return reply;
    if (reply.status == 301 || reply.status == 302 || reply.status == 303) {
      if (hop_count == kMaxRedirects) throw TransferError("too many redirects from " + url);
      current = hop.redirect_target();
      post = false;
      continue;
    }
    throw TransferError(
        "request to " + current + " failed: HTTP status " + std::to_string(reply.status),
        reply.status, std::move(reply.body));
  }
}

}  // namespace bridge
