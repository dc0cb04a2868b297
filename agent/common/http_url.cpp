#include "agent/common/http_url.h"

#include <boost/url/parse.hpp>

#include "agent/common/text.h"

namespace bridge {

bool is_http_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const auto scheme = ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

std::string http_origin(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return {};
  std::string origin = ascii_lower(parsed->scheme()) + "://" + ascii_lower(parsed->encoded_host());
  if (parsed->has_port()) origin += ":" + std::string(parsed->port());
  return origin;
}

}  // namespace bridge
