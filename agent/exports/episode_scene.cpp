#include "agent/exports/episode_scene.h"

#include "agent/common/text.h"

namespace bridge {
namespace {

// The name form is deterministic (a digit run ends at the first non-digit, and no literal
// is a digit), so one forward pass decides it without backtracking.
class Cursor {
 public:
  explicit Cursor(std::u32string text) : text_(std::move(text)) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }

  // Consumes `lower` (ASCII, lower case) when the next code points are, under full case
  // folding, exactly its letters: "ſ" (long s) counts as "s" and "K" (Kelvin sign) as "k",
  // as in Unicode case-insensitive matching.
  bool literal(std::string_view lower) {
    std::size_t p = pos_;
    for (const char want : lower) {
      if (p == text_.size() || !folds_to(text_[p], want)) return false;
      ++p;
    }
    pos_ = p;
    return true;
  }

  // Consumes a run of decimal digits at least `min` and at most `max` long; the run must
  // end there (the next code point is no digit).
  bool digits(std::size_t min, std::size_t max) {
    std::size_t p = pos_;
    while (p < text_.size() && is_decimal_digit(text_[p])) ++p;
    const auto count = p - pos_;
    if (count < min || count > max) return false;
    pos_ = p;
    return true;
  }

  std::string slice(std::size_t from, std::size_t to) const {
    return u32_to_utf8(std::u32string_view(text_).substr(from, to - from));
  }

 private:
  static bool folds_to(char32_t c, char want) {
    if (c < 0x80) {
      return c == static_cast<char32_t>(want) ||
             (want >= 'a' && want <= 'z' && c == static_cast<char32_t>(want - 'a' + 'A'));
    }
    return case_fold(u32_to_utf8(std::u32string(1, c))) == std::string(1, want);
  }

  std::u32string text_;
  std::size_t pos_ = 0;
};

// prefix \d+ ( "-" prefix \d+ )*
bool code_list(Cursor& in, std::string_view prefix) {
  constexpr auto kUnbounded = static_cast<std::size_t>(-1);
  if (!in.literal(prefix) || !in.digits(1, kUnbounded)) return false;
  while (in.literal("-")) {
    if (!in.literal(prefix) || !in.digits(1, kUnbounded)) return false;
  }
  return true;
}

}  // namespace

std::optional<EpisodeScene> episode_scene_of(std::string_view file_name) {
  // Undecodable bytes (possible in Linux file names) never belong to the form.
  if (!is_valid_utf8(file_name)) return std::nullopt;
  Cursor in(utf8_to_u32(file_name));
  const auto episode_start = in.pos();
  if (!code_list(in, "ep")) return std::nullopt;
  const auto episode_end = in.pos();
  if (!in.literal("_")) return std::nullopt;
  const auto scene_start = in.pos();
  if (!code_list(in, "sc")) return std::nullopt;
  const auto scene_end = in.pos();
  if (!in.literal("_v") || !in.digits(3, 3) || !in.literal(".")) return std::nullopt;
  const bool extension =
      in.literal("mp4") || in.literal("mov") || in.literal("mxf") || in.literal("webm");
  if (!extension || !in.at_end()) return std::nullopt;
  return EpisodeScene{to_upper(in.slice(episode_start, episode_end)),
                      to_upper(in.slice(scene_start, scene_end))};
}

}  // namespace bridge
