#pragma once
// The one way text leaves the bridge for people (log, feed, page, desktop, error replies):
// secrets that URLs carry taken out, bytes that are not UTF-8 replaced, and characters that
// would change how it looks escaped. Pure functions; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace bridge {

// `url` without user information, query and fragment: signed URLs carry secrets there.
std::string loggable_url(std::string_view url);

// `text` as it may be shown to people: every URL in it as `loggable_url` gives it, bytes that
// are not UTF-8 replaced by U+FFFD, and at most `max_chars` characters (0: no limit).
std::string text_for_people(std::string_view text, std::size_t max_chars = 0);

// What people are shown of a platform's reply body, in one line: the `error`, `message`,
// `detail` or `title` member of a JSON object, else the title of an HTML page, else the first
// 200 characters; white space run together, and made safe by `text_for_people`.
std::string platform_reply_line(std::string_view reply);

}  // namespace bridge
