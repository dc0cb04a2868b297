#pragma once
// Unicode text helpers shared by the bridge. All text is UTF-8 in std::string;
// "characters" are Unicode code points. Thread-safe: no shared state.

#include <filesystem>
#include <string>
#include <string_view>

namespace bridge {

bool is_valid_utf8(std::string_view text);

// `text` with every byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD,
// for showing a name that is not valid UTF-8 (possible on Linux) without passing it on.
std::string utf8_or_replacement(std::string_view text);

// `bytes` in standard base64 with padding, and in lower-case hexadecimal.
std::string base64(std::string_view bytes);
std::string hex_lower(std::string_view bytes);
// The bytes that hexadecimal `hex` spells; empty when it is not hexadecimal of even length.
std::string bytes_from_hex(std::string_view hex);

// Code points, for rules that count or classify characters. Requires valid UTF-8.
std::u32string utf8_to_u32(std::string_view text);
// The code point that begins at byte `i` of `text` (valid UTF-8); `i` moves past it.
char32_t next_code_point(std::string_view text, std::size_t& i);
std::string u32_to_utf8(std::u32string_view text);

// Whitespace in the Unicode sense (the White_Space property, ideographic space included).
bool is_unicode_space(char32_t c);
std::string trim_unicode_space(std::string_view text);

// Full Unicode case folding and full upper-casing (root locale).
std::string case_fold(std::string_view text);
std::string to_upper(std::string_view text);

// A decimal digit of any script (general category Nd), what `\d` means in Unicode patterns.
bool is_decimal_digit(char32_t c);

// A letter or a number of any script (general categories L and N).
bool is_letter_or_number(char32_t c);

// `value` with exactly `decimals` digits after the point, for figures meant to be read.
std::string format_fixed(double value, int decimals);

// Small helpers for protocol text, which is ASCII where it matters.
std::string_view trim_ascii_space(std::string_view text);
std::string_view without_trailing_slashes(std::string_view text);
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Native paths from and to UTF-8 text, the form every path takes on the wire and in files.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace bridge
