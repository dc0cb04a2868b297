// The WinHTTP transport's session and the person's proxy: what every request of the transport
// starts from, apart from the request itself (http_transport_winhttp.cpp).

#include "agent/platform/net/winhttp_session.h"

#include <algorithm>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/net/http_transport.h"

namespace bridge::winhttp_detail {
namespace {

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

}  // namespace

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

TransferError::Kind kind_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return TransferError::Kind::cannot_connect;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return TransferError::Kind::name_not_found;
    case ERROR_WINHTTP_TIMEOUT:
    // Wine's WinHTTP passes its socket's own time-out through as it is.
    case WSAETIMEDOUT:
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
    case WSAETIMEDOUT:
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

}  // namespace bridge::winhttp_detail
