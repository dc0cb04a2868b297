// The HTTP transport over libcurl: one request, its reply's head and body handed on as they
// come. libcurl's own redirect following is off; the rules above the transport decide.

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <span>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/net/http_transport.h"
#include "agent/platform/net/limit_wait.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace {

constexpr std::size_t kPiece = 1 << 20;
// A body that has not come on for this long is paused: its receiver is told (an empty piece),
// so that what it holds back to write in whole pieces goes to disk meanwhile.
constexpr double kPauseSeconds = 0.5;

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlHandle final {
 public:
  CurlHandle() : handle_(curl_easy_init()) {
    if (handle_ == nullptr) throw TransferError("cannot start an HTTP transfer");
  }
  ~CurlHandle() { curl_easy_cleanup(handle_); }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

class CurlHeaderList final {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList() { curl_slist_free_all(list_); }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
  void add(const std::string& line) {
    auto* appended = curl_slist_append(list_, line.c_str());
    if (appended == nullptr) throw TransferError("cannot build HTTP headers");
    list_ = appended;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The state of one exchange, shared with libcurl's callbacks.
struct Call {
  Call(CURL* handle, HttpExchange& listener, InputFile* source, const Clock& timer,
       Bandwidth* bandwidth)
      : curl(handle),
        exchange(&listener),
        body(source),
        clock(timer),
        send_limit(bandwidth != nullptr ? &bandwidth->upload : nullptr),
        receive_limit(bandwidth != nullptr ? &bandwidth->download : nullptr),
        moved(timer.steady_seconds()) {}

  CURL* curl;
  HttpExchange* exchange;
  InputFile* body;
  const Clock& clock;
  // The shared limits the request body and the reply body are held to, if any.
  RateLimit* send_limit;
  RateLimit* receive_limit;
  // Body bytes handed to libcurl and taken from it: what the exchange's checks are told.
  // libcurl's own progress counts lag behind while a callback waits for a limit (a whole
  // held-back body may count as nothing moved), and the stall rule must see a total that
  // never shrinks, so these alone are told.
  std::int64_t body_sent = 0;
  std::int64_t body_received = 0;
  HttpResponseHead head;
  bool head_told = false;
  std::optional<std::string> abandoned;  // why `check` gave the exchange up
  std::exception_ptr failure;            // what a callback of the exchange threw
  // Body bytes received when the progress was last looked at, since when (steady seconds),
  // and whether the pause since then was told.
  std::int64_t received = 0;
  double moved;
  bool pause_told = false;
};

void set(CURL* curl, CURLoption option, long value) { curl_easy_setopt(curl, option, value); }

// The proxy libcurl takes from the environment for `url`, as it reads it (only the lower-case
// http_proxy, which a web server's CGI cannot set), its user information left out.
std::string proxy_host_for(const std::string& url) {
  static constexpr const char* kForHttps[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                              "ALL_PROXY"};
  static constexpr const char* kForHttp[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
  std::optional<std::string> proxy;
  for (const char* name : url.starts_with("https:") ? std::span<const char* const>(kForHttps)
                                                    : std::span<const char* const>(kForHttp)) {
    proxy = get_env(name);
    if (proxy && !proxy->empty()) break;
  }
  if (!proxy || proxy->empty()) return {};
  std::string_view host = *proxy;
  if (const auto marker = host.find("://"); marker != std::string_view::npos) {
    host.remove_prefix(marker + 3);
  }
  host = host.substr(0, host.find('/'));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host);
}

// What people are told of a failed transfer, by libcurl's code.
TransferError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return TransferError::Kind::cannot_connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransferError::Kind::name_not_found;
    case CURLE_OPERATION_TIMEDOUT:
      return TransferError::Kind::timed_out;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return TransferError::Kind::certificate;
    default:
      return TransferError::Kind::other;
  }
}

// A proxy that wants credentials it was not given, or refused those it was.
TransferError proxy_refused(const std::string& prefix, const std::string& url) {
  return TransferError(prefix + proxy_refused_text(proxy_host_for(url)), 407, {},
                       TransferError::Kind::proxy_refused);
}

// Tells the exchange the head once, before the first byte of the body (or at the end).
void tell_head(Call& call) {
  if (call.head_told) return;
  call.head_told = true;
  long status = 0;
  curl_easy_getinfo(call.curl, CURLINFO_RESPONSE_CODE, &status);
  call.head.status = status;
  call.exchange->head(call.head);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const auto bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line begins the head of another reply (after "100 Continue", say).
  if (line.starts_with("HTTP/")) {
    call->head.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    call->head.headers.emplace_back(std::string(trim_ascii_space(line.substr(0, colon))),
                                    std::string(trim_ascii_space(line.substr(colon + 1))));
  }
  return bytes;
}

// Waits inside a callback while `limit` is overdrawn. libcurl asks for no progress meanwhile,
// so the exchange is asked here, told first how long it was held. False when it gave the
// exchange up.
bool wait_for(Call& call, RateLimit& limit) {
  call.abandoned = wait_for_limit(limit, call.clock, [&call](double held) {
    call.exchange->held(held);
    return call.exchange->check(call.body_sent, call.body_received);
  });
  return !call.abandoned;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const auto bytes = size * count;
  try {
    tell_head(*call);
    call->exchange->body(data, bytes);
    call->body_received += static_cast<std::int64_t>(bytes);
    // The piece is counted once it came, and the next is not taken before the limit has let
    // this one through: the last piece of a body waits too.
    if (auto* limit = call->receive_limit; limit != nullptr && limit->limited()) {
      limit->take(static_cast<std::int64_t>(bytes), call->clock.steady_seconds());
      if (!wait_for(*call, *limit)) return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
  } catch (...) {
    call->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  try {
    auto* limit = call->send_limit;
    const bool limited = limit != nullptr && limit->limited();
    const auto got = call->body->read(buffer, limited ? limit->piece(size * count) : size * count);
    call->body_sent += static_cast<std::int64_t>(got);
    // As a received piece: counted, then held until the limit has let it through.
    if (limited) {
      limit->take(static_cast<std::int64_t>(got), call->clock.steady_seconds());
      if (!wait_for(*call, *limit)) return CURL_READFUNC_ABORT;
    }
    return got;
  } catch (...) {
    call->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Called on the transfer's thread, between two pieces of the body.
void tell_pause(Call& call, std::int64_t received) {
  const double now = call.clock.steady_seconds();
  if (received != call.received) {
    call.received = received;
    call.moved = now;
    call.pause_told = false;
  } else if (call.head_told && !call.pause_told && now - call.moved >= kPauseSeconds) {
    call.pause_told = true;
    call.exchange->body("", 0);
  }
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(user);
  // Given up already (while held back by a limit): libcurl may still look at the progress
  // once on its way out, and the reason must stay.
  if (call->abandoned) return 1;
  try {
    call->abandoned = call->exchange->check(call->body_sent, call->body_received);
    if (!call->abandoned) tell_pause(*call, static_cast<std::int64_t>(received));
  } catch (...) {
    call->failure = std::current_exception();
    return 1;
  }
  return call->abandoned ? 1 : 0;
}

bool connection_lost(CURLcode code) {
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
         code == CURLE_GOT_NOTHING;
}

// What every request asks of libcurl: http and https only, no redirect of its own, the limits
// of the request, and the exchange's callbacks.
void set_common_options(CURL* curl, const OutgoingRequest& request, const std::string& agent,
                        Call& call) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  set(curl, CURLOPT_NOSIGNAL, 1L);
  set(curl, CURLOPT_FOLLOWLOCATION, 0L);
  set(curl, CURLOPT_CONNECTTIMEOUT, request.timeout_seconds);
  // A wait for data longer than the limit: less than a byte a second over it.
  set(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(curl, CURLOPT_LOW_SPEED_TIME, request.timeout_seconds);
  // A download limited from the start comes in pieces of its limit's size, so that each wait
  // is short and the connection never sits still for long.
  const auto* limit = call.receive_limit;
  set(curl, CURLOPT_BUFFERSIZE,
      static_cast<long>(limit != nullptr ? std::max<std::size_t>(limit->piece(kPiece), 1024)
                                         : kPiece));
  set(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A proxy's credentials (from its address) go only to the proxy, in whatever scheme it asks
  // for. Asking means a first try without them: a plain-http POST could not send its body a
  // second time (it streams forward from the file, which libcurl cannot rewind), so there
  // they go at once, as Basic.
  const bool body_through_proxy = request.method == "POST" && !request.url.starts_with("https:");
  set(curl, CURLOPT_PROXYAUTH,
      static_cast<long>(body_through_proxy ? CURLAUTH_BASIC : CURLAUTH_ANY));
  set(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &call);
}

// A POST's body, streamed from its file with its stated length.
void set_body_options(CURL* curl, const OutgoingRequest& request, CurlHeaderList& headers,
                      Call& call) {
  // The body goes out at once, with its stated length: no "Expect: 100-continue" pause.
  headers.add("Expect:");
  set(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &call);
  set(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kPiece));
}

// Raises what ended the exchange, if anything did: a callback's failure, the exchange given
// up, a proxy's refusal, or libcurl's own code (with its detail).
void raise_failure(const Call& call, const OutgoingRequest& request, CURLcode code,
                   const char* detail) {
  if (call.failure) std::rethrow_exception(call.failure);
  const std::string prefix = "request to " + request.url + " failed: ";
  if (call.abandoned) throw TransferError(prefix + *call.abandoned, TransferError::Cause::given_up);
  long proxy_status = 0;
  curl_easy_getinfo(call.curl, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  long status = 0;
  curl_easy_getinfo(call.curl, CURLINFO_RESPONSE_CODE, &status);
  // Through a proxy, a 407 is the proxy's: for an https address in answer to its CONNECT,
  // for an http address in place of the server's reply.
  if (proxy_status == 407 || (status == 407 && !proxy_host_for(request.url).empty())) {
    throw proxy_refused(prefix, request.url);
  }
  if (code != CURLE_OK) {
    std::string text = prefix + curl_easy_strerror(code);
    if (*detail != '\0') text += std::string(" (") + detail + ")";
    const auto cause =
        connection_lost(code) ? TransferError::Cause::connection_lost : TransferError::Cause::other;
    throw TransferError(text, cause, kind_of(code));
  }
}

}  // namespace

void SystemHttpTransport::perform(const OutgoingRequest& request, HttpExchange& exchange) {
  ensure_curl_initialized();
  CurlHandle handle;
  CURL* curl = handle.get();
  Call call(curl, exchange, request.body, clock_, bandwidth_);
  const auto agent = user_agent();
  set_common_options(curl, request, agent, call);
  CurlHeaderList headers;
  for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
  if (request.method == "POST") set_body_options(curl, request, headers, call);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

  const CURLcode code = curl_easy_perform(curl);
  raise_failure(call, request, code, detail);
  tell_head(call);  // a reply without a body
}

}  // namespace bridge
