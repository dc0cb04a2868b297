#pragma once
// The bridge's name and version, as its replies, its log and its command line show them. The
// version is the build's (BRIDGE_VERSION_TEXT, from the project's version in CMakeLists.txt).

#include <string_view>

namespace bridge {

inline constexpr std::string_view BRIDGE_NAME = "TEVAK Jianying Bridge";
inline constexpr std::string_view BRIDGE_VERSION = BRIDGE_VERSION_TEXT;

}  // namespace bridge
