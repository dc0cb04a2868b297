// Normalisation through Windows' own NormalizeString (kernel32).

#include <windows.h>

#include <vector>

#include "agent/common/text.h"
#include "agent/platform/system/unicode_form.h"

namespace bridge {

std::string nfc(std::string_view text) {
  // Text that is not valid UTF-8 must leave before the conversion to wide characters, and an empty
  // name has nothing to normalise.
  if (text.empty() || !is_valid_utf8(text)) return std::string(text);
  const std::wstring wide = path_from_utf8(text).native();
  // An explicit length keeps the terminating null out of the count NormalizeString returns.
  const int length = static_cast<int>(wide.size());
  if (IsNormalizedString(NormalizationC, wide.c_str(), length)) return std::string(text);
  int capacity = NormalizeString(NormalizationC, wide.c_str(), length, nullptr, 0);
  // The first answer is an estimate: the call says when it needs more.
  for (int round = 0; capacity > 0 && round < 4; ++round) {
    std::vector<wchar_t> out(static_cast<std::size_t>(capacity));
    const int written = NormalizeString(NormalizationC, wide.c_str(), length, out.data(), capacity);
    if (written > 0) {
      return path_to_utf8(
          std::filesystem::path(std::wstring(out.data(), static_cast<std::size_t>(written))));
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    // The failed call returned the size it now wants, negated: -12 makes the next buffer 12 wide
    // characters.
    capacity = -written;
  }
  return std::string(text);
}

}  // namespace bridge
