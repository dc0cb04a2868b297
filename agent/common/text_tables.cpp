// The Unicode services of text.h from the tables generated out of ICU, for builds without
// ICU (Windows). Root-locale folding and upper-casing map each code point on its own, so
// mapping code point by code point gives ICU's result for whole texts.

#include "agent/common/text.h"
#include "agent/common/unicode_tables.h"

namespace bridge {
namespace {

std::string map_each(std::string_view text, std::u32string_view (*mapping)(char32_t)) {
  std::u32string out;
  out.reserve(text.size());
  for (const char32_t c : utf8_to_u32(text)) {
    const auto to = mapping(c);
    if (to.empty()) {
      out.push_back(c);
    } else {
      out.append(to);
    }
  }
  return u32_to_utf8(out);
}

}  // namespace

bool is_unicode_space(char32_t c) { return unicode_tables::white_space(c); }
bool is_decimal_digit(char32_t c) { return unicode_tables::decimal_digit(c); }
bool is_letter_or_number(char32_t c) { return unicode_tables::letter_or_number(c); }

std::string case_fold(std::string_view text) {
  return map_each(text, unicode_tables::full_folding);
}

std::string to_upper(std::string_view text) { return map_each(text, unicode_tables::full_upper); }

}  // namespace bridge
