#include "agent/api/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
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

 private:
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int, error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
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
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpRequest& request_;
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
  return Progress::complete;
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
  return Progress::complete;
}

void RequestParser::expect_body(std::size_t length) {
  request_.body.reserve(length);
  expected_body_ = length;
}

RequestParser::Progress RequestParser::read_body(std::string_view bytes) {
  const auto length = parser_->content_length();
  if (!body_allowed_ || !length || *length != expected_body_) return Progress::malformed;
  while (!bytes.empty() && !parser_->is_done()) {
    error_code ec;
    const auto used = parser_->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != http::error::need_more) return Progress::malformed;
    bytes.remove_prefix(used);
    if (used == 0) break;
  }
  past_body_ = past_body_ || (parser_->is_done() && !bytes.empty());
  return parser_->is_done() ? Progress::complete : Progress::more;
}

bool RequestParser::left_unread(std::string_view received_with_head) const {
  if (past_body_) return true;
  if (expected_body_ > 0) return !parser_->is_done();
  const auto length = parser_->content_length();
  return !body_allowed_ || parser_->chunked() || (length && *length > 0) ||
         received_with_head.size() > head_size_;
}

}  // namespace bridge
