#include "agent/common/http_url.h"

#include "agent/common/http_client.h"
#include "agent/common/text.h"

namespace bridge {

bool is_http_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const auto scheme = ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

std::string http_origin(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  const auto scheme = ascii_lower(url.substr(0, colon));
  auto rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return {};
  // Host names compare without regard to case; user information is not part of an origin.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return scheme + "://" + ascii_lower(rest);
}

}  // namespace bridge
