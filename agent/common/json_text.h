#pragma once
// The bridge's two JSON text forms, written by hand because their layout is fixed:
// the file form (configuration and manifests) and the one-line reply form.
// Both write non-ASCII characters as themselves and escape only quotes, backslashes
// and control characters. Thread-safe: pure functions.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace bridge {

// A real number in the shortest form that reads back to the same value, always with a
// point or an exponent: 2.0, 0.0001, 1e-05, 1000000000000000.0, 1e+16.
std::string format_real(double value);

// File form: two-space indentation, one member or element a line, [] and {} for empty
// containers, "," ending every line but the last of its level, one line break after the
// closing brace. `newline` is the line separator. Fails with JsonError when a text in
// `value` is not valid UTF-8, so that no file is ever written that its readers refuse.
std::string to_json_file_text(const boost::json::value& value, std::string_view newline);

// Reply form: one line, ", " between members and elements, ": " after names. A text that is
// not valid UTF-8 has its stray bytes replaced by U+FFFD.
std::string to_json_reply_text(const boost::json::value& value);

// Parses JSON text; fails with JsonError carrying the parser's message.
boost::json::value parse_json(std::string_view text);

// Why `text` is not JSON, said for a person who edits it by hand: the line and column (1-based,
// in characters) where the parser stopped, its message, and for a backslash that begins no
// escape (a Windows path written as is) how to write one. Empty when `text` is JSON.
std::string json_syntax_problem(std::string_view text);

}  // namespace bridge
