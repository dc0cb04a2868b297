#include "agent/common/http_url.h"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "agent/common/text.h"

namespace bridge {

bool is_http_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const auto scheme = ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

std::string url_as_sent(std::string_view url) { return percent_encode(url, ":/?#[]@!$&'()*+,;=%"); }

std::string http_origin(std::string_view url) {
  // The parsed form is a view: the text it views must outlive it.
  const auto sent = url_as_sent(url);
  const auto parsed = boost::urls::parse_uri(sent);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return {};
  std::string origin = ascii_lower(parsed->scheme()) + "://" + ascii_lower(parsed->encoded_host());
  if (parsed->has_port()) origin += ":" + std::string(parsed->port());
  return origin;
}

std::string without_user_information(std::string_view url) {
  const auto marker = url.find("://");
  if (marker == std::string_view::npos) return std::string(url);
  const auto authority = marker + 3;
  const auto end = std::min(url.find_first_of("/?#", authority), url.size());
  const auto at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

std::string percent_encode(std::string_view text, std::string_view also_safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-' || c == '~' ||
                      also_safe.find(ch) != std::string_view::npos;
    if (safe) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace bridge
