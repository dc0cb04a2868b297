#pragma once
// Paths that are kept for a long time and by the thousand (one for every export a studio
// keeps, for years), held as their native text in a memory pool of their own. A path object
// also holds each of its components, and long-lived small blocks taken from the heap between
// a pass's temporaries keep the heap's pages from ever going back to the system; from the
// pool, they lie together in large blocks of their own. Not thread-safe: one owner.

#include <filesystem>
#include <memory_resource>
#include <string>
#include <string_view>

namespace bridge {

using PathText = std::pmr::basic_string<std::filesystem::path::value_type>;
using PathView = std::basic_string_view<std::filesystem::path::value_type>;

inline PathView path_view(const std::filesystem::path& path) { return path.native(); }

}  // namespace bridge
