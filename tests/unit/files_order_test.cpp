#include <gtest/gtest.h>

#include "agent/common/text.h"
#include "agent/platform/files.h"
#include "agent/platform/system.h"

namespace bridge {
namespace {

// Paths are ordered component by component everywhere, and without regard to letter case on
// Windows, as its file system compares names.
TEST(PathOrderTest, ComponentWiseAndCaseBlindOnlyOnWindows) {
  struct Case {
    const char* a;
    const char* b;
    bool less_here;     // a before b on Linux
    bool less_windows;  // a before b on Windows
  };
  const Case cases[] = {
      {"B", "a", true, false},
      {"a", "B", false, true},
      {"ABC", "abc", true, false},  // the same name to Windows: neither comes first
      {"abc", "ABC", false, false},
      {"x/Zeta", "x/alpha", true, false},
      {"a/b", "a-b", true, true},  // a component ends before '-' is ever compared
      {"a", "a/b", true, true},
      {"a/b", "a", false, false},
      {"É", "é", true, false},  // the upper-casing Windows applies covers non-ASCII letters
      {"第1集", "第2集", true, true},
  };
  for (const auto& c : cases) {
    const bool expected = kIsWindows ? c.less_windows : c.less_here;
    EXPECT_EQ(path_less(path_from_utf8(c.a), path_from_utf8(c.b)), expected)
        << c.a << " < " << c.b;
  }
}

}  // namespace
}  // namespace bridge
