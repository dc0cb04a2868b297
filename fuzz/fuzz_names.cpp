// Cleaning never yields a name that could leave its folder or break the file system's rules.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/common/text.h"
#include "agent/handoff/layout.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool has_reserved(std::string_view name) {
  return name.find_first_of("<>:\"/\\|?*") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!bridge::is_valid_utf8(input)) return 0;
  // The first line is one name, the rest another.
  const auto cut = input.find('\n');
  const auto first = input.substr(0, cut);
  const auto second = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const auto url_name = bridge::url_name(first);
  require(bridge::is_valid_utf8(url_name));
  require(url_name.find_first_of("/\\") == std::string::npos && url_name != ".");

  // Every cleaned name is one file name on Windows and elsewhere: no reserved or control
  // character, no trailing dot or space, no device name.
  const auto source = bridge::Layout::safe_source_name(first, second);
  require(!source.empty() && bridge::is_valid_utf8(source) && source != "." && source != "..");
  require(!has_reserved(source) && bridge::is_portable_name(source));

  const auto canvas = bridge::Layout::safe_canvas_key(first);
  require(bridge::utf8_to_u32(canvas).size() <= 180);
  require(canvas.empty() || bridge::is_portable_name(canvas));
  for (char32_t c : bridge::utf8_to_u32(canvas)) {
    require((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-' || (c > 0x7F && bridge::is_letter_or_number(c)));
  }
  // Cleaning is stable: a cleaned key cleans to itself.
  require(bridge::Layout::safe_canvas_key(canvas) == canvas);

  const auto folder = bridge::Layout::safe_directory_name(first, "fallback");
  require(bridge::utf8_to_u32(folder).size() <= 120 && bridge::is_valid_utf8(folder));
  require(!has_reserved(folder) && folder != "." && folder != "..");
  require(bridge::is_portable_name(folder));
  return 0;
}
