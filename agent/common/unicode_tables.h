#pragma once
// Unicode character data generated from ICU (agent/common/unicode_data.inc), for builds
// without ICU. Each function answers for one code point, exactly as ICU's root locale does.
// Thread-safe: constant tables only.

#include <string_view>

namespace bridge::unicode_tables {

// The White_Space property.
bool white_space(char32_t c);

// General category Nd, what `\d` matches in a Unicode regular expression.
bool decimal_digit(char32_t c);

// General categories L and N: a letter or a number of any script.
bool letter_or_number(char32_t c);

// Full case folding and full upper-casing of `c`; an empty view when `c` maps to itself.
std::u32string_view full_folding(char32_t c);
std::u32string_view full_upper(char32_t c);

}  // namespace bridge::unicode_tables
