/*
 * Checks the name cleaning and path building that decide where a handoff's files live. Tables of
 * raw names and expected results cover the static cleaners first; a fixture then feeds
 * HandoffManifest fields to a Layout and checks the folders that come out. Project name and task
 * number together select a readable project/episode/scene/task folder; failing that, the cleaned
 * canvas key names the folder, and failing that, the handoff id.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/common/text.h"
#include "agent/handoff/layout.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

// The length limits below count characters, not bytes, so a piece may be a multi-byte letter: ten
// times "画" is 30 bytes of UTF-8 but uses up only 10 of a canvas key's 180 characters.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Both slashes separate components, and one letter with a colon at the start is dropped as a
// drive: "a:b*?c.mov" loses "a:" and gives "b_c.mov", while "ab:c*?d.mov" keeps its start and
// gives "ab_c_d.mov". A run of reserved characters turns into a single "_". Spaces and dots at the
// ends go, so ".hidden" becomes "hidden" and then needs an extension.
TEST(SourceNameCleaning, KeepsTheLastComponentAndSuppliesAnExtension) {
  static const struct {
    const char* source_name;
    // Takes the place of an empty source name; otherwise it lends only its extension, and ".mp4"
    // is used if it has none. "D:\" is not empty but has nothing left after cleaning, so with
    // "v.mov" it gives "source.mov" and not "v.mov". A leading dot starts no extension: "clip"
    // with ".mov" gives "clip.mp4".
    const char* url_name;
    const char* expected;
  } cases[] = {
      {"C:\\media\\clip", "x.MOV", "clip.MOV"},
      {"", "", "source.mp4"},
      {"a/b", "v", "b.mp4"},
      {" .take.. ", "", "take.mp4"},
      {"", "clips", "clips.mp4"},
      {"", "clip.webm", "clip.webm"},
      {"", "a<b>.m:v", "a_b_.m_v"},
      {"clip", "a<b>.m:v", "clip.m_v"},
      {"clip", "x.", "clip.mp4"},
      {"clip", ".mov", "clip.mp4"},
      {"clip.", "x.mov", "clip.mov"},
      {"clip.mp4", "x.mov", "clip.mp4"},
      {"ab:c*?d.mov", "", "ab_c_d.mov"},
      {"a:b*?c.mov", "", "b_c.mov"},
      {"a<>b", "", "a_b.mp4"},
      {"C:clip", "", "clip.mp4"},
      {"D:\\", "v.mov", "source.mov"},
      {"dir\\sub/", "", "source.mp4"},
      {"...", "", "source.mp4"},
      {".hidden", "", "hidden.mp4"},
      {"name.tar.gz", "", "name.tar.gz"},
      {"片段 1", "v.webm", "片段 1.webm"},
      {"素材/第1集：终剪", "", "第1集：终剪.mp4"},
      {"", ".mp4", "mp4.mp4"},
      // Windows device names, whatever the case or extension, get "_" after their stem.
      {"con.mp4", "", "con_.mp4"},
      {"NUL", "x.mov", "NUL_.mov"},
      {"Com1.tar.gz", "", "Com1_.tar.gz"},
      {"lpt\u00B9.mp4", "", "lpt\u00B9_.mp4"},
      {"aux", "", "aux_.mp4"},
      {"console.mp4", "", "console.mp4"},
      {"com10.mp4", "", "com10.mp4"},
      // Decomposed letters are composed, as another system would write them.
      {"cafe\u0301.mp4", "", "caf\u00E9.mp4"},
      // Control characters are no part of a Windows file name.
      {"a\tb\x01.mp4", "", "a_b_.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Layout::safe_source_name(c.source_name, c.url_name), c.expected)
        << "source name \"" << c.source_name << "\", URL name \"" << c.url_name << "\"";
  }
  // The URL name may be left out, which works like an empty one.
  EXPECT_EQ(Layout::safe_source_name("clip"), "clip.mp4");
}

// Scheme, host, query and fragment are no part of the path, so a bare host gives "" even when its
// query holds a file name. Empty and "." segments are passed over: "/a/./" gives "a". Parameters
// after ";" are cut from the name, a backslash separates like a slash, and percent escapes stay
// encoded.
TEST(UrlName, IsTheLastNonEmptySegmentOfThePath) {
  static const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"/media/clips/", "clips"},
      {"/a/clip.mp4;v=2", "clip.mp4"},
      {"/a;x/b;y/clip.mp4", "clip.mp4"},
      {"/", ""},
      {"", ""},
      {"https://cdn.example.com/media/clip.mp4?sig=1", "clip.mp4"},
      {"https://cdn.example.com/media/clip.mp4#t=10", "clip.mp4"},
      {"https://cdn.example.com/media/clips/?sig=1", "clips"},
      {"https://cdn.example.com", ""},
      {"https://cdn.example.com/", ""},
      {"https://cdn.example.com?name=clip.mp4", ""},
      {"https://user@cdn.example.com:8443/a/./", "a"},
      {"/a/b/.", "b"},
      {"/a\\b\\c.mov", "c.mov"},
      {"/a//b//", "b"},
      {"/media/%E7%89%87%20A.mp4", "%E7%89%87%20A.mp4"},
      {"/media/片段.mp4", "片段.mp4"},
      {"clip.mp4", "clip.mp4"},
      {"C:\\media\\clip.mp4", "clip.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_name(c.url), c.expected) << "URL \"" << c.url << "\"";
  }
}

// Letters and digits of any script stay, as do ".", "-" and "_"; a run of anything else becomes
// one "_". Spaces and dots at the ends are trimmed before the replacement, so "  abc  " gives
// "abc" and not "_abc_", whereas the closing mark in "第一场：夜景！" does leave a "_". The limit of 180
// applies to the replaced text: ten "!" count as one character, leaving room for 179 letters. The
// result may be empty, and callers must be ready for that.
TEST(CanvasKeyCleaning, KeepsOnlyPortableCharacters) {
  // 183 characters, so the cut at 180 falls just after the dot.
  const std::string cut_at_dot = repeat("a", 179) + ".bcd";
  const struct {
    std::string key;
    std::string expected;
  } cases[] = {
      {"Scene #1/A", "Scene_1_A"},
      {"画布 1", "画布_1"},
      {"场景 1", "场景_1"},
      {"第一场 夜景", "第一场_夜景"},
      {"第二场 日景", "第二场_日景"},
      {"第一场：夜景！", "第一场_夜景_"},
      {"Ω-① ٣", "Ω-①_٣"},
      {"\U0001F3AC 1", "_1"},
      {"  abc  ", "abc"},
      {"\u3000abc\u3000", "abc"},
      {"\u3000 a b", "a_b"},
      {"a\tb", "a_b"},
      {".a b.", "a_b"},
      {"..._x_...", "_x_"},
      {"a..b-c_d", "a..b-c_d"},
      {"...", ""},
      {" . ", ""},
      {"", ""},
      {"café", "café"},
      {"cafe\u0301", "caf\u00E9"},
      {"NUL", "NUL_"},
      {"con.mp4", "con_.mp4"},
      {"COM3", "COM3_"},
      {repeat("a", 200), repeat("a", 180)},
      {repeat("画", 10) + repeat("a", 200), repeat("画", 10) + repeat("a", 170)},
      {repeat("!", 10) + repeat("a", 200), "_" + repeat("a", 179)},
      // A cut that ends in a dot loses it: Windows would drop it from the folder's name.
      {cut_at_dot, repeat("a", 179)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Layout::safe_canvas_key(c.key), c.expected) << "canvas key \"" << c.key << "\"";
  }
}

// Here a slash is replaced like other reserved characters and does not split the value, and inner
// spaces survive as single ones: "a / b" gives "a _ b". The limit is 120 characters, and a space
// or dot that the cut leaves at the end is dropped: 119 letters and " y" give 119 letters.
TEST(DirectoryNameCleaning, ReplacesReservedRunsAndCollapsesWhitespace) {
  const struct {
    std::string value;
    // Used when cleaning leaves nothing of the value. It is cut to 120 characters but otherwise
    // returned as it is: "a:b" keeps its colon and " ... " its spaces and dots.
    std::string fallback;
    // The value with \x7F is written as two literals because a hex escape takes in all the hex
    // digits that follow, and would swallow the "01".
    std::string expected;
  } cases[] = {
      {"Show: Part 1", "x", "Show_ Part 1"},
      {"   ", "EP00", "EP00"},
      {"...", "task-9", "task-9"},
      {" . . ", "SC00", "SC00"},
      {"", "未命名项目", "未命名项目"},
      {"a  \t b", "x", "a b"},
      {"\u3000第1集\u3000\u3000上\u3000", "x", "第1集 上"},
      {"a\u00A0\u2003b", "x", "a b"},
      {"a:*?b", "x", "a_b"},
      {"a / b", "x", "a _ b"},
      {"<>", "x", "_"},
      {"  x. ", "y", "x"},
      {". a .", "y", "a"},
      {"", "a:b", "a:b"},
      {"", " ... ", " ... "},
      {repeat("项", 130), "x", repeat("项", 120)},
      {"", repeat("x", 130), repeat("x", 120)},
      {repeat("x", 119) + " y", "z", repeat("x", 119)},
      {repeat("x", 119) + ".y", "z", repeat("x", 119)},
      {"COM1", "x", "COM1_"},
      {"aux", "x", "aux_"},
      {"nul.txt", "x", "nul_.txt"},
      {"EP01.", "x", "EP01"},
      {"Se\u0301ance", "x", "S\u00E9ance"},
      {"EP\x01\x7F"
       "01",
       "x", "EP_01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Layout::safe_directory_name(c.value, c.fallback), c.expected)
        << "value \"" << c.value << "\", fallback \"" << c.fallback << "\"";
  }
}

// Layout computes paths only: the workspace's folders need not exist.
class LayoutTest : public ::testing::Test {
 protected:
  // The four paths are given by position: root, handoffs, exports, logs.
  static Workspace workspace() {
    const auto root = std::filesystem::path("/work") / "space";
    return Workspace{root, root / "handoffs", root / "exports", root / "logs"};
  }

  // Project name, task number and canvas key stay unset, so an unchanged record lands in
  // handoffs/h1; tests set these fields to move it elsewhere. The project id is longer than eight
  // characters so that its shortening to "a1b2c3d4" shows.
  static HandoffManifest handoff() {
    HandoffManifest m;
    m.handoff_id = "h1";
    m.project_id = "a1b2c3d4-e5f6";
    m.task_id = "task-9";
    m.source_node_id = "n";
    m.source_version_id = "v";
    m.source_media_url = "/media/clip.mp4";
    m.created_by = "u";
    return m;
  }

  const Layout layout_{workspace()};
};

TEST_F(LayoutTest, ReadableFolderIsNamedAfterProjectEpisodeSceneAndTask) {
  const auto& handoffs = layout_.workspace().handoffs_dir;
  const struct {
    const char* label;
    std::string project_name, project_id, episode, scene, task_no;
    // Empty when the project name or task number is an empty string. The raw text decides: "..."
    // counts as present and gets the fallback name instead.
    std::optional<fs::path> expected;
  } cases[] = {
      {"no episode or scene", "Show: Part 1", "a1b2c3d4-e5f6", "", "", "T-07",
       handoffs / "Show_ Part 1__a1b2c3d4" / "EP00" / "SC00" / "T-07"},
      {"blank episode", "Show", "p", "   ", "SC03", "T-07",
       handoffs / "Show__p" / "EP00" / "SC03" / "T-07"},
      {"task number of dots", "Show", "p", "EP01", "SC03", "...",
       handoffs / "Show__p" / "EP01" / "SC03" / "task-9"},
      {"project name of dots", "...", "p", "EP01", "SC03", "T-07",
       handoffs / path_from_utf8("未命名项目__p") / "EP01" / "SC03" / "T-07"},
      {"project id cut after cleaning", "Show", "a:b/c:d/e:f", "EP01", "SC03", "T-07",
       handoffs / "Show__a_b_c_d_" / "EP01" / "SC03" / "T-07"},
      {"project id cut in characters", "节目", "编号一二三四五六七八", "第1集", "场景\u30002",
       "任务 1", handoffs / path_from_utf8("节目__编号一二三四五六/第1集/场景 2/任务 1")},
      {"blank project id", "Show", "   ", "EP01", "SC03", "T-07",
       handoffs / "Show__project" / "EP01" / "SC03" / "T-07"},
      {"no project name", "", "p", "EP01", "SC03", "T-07", std::nullopt},
      {"no task number", "Show", "p", "EP01", "SC03", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = handoff();
    m.project_name = c.project_name;
    m.project_id = c.project_id;
    m.episode_code = c.episode;
    m.scene_code = c.scene;
    m.task_no = c.task_no;
    EXPECT_EQ(layout_.readable_handoff_dir(m), c.expected) << c.label;
  }
}

// Two separate choices meet here. A readable folder brings its own exports folder, while the other
// kinds share the workspace's. A canvas key puts the manifest under "manifests", named by handoff
// id, because several handoffs may share the folder. That goes by the raw key: " ... " cleans to
// nothing, so the folder is h1, yet the manifest is still manifests/h1.json.
TEST_F(LayoutTest, EachKindOfHandoffGetsItsFolders) {
  const auto& handoffs = layout_.workspace().handoffs_dir;
  const auto& exports = layout_.workspace().exports_dir;
  const auto readable = handoffs / "Show_ Part 1__a1b2c3d4" / "EP00" / "SC00" / "T-07";
  const struct {
    const char* label;
    std::string project_name, task_no, canvas_key;
    fs::path handoff_dir, manifest_path, export_dir;
  } cases[] = {
      {"readable with canvas", "Show: Part 1", "T-07", "Scene #1/A", readable,
       readable / "manifests" / "h1.json", readable / "exports"},
      {"readable without canvas", "Show: Part 1", "T-07", "", readable, readable / "manifest.json",
       readable / "exports"},
      {"canvas", "", "T-07", "Scene #1/A", handoffs / "Scene_1_A",
       handoffs / "Scene_1_A" / "manifests" / "h1.json", exports},
      {"canvas cleaning to nothing", "Show: Part 1", "", " ... ", handoffs / "h1",
       handoffs / "h1" / "manifests" / "h1.json", exports},
      {"neither", "", "", "", handoffs / "h1", handoffs / "h1" / "manifest.json", exports},
  };
  for (const auto& c : cases) {
    auto m = handoff();
    m.project_name = c.project_name;
    m.task_no = c.task_no;
    m.canvas_key = c.canvas_key;
    // No extension of its own, so the two source_path calls below show ".MOV" taken from the URL
    // name and ".mp4" without one.
    m.source_file_name = "C:\\media\\clip";
    EXPECT_EQ(layout_.handoff_dir(m), c.handoff_dir) << c.label;
    EXPECT_EQ(layout_.manifest_path(m), c.manifest_path) << c.label;
    EXPECT_EQ(layout_.export_dir(m), c.export_dir) << c.label;
    EXPECT_EQ(layout_.source_path(m, "x.MOV"), c.handoff_dir / "source" / "clip.MOV") << c.label;
    EXPECT_EQ(layout_.source_path(m), c.handoff_dir / "source" / "clip.mp4") << c.label;
  }
}

// The candidates run from the shortest name to the most distinct: shortened project id, whole
// project id, then the task id added to the task number. Projects "proj-2024-A" and "proj-2024-B"
// would both shorten to "proj-202", and only the second candidate tells them apart.
TEST_F(LayoutTest, ReadableFoldersToChooseFromKeepProjectsAndTasksApart) {
  auto m = handoff();
  m.project_name = "Demo";
  m.project_id = "proj-2024-A";
  m.task_no = "1";
  // The slash shows that the task id is cleaned before it joins the folder name; left in, it would
  // add a folder level.
  m.task_id = "task/9";
  m.episode_code = "EP01";
  m.scene_code = "SC01";
  const auto& handoffs = layout_.workspace().handoffs_dir;
  const auto below = [&](const char* project, const char* task) {
    return handoffs / project / "EP01" / "SC01" / task;
  };
  EXPECT_EQ(layout_.readable_handoff_dirs(m),
            (std::vector<std::filesystem::path>{below("Demo__proj-202", "1"),
                                                below("Demo__proj-2024-A", "1"),
                                                below("Demo__proj-2024-A", "1__task_9")}));
  // The single-folder call must agree with the first candidate.
  EXPECT_EQ(layout_.readable_handoff_dir(m), below("Demo__proj-202", "1"));
  // With eight characters or fewer the shortened and whole ids are equal, and the list must not
  // hold the same folder twice.
  m.project_id = "p1";
  EXPECT_EQ(
      layout_.readable_handoff_dirs(m),
      (std::vector<std::filesystem::path>{below("Demo__p1", "1"), below("Demo__p1", "1__task_9")}))
      << "a short project id is whole already";
  m.task_no = "";
  EXPECT_TRUE(layout_.readable_handoff_dirs(m).empty());
}

// "Scene #1" and "Scene/1" both clean to "Scene_1", so two handoffs share one folder and only the
// manifest file names, taken from their ids, keep them apart.
TEST_F(LayoutTest, SharedCanvasFolderAndExportNames) {
  auto first = handoff();
  first.canvas_key = "Scene #1";
  auto second = handoff();
  second.handoff_id = "h2";
  second.canvas_key = "Scene/1";
  EXPECT_EQ(layout_.handoff_dir(first), layout_.workspace().handoffs_dir / "Scene_1");
  EXPECT_EQ(layout_.handoff_dir(second), layout_.handoff_dir(first));
  EXPECT_EQ(layout_.manifest_path(second),
            layout_.workspace().handoffs_dir / "Scene_1" / "manifests" / "h2.json");
  // Keys in Chinese keep their letters, so different keys keep different folders.
  first.canvas_key = "第一场 夜景";
  second.canvas_key = "第二场 日景";
  EXPECT_EQ(layout_.handoff_dir(first),
            layout_.workspace().handoffs_dir / path_from_utf8("第一场_夜景"));
  EXPECT_EQ(layout_.handoff_dir(second),
            layout_.workspace().handoffs_dir / path_from_utf8("第二场_日景"));

  auto named = handoff();
  named.handoff_id = "h 1/x";
  EXPECT_EQ(Layout::export_filename_prefix(named), "h 1/x__");
  EXPECT_EQ(Layout::export_filename(named), "h 1/x__export.mp4");
  // A suggested name replaces the whole default name, but the prefix depends on the handoff id
  // alone and must not change with it.
  named.suggested_export_filename = "EP01_SC03_V001.mp4";
  EXPECT_EQ(Layout::export_filename(named), "EP01_SC03_V001.mp4");
  EXPECT_EQ(Layout::export_filename_prefix(named), "h 1/x__");
}

}  // namespace
}  // namespace bridge
