// Recording a return in the manifest of its handoff: where the match found the manifest, and
// where the handoff is now when that file moved or was taken by another handoff.

#include "agent/handoff/return_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/common/json_text.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

HandoffManifest handoff(const std::string& id, double created_at = 100.0) {
  auto m = test_support::sample_handoff(id, created_at);
  m.handoff_token = "token-of-" + id;
  return m;
}

void put(const fs::path& path, const HandoffManifest& m) {
  fs::create_directories(path.parent_path());
  write_manifest(path, m);
}

class ReturnRecordTest : public test_support::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    workspace_.root = dir_;
    workspace_.handoffs_dir = dir_ / "handoffs";
    workspace_.exports_dir = dir_ / "exports";
    fs::create_directories(workspace_.handoffs_dir);
    layout_.emplace(workspace_);
    catalog_.emplace(workspace_.handoffs_dir, problems_, false);
  }

  std::optional<RecordedReturn> record(const HandoffManifest& found, const fs::path& found_at) {
    catalog_->rebuild();
    const ReturnRecorder recorder(*catalog_, *layout_, locks_);
    return recorder.record({found, found_at, file_name_, digest_});
  }

  Workspace workspace_;
  std::optional<Layout> layout_;
  Activity activity_{fs::path()};
  ManifestProblems problems_{activity_};
  std::optional<HandoffCatalog> catalog_;
  StripedLocks locks_;
  const std::string file_name_ = "h1__cut.mp4";
  const std::string digest_ = std::string(64, 'a');
};

TEST_F(ReturnRecordTest, TheReturnGoesIntoTheManifestAsItIsNow) {
  const auto at = workspace_.handoffs_dir / "h1" / "manifest.json";
  const auto found = handoff("h1");
  auto posted_again = found;
  posted_again.handoff_token = "a new token";
  put(at, posted_again);

  const auto recorded = record(found, at);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->path, at);
  const auto on_disk = read_manifest(at);
  EXPECT_EQ(on_disk, recorded->manifest);
  EXPECT_EQ(on_disk.handoff_token, "a new token") << "what was posted meanwhile survives";
  EXPECT_EQ(on_disk.status, "returned");
  EXPECT_EQ(on_disk.returned_file, file_name_);
  EXPECT_EQ(returned_digest(on_disk, file_name_), digest_);
}

// Where the manifest the match found no longer holds the handoff: the catalog says where it is
// now; the layout's place only when the catalog knows none.
TEST_F(ReturnRecordTest, AManifestMovedMeanwhileIsFollowed) {
  const auto h = workspace_.handoffs_dir;
  static const struct {
    const char* label;
    bool found_place_holds_another;  // else it is gone
    bool moved_copy;                 // the handoff's manifest stands at "moved/..."
    const char* written_at;          // below the handoffs folder, or null: nothing written
  } cases[] = {
      {"gone, and the catalog knows where it went", false, true, "moved/manifests/h1.json"},
      {"gone, and the catalog knows none: the layout's place", false, false, "h1/manifest.json"},
      {"another handoff took its place; the catalog knows where it went", true, true,
       "moved/manifests/h1.json"},
      {"another handoff took its place; the catalog knows it nowhere else", true, false, nullptr},
  };
  for (const auto& c : cases) {
    fs::remove_all(h);
    fs::create_directories(h);
    const auto at = h / "found" / "manifest.json";
    if (c.found_place_holds_another) put(at, handoff("h2"));
    if (c.moved_copy) put(h / "moved" / "manifests" / "h1.json", handoff("h1"));

    const auto recorded = record(handoff("h1"), at);
    if (c.written_at == nullptr) {
      EXPECT_FALSE(recorded) << c.label;
      EXPECT_EQ(read_manifest(at).handoff_id, "h2") << c.label << ": left alone";
      continue;
    }
    ASSERT_TRUE(recorded) << c.label;
    EXPECT_EQ(recorded->path, h / c.written_at) << c.label;
    EXPECT_EQ(read_manifest(h / c.written_at).status, "returned") << c.label;
    if (c.found_place_holds_another) {
      EXPECT_EQ(read_manifest(at).status, "sent") << c.label << ": the other handoff untouched";
    }
  }
}

}  // namespace
}  // namespace bridge
