#pragma once
// URL facts shared by every build of the HTTP client. Thread-safe: no shared state.

#include <string>
#include <string_view>

namespace bridge {

// Whether `url` is absolute with the scheme http or https (in any letter case), the only
// schemes the bridge's client speaks, also after redirects.
bool is_http_url(std::string_view url);

// `url` as it goes on the wire: every byte that a URI cannot hold as it is (a space, a
// non-ASCII letter of a file name, "<") percent-encoded, as browsers send such addresses;
// what is there already (reserved characters, "%") stays.
std::string url_as_sent(std::string_view url);

// The origin "scheme://host[:port]" of an absolute URL as sent (`url_as_sent`), as browsers
// compare origins: scheme and host in lower case, the port as written, user information left
// out. Empty when `url` is not an absolute URL with a host. So a platform's own address with a
// space or a Chinese name in its path has the platform's origin.
std::string http_origin(std::string_view url);

// `url` without its user information ("user:password@"), if any, and otherwise as it is:
// what a reply may show of an address that may carry credentials.
std::string without_user_information(std::string_view url);

// `text` with every byte percent-encoded (upper-case hex) but ASCII letters, digits, "-._~"
// (what RFC 3986 leaves unreserved) and those in `also_safe`.
std::string percent_encode(std::string_view text, std::string_view also_safe = {});

}  // namespace bridge
