// Folder layout of a handoff and the cleaning of names that come from the platform.

#include "agent/handoff/layout.h"

#include <algorithm>

#include "agent/common/text.h"
#include "agent/handoff/catalog.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/unicode_form.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

bool is_reserved(char32_t c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

// Letters and digits of every script stay, so that keys in Chinese keep their own folders;
// ASCII keys clean as they always have.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// What no file name may hold on Windows: the reserved characters, and control characters
// (those that are whitespace are made spaces first where whitespace counts).
bool is_unusable(char32_t c) { return is_reserved(c) || is_control(c); }

bool is_canvas_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || (c > 0x7F && is_letter_or_number(c));
}

// Each maximal run of characters for which `in_run` holds becomes `replacement`.
template <typename Pred>
std::u32string replace_runs(std::u32string_view text, Pred in_run,
                            std::u32string_view replacement) {
  std::u32string out;
  out.reserve(text.size());
  bool in = false;
  for (char32_t c : text) {
    if (in_run(c)) {
      if (!in) out += replacement;
      in = true;
    } else {
      out.push_back(c);
      in = false;
    }
  }
  return out;
}

std::u32string trim_spaces_and_dots(std::u32string_view text) {
  const auto is_trimmed = [](char32_t c) { return c == ' ' || c == '.'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_trimmed(text[b])) ++b;
  while (e > b && is_trimmed(text[e - 1])) --e;
  return std::u32string(text.substr(b, e - b));
}

// The part from the last dot on, when that dot is neither the first nor the last character.
std::u32string extension_of(std::u32string_view name) {
  const auto dot = name.rfind(U'.');
  if (dot == std::u32string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::u32string(name.substr(dot));
}

std::u32string first_chars(std::u32string text, std::size_t count) {
  if (text.size() > count) text.resize(count);
  return text;
}

// Windows reserves these names whatever extension follows them, in any case.
bool is_device_name(std::u32string_view stem) {
  static constexpr std::u32string_view kPlain[] = {U"CON", U"PRN",    U"AUX",
                                                   U"NUL", U"CONIN$", U"CONOUT$"};
  std::u32string upper;
  for (char32_t c : stem) upper.push_back(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
  for (auto name : kPlain) {
    if (upper == name) return true;
  }
  const char32_t last = upper.empty() ? 0 : upper.back();
  // "COM0" and "LPT0" are ordinary names; the superscripts are not.
  const bool digit =
      (last >= '1' && last <= '9') || last == U'\u00B9' || last == U'\u00B2' || last == U'\u00B3';
  return upper.size() == 4 && (upper.starts_with(U"COM") || upper.starts_with(U"LPT")) && digit;
}

// A cleaned name made safe on every system: a device name gets "_" after its stem
// ("con.mp4" becomes "con_.mp4"), and a cut that left a dot or space at the end loses it.
std::u32string portable(std::u32string name) {
  while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();
  const auto stem_end = std::min(name.find(U'.'), name.size());
  if (is_device_name(std::u32string_view(name).substr(0, stem_end))) name.insert(stem_end, U"_");
  return name;
}

// Composed form, so that one name typed on two systems is one folder.
std::u32string composed(std::string_view text) { return utf8_to_u32(nfc(text)); }

}  // namespace

bool is_portable_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  const auto chars = utf8_to_u32(name);
  if (chars.empty() || chars == U"." || chars == U"..") return false;
  if (chars.back() == U'.' || chars.back() == U' ') return false;
  for (char32_t c : chars) {
    if (is_unusable(c)) return false;
  }
  // Windows reserves device names whatever extension follows them.
  return !is_device_name(std::u32string_view(chars).substr(0, chars.find(U'.')));
}

std::string url_name(std::string_view url) {
  // Split the way browsers' and the platform's URL parsers do it leniently: fragment, query,
  // scheme, then an authority introduced by "//"; what is left is the path.
  std::string_view rest = url.substr(0, url.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    const auto scheme = rest.substr(0, colon);
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    bool valid = is_alpha(scheme[0]);
    for (char c : scheme) {
      valid = valid && (is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    }
    if (valid) rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    const auto slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // ";" parameters belong to the last segment only.
  const auto last_slash = rest.rfind('/');
  const auto params = rest.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
  rest = rest.substr(0, params);

  std::string_view last;
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    const auto segment = rest.substr(start, end - start);
    if (!segment.empty() && segment != ".") last = segment;
    start = end + 1;
  }
  return std::string(last);
}

std::string Layout::safe_source_name(std::string_view source_name, std::string_view url_name) {
  std::u32string base;
  if (!source_name.empty()) {
    std::string_view last = source_name;
    if (const auto sep = last.find_last_of("/\\"); sep != std::string_view::npos)
      last = last.substr(sep + 1);
    if (last.size() >= 2 && last[1] == ':' &&
        ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'))) {
      last = last.substr(2);
    }
    base = composed(last);
  } else if (!url_name.empty()) {
    base = composed(url_name);
  } else {
    base = U"source.mp4";
  }
  auto name = trim_spaces_and_dots(replace_runs(base, is_unusable, U"_"));
  if (name.empty()) name = U"source";
  if (extension_of(name).empty()) {
    const auto url_extension = extension_of(replace_runs(utf8_to_u32(url_name), is_unusable, U"_"));
    name += url_extension.empty() ? U".mp4" : url_extension;
  }
  return u32_to_utf8(portable(std::move(name)));
}

std::string Layout::safe_canvas_key(std::string_view canvas_key) {
  const auto trimmed = composed(trim_unicode_space(canvas_key));
  auto cleaned = replace_runs(
      trimmed, [](char32_t c) { return !is_canvas_char(c); }, U"_");
  return u32_to_utf8(portable(first_chars(portable(trim_spaces_and_dots(cleaned)), 180)));
}

std::string Layout::safe_directory_name(std::string_view value, std::string_view fallback) {
  const auto trimmed = composed(trim_unicode_space(value));
  auto cleaned = replace_runs(trimmed, is_reserved, U"_");
  cleaned = trim_spaces_and_dots(replace_runs(cleaned, is_unicode_space, U" "));
  cleaned = replace_runs(cleaned, is_control, U"_");
  // The fallback stands uncleaned: a task id that cannot be a folder is refused by creation.
  if (cleaned.empty()) return u32_to_utf8(first_chars(utf8_to_u32(fallback), 120));
  return u32_to_utf8(portable(first_chars(portable(std::move(cleaned)), 120)));
}

std::vector<fs::path> Layout::readable_handoff_dirs(const HandoffManifest& m) const {
  if (m.project_name.empty() || m.task_no.empty()) return {};
  const auto project_name = safe_directory_name(m.project_name, "未命名项目");
  const auto project_id = utf8_to_u32(safe_directory_name(m.project_id, "project"));
  const auto below = [&](const std::u32string& id, const std::string& task) {
    return workspace_.handoffs_dir / path_from_utf8(project_name + "__" + u32_to_utf8(id)) /
           path_from_utf8(safe_directory_name(m.episode_code, "EP00")) /
           path_from_utf8(safe_directory_name(m.scene_code, "SC00")) / path_from_utf8(task);
  };
  const auto task = safe_directory_name(m.task_no, m.task_id);
  std::vector<fs::path> out = {below(first_chars(project_id, 8), task)};
  if (project_id.size() > 8) out.push_back(below(project_id, task));
  out.push_back(below(project_id, task + "__" + safe_directory_name(m.task_id, "task")));
  return out;
}

std::optional<fs::path> Layout::readable_handoff_dir(const HandoffManifest& m) const {
  auto dirs = readable_handoff_dirs(m);
  if (dirs.empty()) return std::nullopt;
  return std::move(dirs.front());
}

fs::path Layout::handoff_dir(const HandoffManifest& m) const {
  if (auto readable = readable_handoff_dir(m)) return *readable;
  if (auto canvas = safe_canvas_key(m.canvas_key); !canvas.empty()) {
    return workspace_.handoffs_dir / path_from_utf8(canvas);
  }
  return workspace_.handoffs_dir / path_from_utf8(m.handoff_id);
}

HandoffPlaces Layout::places_in(const HandoffManifest& m, fs::path handoff_dir,
                                std::string_view url) const {
  HandoffPlaces places;
  places.manifest = HandoffCatalog::manifest_file(handoff_dir, m.handoff_id, !m.canvas_key.empty());
  places.source =
      handoff_dir / "source" / path_from_utf8(safe_source_name(m.source_file_name, url));
  places.export_dir = !m.project_name.empty() && !m.task_no.empty()
                          ? HandoffCatalog::exports_folder_of(handoff_dir)
                          : workspace_.exports_dir;
  places.handoff_dir = std::move(handoff_dir);
  return places;
}

fs::path Layout::manifest_path(const HandoffManifest& m) const {
  return places_in(m, handoff_dir(m)).manifest;
}

fs::path Layout::export_dir(const HandoffManifest& m) const {
  return places_in(m, handoff_dir(m)).export_dir;
}

fs::path Layout::source_path(const HandoffManifest& m, std::string_view url) const {
  return places_in(m, handoff_dir(m), url).source;
}

std::string Layout::export_filename_prefix(const HandoffManifest& m) { return m.handoff_id + "__"; }

std::string Layout::export_filename(const HandoffManifest& m) {
  if (!m.suggested_export_filename.empty()) return m.suggested_export_filename;
  return m.handoff_id + "__export.mp4";
}

}  // namespace bridge
