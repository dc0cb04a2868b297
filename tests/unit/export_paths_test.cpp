#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/exports/export_paths.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using Id = ExportPaths::Id;

fs::path text_path(const std::string& text) { return fs::path(text); }

TEST(ExportPaths, GivesBackTheExactTextOfEachPath) {
  ExportPaths paths;
  // Separators doubled or at the end, a bare name, a name alone in the root: each comes back
  // as it was given, so that a path found by a walk is the one a change names.
  const std::vector<std::string> texts = {"/ws/exports/a.mp4",
                                          "/ws//exports/a.mp4",
                                          "/ws/exports/",
                                          "b.mov",
                                          "/c.mp4",
                                          "/ws/handoffs/Show/T-1/exports/a.mp4"};
  std::vector<Id> ids;
  for (const auto& text : texts)
    ids.push_back(paths.hold(text_path(text).native(), ExportPaths::kTracked));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(paths.path(ids[i]).native(), text_path(texts[i]).native());
    EXPECT_EQ(paths.find(text_path(texts[i]).native()), ids[i]);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]) << texts[i];
  }
  EXPECT_EQ(paths.find(text_path("/ws/exports/a.mp").native()), ExportPaths::kNone);
  EXPECT_EQ(paths.find(text_path("/ws/exports/a.mp4x").native()), ExportPaths::kNone);
}

TEST(ExportPaths, APathLivesWhileAnyHolderHoldsIt) {
  ExportPaths paths;
  const auto path = text_path("/ws/exports/a.mp4");
  const auto id = paths.hold(path.native(), ExportPaths::kTracked);
  EXPECT_EQ(paths.hold(path.native(), ExportPaths::kDigested), id);
  paths.release(id, ExportPaths::kTracked);
  EXPECT_FALSE(paths.held(id, ExportPaths::kTracked));
  EXPECT_TRUE(paths.held(id, ExportPaths::kDigested));
  EXPECT_EQ(paths.find(path.native()), id);
  // Letting go of what it does not hold changes nothing.
  paths.release(id, ExportPaths::kScanned);
  EXPECT_EQ(paths.find(path.native()), id);
  paths.release(id, ExportPaths::kDigested);
  EXPECT_EQ(paths.find(path.native()), ExportPaths::kNone);
  EXPECT_EQ(paths.count(ExportPaths::kDigested), 0u);
  // Nothing of it is held any more, whatever id it had.
  paths.release(ExportPaths::kNone, ExportPaths::kTracked);
  EXPECT_FALSE(paths.held(ExportPaths::kNone, ExportPaths::kTracked));
}

TEST(ExportPaths, ManyPathsComeAndGoWithoutMixingUp) {
  // Enough to grow the tables several times, forget most names and take their ids again.
  ExportPaths paths;
  auto name = [](int folder, int n) {
    return text_path("/ws/handoffs/T-" + std::to_string(folder) + "/exports/cut-v" +
                     std::to_string(n) + ".mp4");
  };
  std::vector<Id> ids;
  for (int n = 0; n < 5000; ++n)
    ids.push_back(paths.hold(name(n % 37, n).native(), ExportPaths::kTracked));
  for (int n = 0; n < 5000; ++n) {
    if (n % 5 != 0) paths.release(ids[static_cast<std::size_t>(n)], ExportPaths::kTracked);
  }
  for (int n = 5000; n < 8000; ++n) paths.hold(name(n % 41, n).native(), ExportPaths::kScanned);
  EXPECT_EQ(paths.count(ExportPaths::kTracked), 1000u);
  EXPECT_EQ(paths.count(ExportPaths::kScanned), 3000u);
  for (int n = 0; n < 8000; ++n) {
    const auto id = paths.find(name(n < 5000 ? n % 37 : n % 41, n).native());
    const bool kept = n >= 5000 || n % 5 == 0;
    ASSERT_EQ(id != ExportPaths::kNone, kept) << n;
    if (kept) {
      EXPECT_EQ(paths.path(id), name(n < 5000 ? n % 37 : n % 41, n));
    }
  }
  // The ids of forgotten paths were taken again rather than new ones.
  EXPECT_LE(paths.end(), 5000u);
}

TEST(ExportPaths, TellsWhichFolderAPathLiesIn) {
  ExportPaths paths;
  const auto id =
      paths.hold(text_path("/ws/handoffs/Show/T-1/exports/a.mp4").native(), ExportPaths::kTracked);
  const auto folder = [](const std::string& text) { return text_path(text).native(); };
  EXPECT_EQ(paths.folder_of(id), folder("/ws/handoffs/Show/T-1/exports/"));
  EXPECT_TRUE(paths.starts_with(id, folder("/ws/handoffs/Show/")));
  EXPECT_TRUE(paths.starts_with(id, folder("/ws/handoffs/Show/T-1/exports/")));
  EXPECT_FALSE(paths.starts_with(id, folder("/ws/handoffs/Other/")));
}

}  // namespace
}  // namespace bridge
