#pragma once
// Unicode normalisation form C: the form a name takes before it is compared with another or
// made into a folder name, so that one name typed on two systems (composed "é" on Windows,
// decomposed on macOS) is one name. Thread-safe.

#include <string>
#include <string_view>

namespace bridge {

// `text` (valid UTF-8) in normalisation form C; text that is not valid UTF-8 comes back as
// it is.
std::string nfc(std::string_view text);

}  // namespace bridge
