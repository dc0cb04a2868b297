// The HTTP transport over WinHTTP: one request with the system's proxy settings and trust
// store. WinHTTP's own redirect handling is off; the rules above the transport decide.

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/net/http_transport.h"

namespace bridge {
namespace {

constexpr DWORD kPiece = 1 << 20;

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
// What people are told of a failed transfer, by WinHTTP's code.
TransferError::Kind kind_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return TransferError::Kind::cannot_connect;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return TransferError::Kind::name_not_found;
    case ERROR_WINHTTP_TIMEOUT:
      return TransferError::Kind::timed_out;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return TransferError::Kind::certificate;
    default:
      return TransferError::Kind::other;
  }
}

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

// Watches a running request from a thread of its own: asks the exchange every 100 ms
// whether to go on, and abandons the request (by closing its handle, which is how a
// synchronous WinHTTP call is cut short) when it says no.
class TransferWatch final {
 public:
  explicit TransferWatch(HttpExchange& exchange)
      : exchange_(exchange), thread_([this] { run(); }) {}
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
  }
  // Called before the owner closes the request itself. Returns false when the watch has
  // closed it already.
  bool release() {
    std::lock_guard lock(mutex_);
    const bool open = request_ != nullptr;
    request_ = nullptr;
    return open;
  }
  void sent(std::int64_t bytes) { sent_ += bytes; }
  void received(std::int64_t bytes) { received_ += bytes; }
  // Why the watch gave the request up, if it did.
  std::optional<std::string> reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  // Asks the exchange at once, on the caller's thread (between two pieces of the body);
  // returns why the request is to be given up, if it is.
  std::optional<std::string> check_now() {
    if (auto why = exchange_.check(sent_, received_)) {
      std::lock_guard lock(mutex_);
      reason_ = std::move(why);
    }
    return reason();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
      if (request_ == nullptr || reason_) continue;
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
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  HINTERNET request_ = nullptr;
  std::atomic<std::int64_t> sent_{0};
  std::atomic<std::int64_t> received_{0};
  std::optional<std::string> reason_;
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

InternetHandle open_session(long timeout_seconds) {
  // The user's proxy is applied per request below; the session itself goes direct.
  const auto agent = path_from_utf8(user_agent());
  InternetHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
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
// configuration script, or a named proxy with its bypass list) to one request; gives the
// proxy list applied (empty: none).
std::wstring apply_user_proxy(HINTERNET session, HINTERNET request, const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return {};  // no settings: direct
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
      return found.lpszProxy != nullptr ? std::wstring(found.lpszProxy) : std::wstring();
    }
    // An unreachable script falls back to the named proxy, as browsers do.
  }
  if (user.lpszProxy != nullptr) {
    WINHTTP_PROXY_INFO named{};
    named.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    named.lpszProxy = user.lpszProxy;
    named.lpszProxyBypass = user.lpszProxyBypass;
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &named, sizeof named);
    return user.lpszProxy;
  }
  return {};
}

// The proxy of a proxy list ("host:port", or "http=host:port;https=host:port") that serves
// `secure` addresses, with its user name and password when the list holds them.
struct ProxyEntry {
  std::string host;
  std::wstring user, password;
};
ProxyEntry proxy_entry(const std::wstring& list, bool secure) {
  std::wstring chosen;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = std::min(list.find_first_of(L"; ", start), list.size());
    const auto entry = list.substr(start, end - start);
    const auto equals = entry.find(L'=');
    const auto scheme = equals == std::wstring::npos ? L"" : entry.substr(0, equals);
    if (!entry.empty() && (chosen.empty() || scheme == (secure ? L"https" : L"http"))) {
      chosen = equals == std::wstring::npos ? entry : entry.substr(equals + 1);
    }
    start = end + 1;
  }
  if (const auto marker = chosen.find(L"://"); marker != std::wstring::npos) {
    chosen.erase(0, marker + 3);
  }
  ProxyEntry out;
  if (const auto at = chosen.rfind(L'@'); at != std::wstring::npos) {
    const auto credentials = chosen.substr(0, at);
    const auto colon = credentials.find(L':');
    out.user = credentials.substr(0, colon);
    if (colon != std::wstring::npos) out.password = credentials.substr(colon + 1);
    chosen.erase(0, at + 1);
  }
  out.host = narrow(chosen);
  return out;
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

std::wstring header_block(const HeaderLines& headers) {
  std::string block;
  for (const auto& [name, value] : headers) block += name + ": " + value + "\r\n";
  return widen(block);
}

}  // namespace

void SystemHttpTransport::perform(const OutgoingRequest& request, HttpExchange& exchange) {
  const auto session = open_session(request.timeout_seconds);
  TransferWatch watch(exchange);
  const bool post = request.method == "POST";
  Hop hop(session.get(), request.url, post ? L"POST" : L"GET", watch);
  HeaderLines headers = request.headers;
  if (post) {
    const bool has_length = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
      return equals_ignoring_ascii_case(header.first, "Content-Length");
    });
    if (!has_length) headers.emplace_back("Content-Length", std::to_string(request.body_length));
  }
  const auto block = header_block(headers);
  // The stated Content-Length goes out as given; WinHTTP's own 32-bit total would cap the
  // body below 4 GiB.
  if (!WinHttpSendRequest(hop.get(), block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : block.c_str(),
                          block.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                          post ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : 0, 0)) {
    fail_hop(hop, watch);
  }
  const auto go_on = [&] {
    if (const auto why = watch.check_now()) {
      throw TransferError("request to " + request.url + " failed: " + *why,
                          TransferError::Cause::given_up);
    }
  };
  std::vector<char> buffer(kPiece);
  if (post) {
    auto remaining = static_cast<std::uint64_t>(request.body_length);
    while (remaining > 0) {
      go_on();
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPiece));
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
    }
  }
  if (!WinHttpReceiveResponse(hop.get(), nullptr)) fail_hop(hop, watch);
  // A proxy asking for credentials before a download: asked again with them. A body sent
  // already cannot be sent twice from here; its upload fails and is offered again later.
  if (hop.status() == 407) {
    if (post || !hop.answer_proxy()) hop.proxy_refused();
    if (!WinHttpSendRequest(
            hop.get(), block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : block.c_str(),
            block.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(hop.get(), nullptr)) {
      fail_hop(hop, watch);
    }
    if (hop.status() == 407) hop.proxy_refused();
  }
  HttpResponseHead head;
  head.status = hop.status();
  head.headers = hop.headers();
  exchange.head(head);
  const auto announced = head.content_length();
  std::int64_t total = 0;
  for (;;) {
    go_on();
    DWORD got = 0;
    if (!WinHttpReadData(hop.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      fail_hop(hop, watch);
    }
    if (got == 0) break;
    total += got;
    watch.received(got);
    exchange.body(buffer.data(), static_cast<std::size_t>(got));
  }
  if (announced && total < *announced) {
    throw TransferError("request to " + request.url + " failed: the body ended after " +
                            std::to_string(total) + " of " + std::to_string(*announced) + " bytes",
                        TransferError::Cause::connection_lost);
  }
}

}  // namespace bridge
