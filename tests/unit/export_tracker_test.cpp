#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/errors.h"
#include "agent/exports/export_tracker.h"
#include "agent/platform/system/system.h"
#include "agent/platform/watch/change_watch.h"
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
    catalog_.emplace(handoffs_, problems_, false);
  }

  // What the tracker hands the scan, every path settled as a scan that found nothing to do.
  std::set<fs::path> visit(ExportTracker& tracker, double now = 1.0) {
    auto paths = handed_over(tracker, now);
    for (const auto& mark : marks()) paths.erase(mark);
    return paths;
  }

  // The same once the tracker has taken every change made so far. Notification may come a
  // moment after a change (Wine's server relays it), but in order within a watched tree: a
  // mark rewritten in the export folder and in the handoffs, and seen, tells that all came.
  std::set<fs::path> visit_changes(ExportTracker& tracker, double now = 1.0) {
    const auto wanted = marks();
    ++mark_writes_;
    for (const auto& mark : wanted) write_bytes(mark, std::to_string(mark_writes_));
    std::set<fs::path> paths;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::includes(paths.begin(), paths.end(), wanted.begin(), wanted.end())) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the marks were never notified";
        break;
      }
      tracker.wait(100);
      paths.merge(handed_over(tracker, now));
    }
    for (const auto& mark : wanted) paths.erase(mark);
    return paths;
  }

  fs::path exports_, handoffs_;
  Activity activity_{fs::path()};
  ManifestProblems problems_{activity_};
  std::optional<HandoffCatalog> catalog_;
  const SystemClock clock_{};

 private:
  std::set<fs::path> handed_over(ExportTracker& tracker, double now) {
    const auto paths = tracker.to_visit({}, now);
    for (const auto& path : paths) tracker.settled(path);
    return {paths.begin(), paths.end()};
  }

  std::set<fs::path> marks() const {
    return {exports_ / "~mark", handoffs_ / "~mark" / "exports" / "~mark"};
  }

  int mark_writes_ = 0;
};

TEST_F(ExportTrackerTest, NotificationHandsOverOnlyWhatChanged) {
  write_bytes(exports_ / "a__x.mp4", "a");
  write_bytes(handoffs_ / "h1" / "manifest.json", "{}");
  ExportTracker tracker(exports_, handoffs_, *catalog_, clock_);
  ASSERT_TRUE(tracker.notifying()) << "Linux and Windows both notify changes";

  EXPECT_EQ(visit(tracker), (std::set<fs::path>{exports_ / "a__x.mp4"})) << "first walk";
  EXPECT_EQ(visit_changes(tracker), std::set<fs::path>{}) << "nothing changed";

  write_bytes(exports_ / "b__x.mp4", "b");
  EXPECT_EQ(visit_changes(tracker), (std::set<fs::path>{exports_ / "b__x.mp4"})) << "new export";

  // A new handoff folder is watched as it appears, and what it already holds is seen.
  const auto readable = handoffs_ / "P__p" / "EP01" / "SC01" / "T1";
  write_bytes(readable / "exports" / "cut.mp4", "c");
  EXPECT_EQ(visit_changes(tracker), (std::set<fs::path>{readable / "exports" / "cut.mp4"}));
  write_bytes(readable / "exports" / "cut2.mp4", "c");
  EXPECT_EQ(visit_changes(tracker), (std::set<fs::path>{readable / "exports" / "cut2.mp4"}));

  // A manifest that changes is told to the scan, which knows which exports it may concern;
  // the tracker knows the ones beside it.
  tracker.take_changed_manifests();
  write_bytes(handoffs_ / "h1" / "exports" / "h1.mp4", "e");
  write_bytes(handoffs_ / "h1" / "manifest.json", "{ }");
  EXPECT_EQ(visit_changes(tracker), (std::set<fs::path>{handoffs_ / "h1" / "exports" / "h1.mp4"}));
  const auto manifests = tracker.take_changed_manifests();
  EXPECT_EQ(manifests, std::vector<fs::path>{handoffs_ / "h1" / "manifest.json"});
  EXPECT_EQ(tracker.exports_beside(manifests),
            std::vector<fs::path>{handoffs_ / "h1" / "exports" / "h1.mp4"});
  EXPECT_EQ(
      tracker.exports_beside({readable / "manifests" / "x.json"}),
      (std::vector<fs::path>{readable / "exports" / "cut.mp4", readable / "exports" / "cut2.mp4"}));
  EXPECT_EQ(tracker.take_changed_manifests(), std::vector<fs::path>{});

  // Source folders and other files do not bring exports to look at.
  write_bytes(handoffs_ / "h1" / "source" / "clip.mp4", "s");
  write_bytes(handoffs_ / "h1" / "notes.txt", "n");
  EXPECT_EQ(visit_changes(tracker), std::set<fs::path>{});

  // A folder that held nothing known goes without a walk (a failed creation takes away the
  // folders it made, and the page may try again and again).
  fs::create_directories(handoffs_ / "Gone__p" / "EP01" / "SC01" / "T1" / "source");
  EXPECT_EQ(visit_changes(tracker), std::set<fs::path>{});
  fs::remove_all(handoffs_ / "Gone__p");
  EXPECT_EQ(visit_changes(tracker), std::set<fs::path>{});
  EXPECT_FALSE(tracker.walked());

  // Nothing is lost when a folder moves away: the next scan walks.
  fs::rename(handoffs_ / "P__p", dir_ / "moved");
  EXPECT_EQ(visit_changes(tracker).size(), 3u) << "a walk hands over every known export";
  EXPECT_TRUE(tracker.walked());
}

TEST_F(ExportTrackerTest, UnsettledExportsAndWaitingOnesAreHandedOverAgain) {
  write_bytes(exports_ / "a__x.mp4", "a");
  ExportTracker tracker(exports_, handoffs_, *catalog_, clock_);
  ASSERT_TRUE(tracker.notifying()) << "Linux and Windows both notify changes";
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
  ExportTracker tracker(exports_, handoffs_, *catalog_, clock_, false);
  EXPECT_FALSE(tracker.notifying());
  EXPECT_EQ(visit(tracker).size(), 1u);
  write_bytes(handoffs_ / "h" / "exports" / "b.mp4", "b");
  EXPECT_EQ(visit(tracker).size(), 2u);
  EXPECT_EQ(visit(tracker).size(), 2u) << "every scan looks at everything";
}

// On a network share notification misses what other computers write (here it is off): the
// folders are looked at by their times at the poll interval, and only one whose time changed
// is listed again, with the folders new in it, instead of a walk at every scan.
TEST_F(ExportTrackerTest, PolledFoldersAreListedAgainOnlyWhenTheirTimeChanged) {
  const auto a = exports_ / "a__x.mp4";
  write_bytes(a, "a");
  write_bytes(handoffs_ / "h1" / "manifest.json", "{}");
  ExportTracker tracker(exports_, handoffs_, *catalog_, clock_, false);
  tracker.poll_folders(2.0);
  using Set = std::set<fs::path>;
  EXPECT_EQ(visit(tracker, 1.0), Set{a}) << "first walk";
  EXPECT_EQ(visit(tracker, 3.5), Set{}) << "no folder changed";
  EXPECT_FALSE(tracker.walked());

  const auto b = exports_ / "b__x.mp4";
  const auto c = handoffs_ / "P__p" / "EP01" / "T1" / "exports" / "c.mp4";
  write_bytes(b, "b");
  write_bytes(c, "c");
  write_bytes(handoffs_ / "h1" / "source" / "clip.mp4", "s");
  EXPECT_EQ(visit(tracker, 4.0), Set{}) << "the poll interval is not up";
  // Every entry of a changed folder gets a look: one that was there costs one look.
  EXPECT_EQ(visit(tracker, 6.0), (Set{a, b, c}));
  EXPECT_FALSE(tracker.walked());
  EXPECT_EQ(visit(tracker, 9.0), Set{});

  // A second export beside one found by polling: its folder is polled since it was found.
  const auto d = c.parent_path() / "d.mp4";
  write_bytes(d, "d");
  EXPECT_EQ(visit(tracker, 12.0), (Set{c, d}));

  // A folder that goes away with exports in it is as a watch would report: a walk.
  fs::remove_all(handoffs_ / "P__p");
  EXPECT_EQ(visit(tracker, 15.0), (Set{a, b}));
  EXPECT_TRUE(tracker.walked());
}

TEST_F(ExportTrackerTest, SafetyWalkRunsAtItsInterval) {
  ExportTracker tracker(exports_, handoffs_, *catalog_, clock_);
  ASSERT_TRUE(tracker.notifying()) << "Linux and Windows both notify changes";
  visit(tracker, 1.0);
  write_bytes(exports_ / "unseen.mp4", "u");
  // Drop what the system reported, as if it had been lost without an overflow.
  visit_changes(tracker, 2.0);
  EXPECT_EQ(visit_changes(tracker, 3.0), std::set<fs::path>{});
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
  ExportTracker tracker(exports_, handoffs_, *catalog_, clock_);
  visit(tracker);
  std::vector<fs::path> order;
  for (const auto& candidate : catalog_->global_candidates()) order.push_back(candidate.path);
  EXPECT_EQ(order, (std::vector<fs::path>{handoffs_ / "a" / "manifest.json",
                                          handoffs_ / "b" / "manifest.json",
                                          handoffs_ / "c" / "manifests" / "c.json",
                                          handoffs_ / "e" / "f" / "manifests" / "g.json"}));

  fs::remove(handoffs_ / "b" / "manifest.json");
  write_bytes(handoffs_ / "a" / "manifest.json", "not json");
  visit_changes(tracker);
  EXPECT_EQ(catalog_->global_candidates().size(), 2u) << "a broken manifest is left out";
  write_bytes(handoffs_ / "a" / "manifest.json", manifest("a.mp4", ""));
  visit_changes(tracker);
  EXPECT_EQ(catalog_->global_candidates().size(), 3u);
}

// The watch below the tracker: what it tells of the folders and files below watched ones.
class ChangeWatchTest : public test_support::ScratchTest {
 protected:
  // Takes changes until one is reported for each entry of `wanted`, with the same flags,
  // and returns them all (20 s at most: notification may come a moment after a change).
  std::vector<FolderChange> take_until(ChangeWatch& watch,
                                       const std::vector<FolderChange>& wanted) {
    std::vector<FolderChange> changes;
    const auto reported = [&](const FolderChange& want) {
      return std::any_of(changes.begin(), changes.end(), [&](const FolderChange& change) {
        return change.path == want.path && change.new_folder == want.new_folder &&
               change.folder_gone == want.folder_gone;
      });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::all_of(wanted.begin(), wanted.end(), reported)) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::string got;
        for (const auto& change : changes) {
          got += "\n  " + change.path.string() + (change.new_folder ? " new folder" : "") +
                 (change.folder_gone ? " folder gone" : "");
        }
        ADD_FAILURE() << "not every change was notified; got:" << got;
        break;
      }
      watch.wait(100);
      bool lost = false;
      for (auto& change : watch.take(lost)) changes.push_back(std::move(change));
      EXPECT_FALSE(lost);
    }
    return changes;
  }
};

TEST_F(ChangeWatchTest, TellsNewAndRemovedFoldersFromFiles) {
  const auto root = dir_ / "root";
  for (const auto* folder : {"kept", "gone/inner"}) fs::create_directories(root / folder);
  write_bytes(root / "old.txt", "o");
  ChangeWatch watch;
  ASSERT_TRUE(watch.available());
  // Each folder watched, then listed, as the tracker walks: Wine extends a tree's watch only
  // to the folders opened or created after it began.
  for (const auto& folder : {root, root / "kept", root / "gone", root / "gone" / "inner"}) {
    ASSERT_TRUE(watch.watch(folder)) << folder;
    [[maybe_unused]] const auto entries =
        std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  }
  EXPECT_EQ(watch.watched(), kIsWindows ? 1u : 4u) << "on Windows one watch covers the tree";

  fs::create_directory(root / "kept" / "new");
  write_bytes(root / "kept" / "cut.mp4", "c");
  fs::remove(root / "old.txt");
  fs::remove_all(root / "gone");
  const std::vector<FolderChange> wanted{{root / "kept" / "new", true, false},
                                         {root / "kept" / "cut.mp4", false, false},
                                         {root / "old.txt", false, false},
                                         {root / "gone", false, true}};
  const auto changes = take_until(watch, wanted);
  // No file is ever taken for a folder, nor a new folder for a gone one.
  for (const auto& want : wanted) {
    for (const auto& change : changes) {
      if (change.path != want.path) continue;
      EXPECT_TRUE(want.new_folder || !change.new_folder) << change.path;
      EXPECT_TRUE(want.folder_gone || !change.folder_gone) << change.path;
    }
  }
}

TEST_F(ChangeWatchTest, WatchedFolderThatGoesAwayIsReportedGone) {
  const std::vector<std::pair<const char*, void (*)(const fs::path&, const fs::path&)>> cases{
      {"removed", [](const fs::path& folder, const fs::path&) { fs::remove_all(folder); }},
      {"moved away", [](const fs::path& folder, const fs::path& to) { fs::rename(folder, to); }},
  };
  for (const auto& [name, go] : cases) {
    SCOPED_TRACE(name);
    // Wine removes a folder only once its last handle closes, and the watch holds one.
    if (kIsWindows && std::string_view(name) == "removed") continue;
    const auto folder = dir_ / name;
    fs::create_directories(folder / "sub");
    ChangeWatch watch;
    ASSERT_TRUE(watch.watch(folder));
    ASSERT_TRUE(watch.watch(folder / "sub"));
    go(folder, dir_ / (std::string(name) + " elsewhere"));
    take_until(watch, {{folder, false, true}});
  }
}

TEST_F(ChangeWatchTest, WakeEndsAWaitEvenOneNotYetBegun) {
  ChangeWatch watch;
  const auto waited = [&watch](int timeout_ms) {
    const auto start = std::chrono::steady_clock::now();
    const bool woken = watch.wait(timeout_ms);
    return std::pair{woken, std::chrono::steady_clock::now() - start};
  };
  const auto [idle, idle_took] = waited(50);
  EXPECT_FALSE(idle) << "nothing watched, nothing woke it";
  EXPECT_GE(idle_took, std::chrono::milliseconds(40));

  watch.wake();
  const auto [early, early_took] = waited(60'000);
  EXPECT_TRUE(early) << "a wake before the wait is kept";
  EXPECT_LT(early_took, std::chrono::seconds(30));
  EXPECT_FALSE(waited(10).first) << "one wake ends one wait";

  std::thread other([&watch] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watch.wake();
  });
  const auto [late, late_took] = waited(60'000);
  other.join();
  EXPECT_TRUE(late) << "a wake from another thread ends the wait under way";
  EXPECT_LT(late_took, std::chrono::seconds(30));
}

TEST_F(ChangeWatchTest, PathsStayWholeWhateverOrderFoldersComeAndGoIn) {
  // Folders watched in walk order, out of it, and many watched and gone again (their names
  // are then dropped): each change still names its whole path. This is the bookkeeping of a
  // watch per folder (inotify); Windows watches whole trees, whose paths the tests above
  // cover.
  if (kIsWindows) GTEST_SKIP() << "one watch per tree: no folder is watched on its own";
  const auto root = dir_ / "root";
  const auto deep = root / "P__p" / "EP01" / "SC01" / "T1" / "exports";
  const auto aside = dir_ / "aside" / "exports";
  fs::create_directories(deep);
  fs::create_directories(aside);
  constexpr int kGone = 1100;
  for (int i = 0; i < kGone; ++i) fs::create_directories(root / ("gone-" + std::to_string(i)));
  ChangeWatch watch;
  std::vector<fs::path> order;
  for (auto folder = deep; folder != root.parent_path(); folder = folder.parent_path())
    order.insert(order.begin(), folder);
  order.push_back(aside);
  for (int i = 0; i < kGone; ++i) order.push_back(root / ("gone-" + std::to_string(i)));
  order.push_back(root / "P__p" / "EP01");
  for (const auto& folder : order) ASSERT_TRUE(watch.watch(folder)) << folder;

  write_bytes(deep / "cut.mp4", "c");
  write_bytes(aside / "cut.mp4", "c");
  take_until(watch, {{deep / "cut.mp4", false, false}, {aside / "cut.mp4", false, false}});

  for (int i = 0; i < kGone; ++i) fs::remove(root / ("gone-" + std::to_string(i)));
  std::vector<FolderChange> gone;
  for (int i = 0; i < kGone; i += 97)
    gone.push_back({root / ("gone-" + std::to_string(i)), false, true});
  take_until(watch, gone);
  EXPECT_EQ(watch.watched(), order.size() - kGone - 1) << "each folder watched once";
  write_bytes(deep / "next.mp4", "n");
  write_bytes(root / "P__p" / "EP01" / "new.txt", "n");
  take_until(watch, {{deep / "next.mp4", false, false},
                     {root / "P__p" / "EP01" / "new.txt", false, false}});
}

}  // namespace
}  // namespace bridge
