#pragma once
// What every request of the WinHTTP transport starts from: a session, the person's proxy
// settings (automatic detection, a configuration script, or a named proxy) applied to the
// request, and the bridge's own texts for WinHTTP's failures. Internal to the WinHTTP
// transport (http_transport_winhttp.cpp and winhttp_session.cpp); Windows only.

#include <windows.h>

#include <winhttp.h>

#include <memory>
#include <string>
#include <string_view>

#include "agent/common/errors.h"

namespace bridge::winhttp_detail {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// What people are told of a failed transfer, by WinHTTP's code.
TransferError::Kind kind_of(DWORD code);
// WinHTTP's errors have no message table on every system (Wine has none), so the texts
// users see are the bridge's own.
std::string error_text(DWORD code);

// Owns one WinHTTP handle (session, connection or request).
struct CloseInternetHandle {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, CloseInternetHandle>;

// A session for one request, going direct (the proxy is the request's), with TLS 1.2 or
// later and every wait limited to `timeout_seconds`. Fails with TransferError.
InternetHandle open_session(long timeout_seconds);

// Applies the user's proxy settings (those of the Internet options: automatic detection, a
// configuration script, or a named proxy with its bypass list) to one request; gives the
// proxy list applied (empty: none).
std::wstring apply_user_proxy(HINTERNET session, HINTERNET request, const std::string& url);

// The proxy of a proxy list ("host:port", or "http=host:port;https=host:port") that serves
// `secure` addresses, with its user name and password when the list holds them.
struct ProxyEntry {
  std::string host;
  std::wstring user, password;
};
ProxyEntry proxy_entry(const std::wstring& list, bool secure);

}  // namespace bridge::winhttp_detail
