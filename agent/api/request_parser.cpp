#include "agent/api/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace bridge {
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

constexpr std::string_view kLengthField = "content-length:";

// Where the lines of `head` that are a Content-Length field begin (the request line is never
// one): Beast allows no space between a field's name and its colon.
std::vector<std::size_t> length_fields(std::string_view head) {
  std::vector<std::size_t> found;
  for (auto end = head.find('\n'); end != std::string_view::npos; end = head.find('\n', end + 1)) {
    const auto line = head.substr(end + 1, kLengthField.size());
    if (boost::beast::iequals(line, kLengthField)) found.push_back(end + 1);
  }
  return found;
}

}  // namespace

// Beast's parser told to put what it reads into the request.
class RequestParser::Beast final : public http::basic_parser<true> {
 public:
  Beast(HttpRequest& request, std::size_t head_limit) : request_(request) {
    header_limit(static_cast<std::uint32_t>(head_limit));
    // The handler judges the length before the body is read.
    body_limit(boost::none);
  }

  // Field names that begin at these places of the bytes given were hidden from Beast: they
  // are received under their name as sent, read from `original`.
  void unhide(const char* given, std::vector<std::size_t> places, std::string_view original) {
    given_ = given;
    hidden_ = std::move(places);
    original_ = original;
  }

 public:
  int version() const { return version_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    // Fields in a chunked body's trailer come after the handler has judged the head: they
    // are not the request's.
    if (is_header_done()) return;
    std::string_view shown(name.data(), name.size());
    if (!hidden_.empty() && name.data() >= given_) {
      const auto place = static_cast<std::size_t>(name.data() - given_);
      if (std::find(hidden_.begin(), hidden_.end(), place) != hidden_.end()) {
        shown = original_.substr(place, name.size());
      }
    }
    request_.headers.push_back({std::string(shown), std::string(value.data(), value.size())});
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpRequest& request_;
  int version_ = 11;
  const char* given_ = nullptr;
  std::vector<std::size_t> hidden_;
  std::string_view original_;
};

RequestParser::RequestParser(std::size_t head_limit)
    : head_limit_(head_limit), parser_(std::make_unique<Beast>(request_, head_limit)) {}

RequestParser::~RequestParser() = default;

RequestParser::Progress RequestParser::read_head(std::string_view received) {
  if (!body_allowed_) return reread_with_length_hidden(received);
  error_code ec;
  used_ += parser_->put(boost::asio::buffer(received.data() + used_, received.size() - used_), ec);
  if (ec == http::error::need_more) return Progress::more;
  if (ec == http::error::bad_content_length) {
    body_allowed_ = false;
    return reread_with_length_hidden(received);
  }
  if (ec || !parser_->is_header_done()) return Progress::malformed;
  head_size_ = used_;
  return judge_head(parser_->version());
}

// The head read afresh, each time more of it arrives: this is the path of refused requests
// only, and a head is small.
RequestParser::Progress RequestParser::reread_with_length_hidden(std::string_view received) {
  request_ = HttpRequest();
  auto parser = std::make_unique<Beast>(request_, head_limit_);
  std::string given(received.substr(0, std::min(received.size(), head_limit_ + 1)));
  auto places = length_fields(given);
  for (const auto place : places) given[place] = '~';
  parser->unhide(given.data(), std::move(places), received);
  error_code ec;
  const auto used = parser->put(boost::asio::buffer(given), ec);
  if (ec == http::error::need_more) return Progress::more;
  if (ec || !parser->is_header_done()) return Progress::malformed;
  head_size_ = used;
  return judge_head(parser->version());
}

// What Beast leaves to the server (RFC 9112 §3.2, §3.2.2, §6.1, §6.3). A request whose length
// two readers could take differently is refused, so that nothing between the page and the
// bridge can read a second request into the body of the first.
RequestParser::Progress RequestParser::judge_head(int version) {
  std::size_t hosts = 0;
  bool length = false;
  std::vector<std::string_view> codings;
  for (const auto& field : request_.headers) {
    if (boost::beast::iequals(field.name, "Host")) ++hosts;
    if (boost::beast::iequals(field.name, "Content-Length")) length = true;
    if (boost::beast::iequals(field.name, "Transfer-Encoding")) {
      for (const auto coding : http::token_list{field.value}) codings.push_back(coding);
      // A list with nothing but empty elements names no coding, and no coding is not none.
      if (codings.empty()) codings.push_back({});
    }
  }
  if (hosts > 1 || (hosts == 0 && version >= 11)) return Progress::malformed;
  if (!codings.empty()) {
    // Only chunked is read here, and only alone: a coding the bridge cannot undo, chunked
    // not last, a length beside it, or a coding in HTTP/1.0 leave the body's end unknown.
    if (version < 11 || length || codings.size() != 1 ||
        !boost::beast::iequals(codings.front(), "chunked")) {
      return Progress::malformed;
    }
    chunked_ = true;
  }
  return take_absolute_form() ? Progress::complete : Progress::malformed;
}

// A client talking through a proxy names the server in the target: the request is the
// target's path, to the host the target names (which the handler judges as it judges Host).
bool RequestParser::take_absolute_form() {
  const std::string_view target = request_.target;
  std::optional<std::string_view> rest;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
      rest = target.substr(scheme.size());
    }
  }
  if (!rest) return true;
  const auto end = rest->find_first_of("/?#");
  const auto authority = rest->substr(0, end);
  // User information in a request's target is a way to disguise the host (RFC 9110 §4.2.4).
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string path(end == std::string_view::npos ? std::string_view() : rest->substr(end));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  const std::string host(authority);
  bool named = false;
  for (auto& field : request_.headers) {
    if (boost::beast::iequals(field.name, "Host")) {
      field.value = host;
      named = true;
    }
  }
  if (!named) request_.headers.push_back({"Host", host});
  request_.target = std::move(path);
  return true;
}

void RequestParser::expect_body(std::size_t length) {
  expected_body_ = length;
  if (chunked_) {
    // A chunked body's length is known at its end: `length` is as much as it may hold.
    parser_->body_limit(length);
  } else {
    request_.body.reserve(length);
  }
}

RequestParser::Progress RequestParser::read_body(std::string_view bytes) {
  if (!body_allowed_) return Progress::malformed;
  if (!chunked_) {
    const auto length = parser_->content_length();
    if (!length || *length != expected_body_) return Progress::malformed;
  }
  // A chunk's size line cut between two reads is taken by Beast only when it is whole: what
  // it left waits for the next bytes.
  std::string_view rest = bytes;
  if (!pending_.empty()) rest = pending_.append(bytes);
  while (!rest.empty() && !parser_->is_done()) {
    error_code ec;
    const auto used = parser_->put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec && ec != http::error::need_more) return Progress::malformed;
    rest.remove_prefix(used);
    if (used == 0) break;
  }
  past_body_ = past_body_ || (parser_->is_done() && !rest.empty());
  pending_ = parser_->is_done() ? std::string() : std::string(rest);
  return parser_->is_done() ? Progress::complete : Progress::more;
}

bool RequestParser::left_unread(std::string_view received_with_head) const {
  if (past_body_) return true;
  if (expected_body_ > 0) return !parser_->is_done();
  if (chunked_) return true;
  const auto length = parser_->content_length();
  return !body_allowed_ || parser_->chunked() || (length && *length > 0) ||
         received_with_head.size() > head_size_;
}

}  // namespace bridge
