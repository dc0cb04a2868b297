#pragma once
// The bridge's name and version, as its replies, its log and its command line show them.

#include <string_view>

namespace bridge {

inline constexpr std::string_view BRIDGE_NAME = "TEVAK Jianying Bridge";
inline constexpr std::string_view BRIDGE_VERSION = "0.1.1";

}  // namespace bridge
