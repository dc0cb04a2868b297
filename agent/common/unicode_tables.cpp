#include "agent/common/unicode_tables.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace bridge::unicode_tables {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

struct CaseMapping {
  char32_t from;
  std::uint8_t length;
  char32_t to[3];
};

#include "agent/common/unicode_data.inc"

template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t c) {
  const auto* it =
      std::upper_bound(std::begin(ranges), std::end(ranges), c,
                       [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

template <std::size_t N>
std::u32string_view mapped(const CaseMapping (&mappings)[N], char32_t c) {
  const auto* it = std::lower_bound(std::begin(mappings), std::end(mappings), c,
                                    [](const CaseMapping& m, char32_t v) { return m.from < v; });
  if (it == std::end(mappings) || it->from != c) return {};
  return std::u32string_view(it->to, it->length);
}

}  // namespace

bool white_space(char32_t c) { return in_ranges(kWhiteSpace, c); }
bool decimal_digit(char32_t c) { return in_ranges(kDecimalDigit, c); }
bool letter_or_number(char32_t c) { return in_ranges(kLetterOrNumber, c); }
std::u32string_view full_folding(char32_t c) { return mapped(kFullFolding, c); }
std::u32string_view full_upper(char32_t c) { return mapped(kFullUpper, c); }

}  // namespace bridge::unicode_tables
