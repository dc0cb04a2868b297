// The Unicode data of the Windows build (tables generated from ICU) and the hand-written
// episode/scene matcher, checked against ICU itself over every code point.

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/common/text.h"
#include "agent/common/unicode_tables.h"
#include "agent/exports/episode_scene.h"

namespace bridge {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::u32string icu_mapped(char32_t c, void (*map)(icu::UnicodeString&)) {
  icu::UnicodeString text(static_cast<UChar32>(c));
  map(text);
  std::u32string out;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    out.push_back(static_cast<char32_t>(text.char32At(i)));
  }
  return out;
}

std::u32string table_mapped(char32_t c, std::u32string_view (*table)(char32_t)) {
  const auto to = table(c);
  return to.empty() ? std::u32string(1, c) : std::u32string(to);
}

void fold(icu::UnicodeString& s) { s.foldCase(U_FOLD_CASE_DEFAULT); }
void upper(icu::UnicodeString& s) { s.toUpper(icu::Locale::getRoot()); }

TEST(UnicodeTablesTest, AgreeWithIcuOnEveryCodePoint) {
  int mismatches = 0;
  for (char32_t c = 0; c <= kLastCodePoint && mismatches < 20; ++c) {
    const auto cp = static_cast<UChar32>(c);
    const bool white = u_isUWhiteSpace(cp) != 0;
    const bool digit = u_charType(cp) == U_DECIMAL_DIGIT_NUMBER;
    const bool letter_or_number = (U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    if (unicode_tables::white_space(c) != white || unicode_tables::decimal_digit(c) != digit ||
        unicode_tables::letter_or_number(c) != letter_or_number) {
      ADD_FAILURE() << "classes of U+" << std::hex << static_cast<unsigned>(c);
      ++mismatches;
    }
    if (is_surrogate(c)) continue;
    if (table_mapped(c, unicode_tables::full_folding) != icu_mapped(c, fold) ||
        table_mapped(c, unicode_tables::full_upper) != icu_mapped(c, upper)) {
      ADD_FAILURE() << "case mapping of U+" << std::hex << static_cast<unsigned>(c);
      ++mismatches;
    }
  }
}

// The tables map code point by code point; whole texts must come out as ICU maps them,
// neighbours and all (no context-dependent rule of the root locale may be missed).
TEST(UnicodeTablesTest, MappingEachCodePointEqualsMappingWholeTexts) {
  std::u32string everything;
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (!is_surrogate(c)) everything.push_back(c);
  }
  // Greek sigma in word-final position, dotted I, and ypogegrammeni after capitals: the
  // places where other locales or lower-casing depend on context.
  everything += U"\u039F\u03A3 \u03C3\u03C2 I\u0307 \u0130i \u0391\u0345\u0301";
  const auto text = u32_to_utf8(everything);
  struct Mapping {
    const char* label;
    void (*icu_map)(icu::UnicodeString&);
    std::u32string_view (*table)(char32_t);
  };
  for (const auto& [label, icu_map, table] :
       {Mapping{"folding", fold, unicode_tables::full_folding},
        Mapping{"upper-casing", upper, unicode_tables::full_upper}}) {
    auto expected = icu::UnicodeString::fromUTF8(text);
    icu_map(expected);
    std::string expected_utf8;
    expected.toUTF8String(expected_utf8);
    std::u32string mapped;
    for (const char32_t c : everything) mapped += table_mapped(c, table);
    EXPECT_TRUE(u32_to_utf8(mapped) == expected_utf8) << label;
  }
}

class IcuEpisodeScene {
 public:
  IcuEpisodeScene() {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    pattern_.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(
            R"((EP\d+(?:-EP\d+)*)_(SC\d+(?:-SC\d+)*)_V\d{3}\.(?:mp4|mov|mxf|webm))"),
        UREGEX_CASE_INSENSITIVE, error, status));
    matcher_.reset(pattern_->matcher(status));
    if (U_FAILURE(status)) throw std::logic_error("pattern does not compile");
  }

  std::optional<EpisodeScene> match(const std::u32string& name) {
    UErrorCode status = U_ZERO_ERROR;
    input_ = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(name.data()),
                                           static_cast<int32_t>(name.size()));
    matcher_->reset(input_);
    if (!matcher_->matches(status) || U_FAILURE(status)) return std::nullopt;
    EpisodeScene out;
    matcher_->group(1, status).toUpper(icu::Locale::getRoot()).toUTF8String(out.episode);
    matcher_->group(2, status).toUpper(icu::Locale::getRoot()).toUTF8String(out.scene);
    return out;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
  icu::UnicodeString input_;
};

// Every code point in each role the name form has (each letter of each literal, a digit,
// each separator) must be accepted or refused exactly as ICU's case-insensitive regular
// expression, whose `\d` is any decimal digit, accepts or refuses it.
TEST(EpisodeSceneIcuTest, AgreesWithIcuRegexForEveryCodePointInEveryRole) {
  const std::u32string names[] = {U"EP1-EP2_SC3-SC4_V567.mp4", U"EP1_SC2_V345.mov",
                                  U"EP1_SC2_V345.mxf", U"EP1_SC2_V345.webm"};
  IcuEpisodeScene icu_matcher;
  int mismatches = 0;
  for (const auto& base : names) {
    // Positions already covered by an earlier name are skipped: only the extension differs.
    const std::size_t first = &base == &names[0] ? 0 : base.find(U'.') + 1;
    for (std::size_t pos = first; pos < base.size(); ++pos) {
      for (char32_t c = 0; c <= kLastCodePoint && mismatches < 20; ++c) {
        if (is_surrogate(c)) continue;
        auto name = base;
        name[pos] = c;
        const auto ours = episode_scene_of(u32_to_utf8(name));
        const auto theirs = icu_matcher.match(name);
        const bool same =
            ours.has_value() == theirs.has_value() &&
            (!ours || (ours->episode == theirs->episode && ours->scene == theirs->scene));
        if (!same) {
          ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << std::dec
                        << " at position " << pos << " of " << u32_to_utf8(base) << ": ours "
                        << ours.has_value() << ", ICU " << theirs.has_value();
          ++mismatches;
        }
      }
    }
  }
}

}  // namespace
}  // namespace bridge
