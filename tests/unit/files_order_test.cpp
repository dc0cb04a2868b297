#include <gtest/gtest.h>

#include "agent/common/text.h"
#include "agent/platform/files.h"
#include "agent/platform/system.h"
#include "tests/unit/test_support.h"

#include <chrono>
#include <filesystem>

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
      {"B", "a", true, false},        {"a", "B", false, true},
      {"ABC", "abc", true, false},  // the same name to Windows: neither comes first
      {"abc", "ABC", false, false},   {"x/Zeta", "x/alpha", true, false},
      {"a/b", "a-b", true, true},  // a component ends before '-' is ever compared
      {"a", "a/b", true, true},       {"a/b", "a", false, false},
      {"É", "é", true, false},  // the upper-casing Windows applies covers non-ASCII letters
      {"第1集", "第2集", true, true},
  };
  for (const auto& c : cases) {
    const bool expected = kIsWindows ? c.less_windows : c.less_here;
    EXPECT_EQ(path_less(path_from_utf8(c.a), path_from_utf8(c.b)), expected) << c.a << " < " << c.b;
  }
}

// A killed writer leaves its temporary behind; only that exact form is ever taken away.
TEST(TemporaryFilesTest, OnlyTheAtomicWritersOwnLeftoversAreRemoved) {
  static const struct {
    const char* name;
    bool own;
  } names[] = {
      {".manifest.json.123456-7.tmp", true},
      {".h-1.json.0-0.tmp", true},
      {".config.json.999999999-4294967295.tmp", true},
      {".export-digests.json.12-3.tmp", true},
      {"manifest.json.123-4.tmp", false},    // not hidden
      {".manifest.json.123-4.part", false},  // a download's
      {".manifest.json.12a-4.tmp", false},
      {".manifest.json.123-.tmp", false},
      {".manifest.json.-4.tmp", false},
      {".manifest.json123-4.tmp", false},
      {"..123-4.tmp", false},  // no target name
      {".tmp", false},
      {".notes.tmp", false},
      {"clip.mp4", false},
  };
  for (const auto& n : names) {
    EXPECT_EQ(is_atomic_write_temporary(n.name), n.own) << n.name;
  }

  const auto dir = test_support::make_scratch_folder();
  for (const auto& n : names) test_support::write_bytes(dir / n.name, "x");
  const auto fresh = dir / ".manifest.json.5-5.tmp";
  test_support::write_bytes(fresh, "being written");
  const auto stamp = [](const std::filesystem::path& path) {
    return static_cast<double>(file_identity(path)->modified_ns) / 1e9;
  };
  const double cut = stamp(fresh) - 0.001;
  // Make the fresh one the only one changed after the cut.
  for (const auto& n : names) {
    std::filesystem::last_write_time(
        dir / n.name, std::filesystem::last_write_time(fresh) - std::chrono::seconds(10));
  }

  remove_stale_temporaries(dir, cut, "config.json");
  EXPECT_FALSE(std::filesystem::exists(dir / ".config.json.999999999-4294967295.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".manifest.json.123456-7.tmp")) << "another file's";

  remove_stale_temporaries(dir, cut);
  for (const auto& n : names) {
    EXPECT_EQ(std::filesystem::exists(dir / n.name), !n.own) << n.name;
  }
  EXPECT_TRUE(std::filesystem::exists(fresh)) << "a write that may still run";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bridge
