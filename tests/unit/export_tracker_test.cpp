#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/common/errors.h"
#include "agent/exports/export_tracker.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using test_support::write_bytes;

class ExportTrackerTest : public test_support::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    exports_ = dir_ / "exports";
    handoffs_ = dir_ / "handoffs";
    fs::create_directories(exports_);
    fs::create_directories(handoffs_);
  }

  // What the tracker hands the scan, every path settled as a scan that found nothing to do.
  std::set<fs::path> visit(ExportTracker& tracker, double now = 1.0) {
    const auto paths = tracker.to_visit({}, now);
    for (const auto& path : paths) tracker.settled(path);
    return {paths.begin(), paths.end()};
  }

  fs::path exports_, handoffs_;
};

TEST_F(ExportTrackerTest, NotificationHandsOverOnlyWhatChanged) {
  write_bytes(exports_ / "a__x.mp4", "a");
  write_bytes(handoffs_ / "h1" / "manifest.json", "{}");
  ExportTracker tracker(exports_, handoffs_);
  if (!tracker.notifying()) GTEST_SKIP() << "no change notification on this system";

  EXPECT_EQ(visit(tracker), (std::set<fs::path>{exports_ / "a__x.mp4"})) << "first walk";
  EXPECT_EQ(visit(tracker), std::set<fs::path>{}) << "nothing changed";

  write_bytes(exports_ / "b__x.mp4", "b");
  EXPECT_EQ(visit(tracker), (std::set<fs::path>{exports_ / "b__x.mp4"})) << "new export";

  // A new handoff folder is watched as it appears, and what it already holds is seen.
  const auto readable = handoffs_ / "P__p" / "EP01" / "SC01" / "T1";
  write_bytes(readable / "exports" / "cut.mp4", "c");
  EXPECT_EQ(visit(tracker), (std::set<fs::path>{readable / "exports" / "cut.mp4"}));
  write_bytes(readable / "exports" / "cut2.mp4", "c");
  EXPECT_EQ(visit(tracker), (std::set<fs::path>{readable / "exports" / "cut2.mp4"}));

  // A manifest that changes can change which handoff any export belongs to.
  write_bytes(handoffs_ / "h1" / "manifest.json", "{ }");
  EXPECT_EQ(visit(tracker).size(), 4u);

  // Source folders and other files do not bring exports to look at.
  write_bytes(handoffs_ / "h1" / "source" / "clip.mp4", "s");
  write_bytes(handoffs_ / "h1" / "notes.txt", "n");
  EXPECT_EQ(visit(tracker), std::set<fs::path>{});

  // Nothing is lost when a folder moves away: the next scan walks.
  fs::rename(handoffs_ / "P__p", dir_ / "moved");
  EXPECT_EQ(visit(tracker).size(), 2u) << "a walk hands over every known export";
}

TEST_F(ExportTrackerTest, UnsettledExportsAndWaitingOnesAreHandedOverAgain) {
  write_bytes(exports_ / "a__x.mp4", "a");
  ExportTracker tracker(exports_, handoffs_);
  if (!tracker.notifying()) GTEST_SKIP() << "no change notification on this system";
  visit(tracker);

  tracker.offer_again(exports_ / "a__x.mp4");
  EXPECT_EQ(tracker.to_visit({}, 1.0), std::vector<fs::path>{exports_ / "a__x.mp4"});
  EXPECT_EQ(tracker.to_visit({}, 1.0), std::vector<fs::path>{exports_ / "a__x.mp4"})
      << "not settled: handed over again";
  tracker.settled(exports_ / "a__x.mp4");
  EXPECT_EQ(tracker.to_visit({exports_ / "w.mp4"}, 1.0), std::vector<fs::path>{exports_ / "w.mp4"});
}

TEST_F(ExportTrackerTest, WithoutNotificationEveryScanWalks) {
  write_bytes(exports_ / "a__x.mp4", "a");
  ExportTracker tracker(exports_, handoffs_, false);
  EXPECT_FALSE(tracker.notifying());
  EXPECT_EQ(visit(tracker).size(), 1u);
  write_bytes(handoffs_ / "h" / "exports" / "b.mp4", "b");
  EXPECT_EQ(visit(tracker).size(), 2u);
  EXPECT_EQ(visit(tracker).size(), 2u) << "every scan looks at everything";
}

TEST_F(ExportTrackerTest, SafetyWalkRunsAtItsInterval) {
  ExportTracker tracker(exports_, handoffs_);
  if (!tracker.notifying()) GTEST_SKIP() << "no change notification on this system";
  visit(tracker, 1.0);
  write_bytes(exports_ / "unseen.mp4", "u");
  // Drop what the system reported, as if it had been lost without an overflow.
  tracker.to_visit({}, 2.0);
  tracker.settled(exports_ / "unseen.mp4");
  EXPECT_EQ(visit(tracker, 3.0), std::set<fs::path>{});
  EXPECT_EQ(visit(tracker, 1.0 + ExportTracker::kSafetyWalkSeconds),
            (std::set<fs::path>{exports_ / "unseen.mp4"}));
}

TEST_F(ExportTrackerTest, IndexKeepsSearchableManifestsInSearchOrder) {
  const auto manifest = [](const std::string& suggested, const std::string& episode) {
    return R"({"handoff_id": "h", "project_id": "p", "task_id": "t", "source_node_id": "n", )"
           R"("source_version_id": "v", "source_media_url": "", "created_by": "u", )"
           R"("status": "sent", "suggested_export_filename": ")" +
           suggested + R"(", "episode_code": ")" + episode +
           R"(", "scene_code": "SC1", "created_at": 1.0})";
  };
  write_bytes(handoffs_ / "b" / "manifest.json", manifest("b.mp4", ""));
  write_bytes(handoffs_ / "a" / "manifest.json", manifest("", "EP1"));
  write_bytes(handoffs_ / "c" / "manifests" / "c.json", manifest("c.mp4", ""));
  write_bytes(handoffs_ / "d" / "manifest.json", manifest("", ""));  // no test can pass
  write_bytes(handoffs_ / "e" / "f" / "manifests" / "g.json", manifest("g.mp4", ""));
  write_bytes(handoffs_ / "e" / "f" / "manifest.json", manifest("deep.mp4", ""));  // not reached
  ExportTracker tracker(exports_, handoffs_);
  visit(tracker);
  std::vector<fs::path> order;
  for (const auto& candidate : tracker.index().candidates()) order.push_back(candidate.path);
  EXPECT_EQ(order, (std::vector<fs::path>{handoffs_ / "a" / "manifest.json",
                                          handoffs_ / "b" / "manifest.json",
                                          handoffs_ / "c" / "manifests" / "c.json",
                                          handoffs_ / "e" / "f" / "manifests" / "g.json"}));

  if (!tracker.notifying()) return;
  fs::remove(handoffs_ / "b" / "manifest.json");
  write_bytes(handoffs_ / "a" / "manifest.json", "not json");
  visit(tracker);
  EXPECT_THROW(tracker.index().candidates(), JsonError) << "a broken manifest fails the search";
  write_bytes(handoffs_ / "a" / "manifest.json", manifest("a.mp4", ""));
  visit(tracker);
  EXPECT_EQ(tracker.index().candidates().size(), 3u);
}

}  // namespace
}  // namespace bridge
