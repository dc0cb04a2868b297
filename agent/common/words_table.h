#pragma once
// The form of a language's table of texts, shared by words.cpp and the tables themselves.
// Not for other users: they ask `words()`.

#include <array>

#include "agent/common/words.h"

namespace bridge {

// A table holds every word once, in the order of `Word`, so that a word is its own index.
using WordTable = std::array<WordText, kWordCount>;

// Whether every word stands at its own place with a text: a word forgotten in a table leaves
// an empty line at the end, one added twice pushes the rest out of place.
constexpr bool is_complete(const WordTable& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (static_cast<std::size_t>(table[i].word) != i || table[i].text.empty()) return false;
  }
  return true;
}

const WordTable& english_words();
const WordTable& chinese_words();

}  // namespace bridge
