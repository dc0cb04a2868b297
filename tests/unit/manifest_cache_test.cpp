// The manifests export matching reads, kept while each file is unchanged.

#include "agent/exports/manifest_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/common/errors.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using test_support::write_bytes;

HandoffManifest handoff(const std::string& id, const std::string& suggested) {
  auto m = test_support::sample_handoff(id);
  m.suggested_export_filename = suggested;
  return m;
}

int scan_failures(const Activity& activity) {
  int count = 0;
  const auto feed = activity.feed();
  for (const auto& e : feed.at("events").as_array()) {
    count += e.as_object().at("event") == "scan_failed";
  }
  return count;
}

class ManifestCacheTest : public test_support::ScratchTest {
 protected:
  FileIdentity id_of(const fs::path& path) { return *file_identity(path); }

  Activity activity_{fs::path()};
  ManifestProblems problems_{activity_};
  ManifestCache cache_{problems_};
};

// A summary and a record stay as read while the file's identity stays; a new version of the
// file is read again, as a read would give it.
TEST_F(ManifestCacheTest, KeptWhileTheFileIsUnchangedAndReadAgainOnceItChanged) {
  const auto path = dir_ / "manifest.json";
  write_manifest(path, handoff("h1", "A.mp4"));
  const auto first = cache_.summary(path, id_of(path));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->folded_suggested_name, "a.mp4");
  EXPECT_EQ(cache_.summary(path, id_of(path)), first) << "the same copy while unchanged";
  EXPECT_EQ(cache_.manifest(path).suggested_export_filename, "A.mp4");

  // Another version: a new identity (its size differs), so it is read again.
  write_manifest(path, handoff("h1", "Longer name.mp4"));
  const auto second = cache_.summary(path, id_of(path));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->folded_suggested_name, "longer name.mp4");
  EXPECT_EQ(cache_.manifest(path).suggested_export_filename, "Longer name.mp4");

  cache_.clear();
  EXPECT_EQ(*cache_.summary(path, id_of(path)), *second) << "read again after clear";
}

TEST_F(ManifestCacheTest, AFileThatCannotBeUsedIsReportedOnceAndSkipped) {
  static const struct {
    const char* label;
    const char* text;
  } cases[] = {
      {"not JSON", "not json"},
      {"not an object", "[1, 2]"},
      {"a usable status without the members", R"({"handoff_id": "h1", "status": "sent"})"},
  };
  int reported = 0;
  for (const auto& c : cases) {
    const auto path = dir_ / (std::to_string(reported) + ".json");
    write_bytes(path, c.text);
    EXPECT_EQ(cache_.summary(path, id_of(path)), nullptr) << c.label;
    EXPECT_EQ(cache_.summary(path, id_of(path)), nullptr) << c.label;
    EXPECT_EQ(scan_failures(activity_), ++reported) << c.label << ": reported once";
    EXPECT_THROW(cache_.manifest(path), JsonError) << c.label;
  }
  EXPECT_THROW(cache_.manifest(dir_ / "absent.json"), IoError);
}

}  // namespace
}  // namespace bridge
