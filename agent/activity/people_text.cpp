#include "agent/activity/people_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <utility>

#include "agent/common/json_text.h"
#include "agent/common/text.h"

namespace bridge {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Every URL inside `text` without user information, query and fragment, whatever characters
// it holds: error texts quote the URL that failed, and a name may hold "(", "'" or "<". A URL
// begins with its scheme and "://"; its query or fragment is everything from the first "?" or
// "#" after that, on the same line, up to the next whitespace.
std::string without_url_secrets(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (;;) {
    const auto marker = text.find("://", done);
    if (marker == std::string_view::npos) break;
    auto start = marker;
    while (start > done && is_scheme_char(text[start - 1])) --start;
    auto authority_end = marker + 3;
    while (authority_end < text.size() && !is_space(text[authority_end]) &&
           std::string_view("/?#").find(text[authority_end]) == std::string_view::npos) {
      ++authority_end;
    }
    const auto authority = text.substr(marker + 3, authority_end - marker - 3);
    const auto at = authority.rfind('@');
    out.append(text.substr(done, marker + 3 - done));
    out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
    // The path runs to the query, the fragment, the end of the line or the next URL.
    auto line_end = text.find('\n', authority_end);
    if (line_end == std::string_view::npos) line_end = text.size();
    const auto next_url = text.find("://", authority_end);
    const auto path_end = std::min({text.find_first_of("?#", authority_end), line_end,
                                    next_url == std::string_view::npos ? text.size() : next_url});
    auto secret_end = path_end;
    if (path_end < text.size() && (text[path_end] == '?' || text[path_end] == '#')) {
      while (secret_end < text.size() && !is_space(text[secret_end])) ++secret_end;
    }
    if (next_url != std::string_view::npos && next_url < path_end) {
      // Another URL begins within this one's path: it is taken up by the next round.
      auto next_start = next_url;
      while (next_start > authority_end && is_scheme_char(text[next_start - 1])) --next_start;
      out.append(text.substr(authority_end, next_start - authority_end));
      done = next_start;
      continue;
    }
    out.append(text.substr(authority_end, path_end - authority_end));
    done = secret_end;
  }
  out.append(text.substr(done));
  return out;
}

// Characters that would change how a text looks elsewhere: control characters (a terminal's
// escape sequences, line breaks that would forge log lines), the line and paragraph
// separators, and the bidirectional controls that reorder what is shown.
bool must_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Valid UTF-8 in, without allocating per character: every line of the log passes here.
std::string with_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto start = i;
    const char32_t code = next_code_point(text, i);
    if (must_escape(code)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::string loggable_url(std::string_view url) {
  return text_for_people(url.substr(0, url.find_first_of("?#")));
}

std::string text_for_people(std::string_view text, std::size_t max_chars) {
  auto out = with_escapes(utf8_or_replacement(without_url_secrets(text)));
  if (max_chars == 0) return out;
  // Cut at a character boundary: continuation bytes never begin a character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max_chars) {
      out.resize(i);
      break;
    }
  }
  return out;
}

namespace {

// Runs of white space (line breaks among them) as one space, none at the ends.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    const bool is_space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (is_space) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::optional<std::string> json_message(std::string_view reply) {
  try {
    const auto value = parse_json(reply);
    if (!value.is_object()) return std::nullopt;
    for (const char* member : {"error", "message", "detail", "title"}) {
      const auto* found = value.as_object().if_contains(member);
      if (found != nullptr && found->is_string() && !one_line(found->as_string()).empty()) {
        return std::string(found->as_string());
      }
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> html_title(std::string_view reply) {
  const auto lower = ascii_lower(reply);
  const auto open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  const auto start = lower.find('>', open);
  const auto end = lower.find("</title", start);
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  std::string title(reply.substr(start + 1, end - start - 1));
  for (const auto& [entity, c] : {std::pair<std::string_view, char>{"&lt;", '<'},
                                  {"&gt;", '>'},
                                  {"&quot;", '"'},
                                  {"&#39;", '\''},
                                  {"&amp;", '&'}}) {
    for (auto at = title.find(entity); at != std::string::npos; at = title.find(entity, at + 1)) {
      title.replace(at, entity.size(), 1, c);
    }
  }
  return title;
}

}  // namespace

std::string platform_reply_line(std::string_view reply) {
  auto shown = json_message(reply);
  if (!shown) shown = html_title(reply);
  return text_for_people(one_line(shown ? *shown : reply), 200);
}

}  // namespace bridge
