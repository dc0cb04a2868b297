#include "agent/api/request_head.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace bridge {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_token(std::string_view text) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::optional<HttpRequest> parse_request_head(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto end = head.find('\n');
    auto line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  if (lines.empty()) return std::nullopt;

  std::vector<std::string_view> words;
  std::string_view request_line = lines.front();
  while (!request_line.empty()) {
    const auto start = request_line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    request_line.remove_prefix(start);
    const auto end = request_line.find_first_of(" \t");
    words.push_back(request_line.substr(0, end));
    request_line.remove_prefix(end == std::string_view::npos ? request_line.size() : end);
  }
  if (words.size() != 3 || !is_token(words[0])) return std::nullopt;
  const auto version = words[2];
  if (version.size() < 8 || version.substr(0, 7) != "HTTP/1." ||
      !std::all_of(version.begin() + 7, version.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }

  HttpRequest request;
  request.method = std::string(words[0]);
  request.target = std::string(words[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || !is_token(lines[i].substr(0, colon)))
      return std::nullopt;
    request.headers.push_back(
        {std::string(lines[i].substr(0, colon)), std::string(trim(lines[i].substr(colon + 1)))});
  }
  return request;
}

}  // namespace bridge
