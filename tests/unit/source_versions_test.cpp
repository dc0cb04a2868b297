// The versions of a source a task sent again keeps side by side: their names, and which of
// them holds the bytes just fetched.

#include "agent/handoff/source_versions.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/common/text.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

TEST(SourceVersions, NumberedVersionsKeepTheStemAndExtension) {
  static const struct {
    const char* first;
    int n;
    const char* expected;
  } cases[] = {
      {"clip.mp4", 2, "clip (2).mp4"},
      {"clip.mp4", 12, "clip (12).mp4"},
      {"clip", 2, "clip (2)"},                // no extension
      {"take.v2.mov", 3, "take.v2 (3).mov"},  // only the last extension follows the number
      {"片段.mp4", 2, "片段 (2).mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const auto folder = fs::path("source");
    EXPECT_EQ(numbered_version(folder / path_from_utf8(c.first), c.n),
              folder / path_from_utf8(c.expected));
  }
}

class SameSourceTest : public test_support::ScratchTest {
 protected:
  // A fetched copy of `bytes` for the name `name`, finished but not named.
  std::unique_ptr<NewFile> fetched(const std::string& name, const std::string& bytes) {
    auto file = std::make_unique<NewFile>(dir_ / name);
    file->write(bytes.data(), bytes.size());
    file->finish();
    return file;
  }
};

TEST_F(SameSourceTest, TheVersionWithTheSameBytesIsFound) {
  static const struct {
    const char* label;
    const char* first;   // the bytes of "clip.mp4"
    const char* second;  // of "clip (2).mp4"; nullptr: none
    const char* copy;    // fetched as "clip (3).mp4", or as "clip (2).mp4" without a second
    const char* found;   // nullptr: none
  } cases[] = {
      {"the first", "same bytes", "other", "same bytes", "clip.mp4"},
      {"a later version", "other", "same bytes", "same bytes", "clip (2).mp4"},
      {"same size, other bytes", "abcdefghij", nullptr, "0123456789", nullptr},
      {"another size", "short", nullptr, "much longer", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    test_support::write_bytes(dir_ / "clip.mp4", c.first);
    if (c.second != nullptr) test_support::write_bytes(dir_ / "clip (2).mp4", c.second);
    const auto copy = fetched(c.second != nullptr ? "clip (3).mp4" : "clip (2).mp4", c.copy);
    const auto found = same_source_among(dir_ / "clip.mp4", *copy);
    if (c.found == nullptr) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      EXPECT_EQ(found, dir_ / c.found);
    }
  }
}

TEST_F(SameSourceTest, VersionsAfterTheFetchedNameAreNotLookedAt) {
  test_support::write_bytes(dir_ / "clip.mp4", "first");
  test_support::write_bytes(dir_ / "clip (3).mp4", "same bytes");
  // Fetched as the second version: the third is none of the versions before it.
  const auto copy = fetched("clip (2).mp4", "same bytes");
  EXPECT_EQ(same_source_among(dir_ / "clip.mp4", *copy), std::nullopt);
}

}  // namespace
}  // namespace bridge
