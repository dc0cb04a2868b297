#include "agent/platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/text.h"

namespace bridge {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kMaxReplyBytes = 16 << 20;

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

int on_progress(void* user, curl_off_t download_total, curl_off_t downloaded,
                curl_off_t upload_total, curl_off_t uploaded) {
  const auto* limits = static_cast<const TransferLimits*>(user);
  if (auto* counter = limits->counter) {
    const bool upload = upload_total > 0;
    const auto total = upload ? upload_total : download_total;
    counter->done = static_cast<std::int64_t>(upload ? uploaded : downloaded);
    if (total > 0) counter->total = static_cast<std::int64_t>(total);
  }
  return limits->cancel != nullptr && limits->cancel->load() ? 1 : 0;
}

void set(CURL* curl, CURLoption option, long value) { curl_easy_setopt(curl, option, value); }

// Options shared by every request of a transfer.
void prepare(CURL* curl, const std::string& url, const TransferLimits& limits) {
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  set(curl, CURLOPT_NOSIGNAL, 1L);
  set(curl, CURLOPT_FOLLOWLOCATION, 0L);
  set(curl, CURLOPT_CONNECTTIMEOUT, limits.timeout_seconds);
  set(curl, CURLOPT_LOW_SPEED_LIMIT, limits.min_bytes_per_second);
  set(curl, CURLOPT_LOW_SPEED_TIME, limits.stall_window());
  set(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kPiece));
  set(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &limits);
}

std::string failure_text(const std::string& url, CURLcode code, const char* detail) {
  std::string text = "request to " + url + " failed: " + curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') text += std::string(" (") + detail + ")";
  return text;
}

long response_code(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string redirect_target(CURL* curl, const std::string& url) {
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) throw TransferError("redirect without a location from " + url);
  std::string next(location);
  if (!is_http_url(next)) throw TransferError("redirect to an unsupported address: " + next);
  return next;
}

std::optional<std::int64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0) return std::nullopt;
  return static_cast<std::int64_t>(length);
}

struct DownloadSink {
  CURL* curl;
  const CreateTarget* create_target;
  std::unique_ptr<NewFile> file;
  std::exception_ptr failure;
};

std::size_t on_download_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const auto bytes = size * count;
  const long status = response_code(sink->curl);
  if (status < 200 || status >= 300) return bytes;  // a redirect's or an error's body
  try {
    if (!sink->file) sink->file = (*sink->create_target)(announced_length(sink->curl));
    sink->file->write(data, bytes);
    return bytes;
  } catch (...) {
    sink->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

struct UploadSource {
  InputFile* file;
  std::exception_ptr failure;
};

std::size_t on_upload_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  try {
    return source->file->read(buffer, size * count);
  } catch (...) {
    source->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

std::size_t on_reply_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const auto bytes = size * count;
  if (body->size() + bytes > kMaxReplyBytes) return CURL_WRITEFUNC_ERROR;
  body->append(data, bytes);
  return bytes;
}

}  // namespace

std::unique_ptr<NewFile> http_download(const std::string& url, const std::string& bearer,
                                       const CreateTarget& create_target,
                                       const TransferLimits& limits) {
  if (!is_http_url(url)) throw BadValue("unknown url type: " + url);
  ensure_curl_initialized();
  CurlHandle curl;
  const std::string bearer_origin = bearer.empty() ? std::string() : http_origin(url);
  std::string current = url;
  for (int hop = 0;; ++hop) {
    prepare(curl.get(), current, limits);
    CurlHeaderList headers;
    if (!bearer_origin.empty() && http_origin(current) == bearer_origin) {
      headers.add("Authorization: Bearer " + bearer);
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    DownloadSink sink{curl.get(), &create_target, nullptr, nullptr};
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_download_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);

    const CURLcode code = curl_easy_perform(curl.get());
    if (sink.failure) std::rethrow_exception(sink.failure);
    if (code != CURLE_OK) throw TransferError(failure_text(current, code, detail));
    const long status = response_code(curl.get());
    if (status >= 200 && status < 300) {
      if (!sink.file) sink.file = create_target(announced_length(curl.get()));  // empty body
      sink.file->finish();
      return std::move(sink.file);
    }
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect) {
      throw TransferError("request to " + current + " failed: HTTP status " +
                          std::to_string(status));
    }
    if (hop == kMaxRedirects) throw TransferError("too many redirects from " + url);
    current = redirect_target(curl.get(), current);
  }
}

HttpReply http_post_file(const std::string& url, const std::vector<HttpHeader>& headers,
                         InputFile& file, const TransferLimits& limits) {
  if (!is_http_url(url)) throw BadValue("unknown url type: " + url);
  // A line break in a value would start a header of the sender's choosing.
  for (const auto& header : headers) {
    if (header.value.find_first_of("\r\n") != std::string::npos) {
      throw BadValue("The value of " + header.name + " holds a line break");
    }
  }
  ensure_curl_initialized();
  CurlHandle curl;
  const std::string first_origin = http_origin(url);
  std::string current = url;
  bool post = true;
  for (int hop = 0;; ++hop) {
    prepare(curl.get(), current, limits);
    const bool same_origin = http_origin(current) == first_origin;
    CurlHeaderList list;
    std::optional<std::int64_t> length;
    for (const auto& header : headers) {
      if (header.origin_bound && !same_origin) continue;
      const bool describes_body = equals_ignoring_ascii_case(header.name, "Content-Type") ||
                                  equals_ignoring_ascii_case(header.name, "Content-Length");
      if (describes_body && !post) continue;
      if (equals_ignoring_ascii_case(header.name, "Content-Length"))
        length = std::stoll(header.value);
      list.add(header.name + ": " + header.value);
    }
    UploadSource source{&file, nullptr};
    if (post) {
      // The body goes out at once, with its stated length: no "Expect: 100-continue" pause.
      list.add("Expect:");
      set(curl.get(), CURLOPT_POST, 1L);
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(length.value_or(file.size())));
      curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, on_upload_read);
      curl_easy_setopt(curl.get(), CURLOPT_READDATA, &source);
      set(curl.get(), CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kPiece));
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
    HttpReply reply;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_reply_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);

    const CURLcode code = curl_easy_perform(curl.get());
    if (source.failure) std::rethrow_exception(source.failure);
    if (code != CURLE_OK) throw TransferError(failure_text(current, code, detail));
    reply.status = response_code(curl.get());
    if (reply.status >= 200 && reply.status < 300) return reply;
    if (reply.status == 301 || reply.status == 302 || reply.status == 303) {
      if (hop == kMaxRedirects) throw TransferError("too many redirects from " + url);
      current = redirect_target(curl.get(), current);
      post = false;
      continue;
    }
    throw TransferError(
        "request to " + current + " failed: HTTP status " + std::to_string(reply.status),
        reply.status, std::move(reply.body));
  }
}

}  // namespace bridge
