/*
 * Checks which handoff an export file is given to. The tests lay manifests out under a handoffs
 * folder and pass an export's path to manifest_for_export, sometimes with ExportFacts for its time
 * and digest; id_of turns the answer into an id or "(nothing)". An "<id>__" prefix decides first.
 * Otherwise a file in a handoff folder's own "exports" goes by the rules of that folder, and one
 * in the shared folder by suggested name and then by episode and scene. Only the statuses "sent"
 * and "returned" can win. The last test covers conflict_copy_of, which tells a sync client's copy
 * by its name.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/exports/matcher.h"
#include "tests/unit/exports_fixture.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using namespace exports_test;

// The id is the text before the first "__", or the whole name without its extension when there is
// none: "h42__a__b.mp4" and "h42.mp4" both give h42. It must equal the folder's id in full, so
// "h4" does not reach h42. The status is compared exactly, which makes "Sent" unusable.
TEST_F(ExportsTest, IdFolderNamedByTheExportIsTakenWhenUsable) {
  static const struct {
    const char* label;
    const char* export_name;
    const char* status;  // nullptr: no "status" member
    const char* expected;
  } cases[] = {
      {"sent", "h42__cut.mov", "sent", "h42"},
      {"returned", "h42__cut.mov", "returned", "h42"},
      {"archived", "h42__cut.mov", "archived", "(nothing)"},
      {"empty status", "h42__cut.mov", "", "(nothing)"},
      {"no status", "h42__cut.mov", nullptr, "(nothing)"},
      {"status in other case", "h42__cut.mov", "Sent", "(nothing)"},
      {"no prefix separator", "h42.mp4", "sent", "h42"},
      {"cut before the first separator", "h42__a__b.mp4", "sent", "h42"},
      {"other id", "h4__cut.mov", "sent", "(nothing)"},
  };
  for (const auto& c : cases) {
    auto service = new_service();
    // Goes through JSON so that a row can take the status member out altogether, which is not the
    // same as an empty status.
    auto record = handoff("h42").to_json();
    if (c.status != nullptr) {
      record["status"] = c.status;
    } else {
      record.erase("status");
    }
    fs::create_directories(service->workspace.handoffs_dir / "h42");
    write_json_file(service->workspace.handoffs_dir / "h42" / "manifest.json", record);
    const auto path = service->workspace.exports_dir / c.export_name;
    write_bytes(path, "video");
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(path)), c.expected) << c.label;
  }
}

// An archived handoff under the id does not end the lookup. The folder h42 is found but cannot be
// used, so the search goes on and h43 wins, because its suggested name happens to be the export's
// whole name, "h42__cut.mov".
TEST_F(ExportsTest, UnusableIdFolderLeavesTheSearchToOtherManifests) {
  auto service = new_service();
  auto archived = handoff("h42");
  archived.status = "archived";
  put_manifest(service->workspace.handoffs_dir / "h42" / "manifest.json", archived);
  auto naming = handoff("h43");
  // The canvas key and the place of the file belong together: with a key the manifest lies in the
  // canvas folder's "manifests".
  naming.canvas_key = "c";
  naming.suggested_export_filename = "h42__cut.mov";
  put_manifest(service->workspace.handoffs_dir / "c" / "manifests" / "h43.json", naming);
  EXPECT_EQ(id_of(service->matcher().manifest_for_export(service->workspace.exports_dir /
                                                         "h42__cut.mov")),
            "h43");
}

// The export's name must fit the pattern from start to end: a leading "x_", a second extension, or
// two or four digits after the V make it no match. The codes are then compared as text without
// regard to case, so "EP01" is not "EP1", and a range such as "EP01-EP02" matches only the same
// range and not its first episode. A handoff with empty codes is not matched by this rule.
TEST_F(ExportsTest, EpisodeAndSceneAreReadFromTheWholeName) {
  static const struct {
    const char* export_name;
    const char* episode;
    const char* scene;
    bool matched;
  } cases[] = {
      {"EP01_SC03_V002.MP4", "ep01", "SC03", true},
      {"ep01_sc03_v002.mov", "EP01", "sc03", true},
      {"EP01_SC03_V002.mxf", "EP01", "SC03", true},
      {"EP01-EP02_SC05_V010.webm", "EP01-EP02", "SC05", true},
      {"EP01-EP02_SC05_V010.webm", "EP01", "SC05", false},
      {"EP01_SC03-SC04_V002.mp4", "EP01", "SC03-SC04", true},
      {"EP1_SC1_V01.mp4", "EP1", "SC1", false},
      {"EP1_SC1_V0001.mp4", "EP1", "SC1", false},
      {"EP01_SC03_V002.mkv", "EP01", "SC03", false},
      {"x_EP01_SC03_V002.mp4", "EP01", "SC03", false},
      {"EP01_SC03_V002.mp4.mp4", "EP01", "SC03", false},
      {"EP01_SC03_V002.mp4", "EP1", "SC03", false},
      {"EP01_SC03_V002.mp4", "", "", false},
  };
  for (const auto& c : cases) {
    auto service = new_service();
    auto m = handoff("h1");
    m.canvas_key = "canvas";
    m.episode_code = c.episode;
    m.scene_code = c.scene;
    put_manifest(service->workspace.handoffs_dir / "canvas" / "manifests" / "h1.json", m);
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(service->workspace.exports_dir /
                                                           c.export_name)),
              c.matched ? "h1" : "(nothing)")
        << c.export_name << " against " << c.episode << "/" << c.scene;
  }
}

// The highest creation time wins, and on a tie the first manifest met is kept. Id folders are met
// before canvas folders, whatever their names: with three times of 100, "zz" beats "a" although it
// sorts last. Among the canvas folders the path order decides.
TEST_F(ExportsTest, EpisodeAndSceneChooseTheLatestCreatedThenTheFirstMet) {
  static const struct {
    const char* label;
    // Creation times of the handoffs. Zero in the third means that no id folder is written for the
    // row.
    double created_a, created_b, created_id_folder;
    const char* expected;
  } cases[] = {
      {"later wins", 100.0, 200.0, 0.0, "b"},
      {"later wins whatever the order", 200.0, 100.0, 0.0, "a"},
      {"tie: first in path order", 100.0, 100.0, 0.0, "a"},
      {"tie: id folders come first", 100.0, 100.0, 100.0, "zz"},
      {"any time beats zero", 0.0, 0.0, 50.0, "zz"},
  };
  for (const auto& c : cases) {
    auto service = new_service();
    // The codes are the same for each handoff, so the rows differ in time and place alone.
    const auto scene_handoff = [](const char* id, double created_at) {
      auto m = handoff(id);
      m.episode_code = "ep01";
      m.scene_code = "SC03";
      m.created_at = created_at;
      return m;
    };
    // Written in reverse order, so that only the path order can put "a" first.
    auto b = scene_handoff("b", c.created_b);
    b.canvas_key = "canvas-b";
    put_manifest(service->workspace.handoffs_dir / "canvas-b" / "manifests" / "b.json", b);
    auto a = scene_handoff("a", c.created_a);
    a.canvas_key = "canvas-a";
    put_manifest(service->workspace.handoffs_dir / "canvas-a" / "manifests" / "a.json", a);
    if (c.created_id_folder > 0) {
      // No canvas key here: the manifest lies directly in a folder named by its id, which is what
      // puts it first.
      put_manifest(service->workspace.handoffs_dir / "zz" / "manifest.json",
                   scene_handoff("zz", c.created_id_folder));
    }
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(service->workspace.exports_dir /
                                                           "EP01_SC03_V002.MP4")),
              c.expected)
        << c.label;
  }
}

// Both names are case folded as a whole and then compared. Full folding can change the length:
// "Straße" becomes "strasse", the same as "STRASSE", which a comparison letter by letter would
// miss. The extension is part of the name, and a longer name such as "Final Cut 2.mp4" is another
// name.
TEST_F(ExportsTest, SuggestedNameMatchesWithoutRegardToCase) {
  static const struct {
    const char* label;
    const char* suggested;
    const char* export_name;
    const char* expected;
  } cases[] = {
      {"same name", "Final Cut.mp4", "Final Cut.mp4", "named"},
      {"other letter case", "Final Cut.mp4", "FINAL cut.MP4", "named"},
      {"full case folding", "Straße.mov", "STRASSE.MOV", "named"},
      {"non-ASCII capitals", "ÉTÉ 第1集.mp4", "été 第1集.mp4", "named"},
      {"name beats episode and scene", "EP01_SC03_V002.mp4", "ep01_sc03_v002.mp4", "named"},
      {"other name", "Final Cut.mp4", "Final Cut 2.mp4", "(nothing)"},
  };
  for (const auto& c : cases) {
    auto service = new_service();
    auto named = handoff("named");
    named.canvas_key = "c";
    named.suggested_export_filename = c.suggested;
    put_manifest(service->workspace.handoffs_dir / "c" / "manifests" / "named.json", named);
    // A later-created handoff of the same episode and scene, which the name test must beat.
    auto scene = handoff("scene");
    scene.episode_code = "EP01";
    scene.scene_code = "SC03";
    scene.created_at = 500.0;
    // Folder "a" also sorts before "c", so neither time nor order favours "named". In the row
    // where both handoffs fit, only the priority of the name rule can make it win.
    put_manifest(service->workspace.handoffs_dir / "a" / "manifest.json", scene);
    // The name is UTF-8 text. Building a path from it directly would go through the local code
    // page on Windows and spoil the accented and Chinese names.
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(service->workspace.exports_dir /
                                                           path_from_utf8(c.export_name))),
              c.expected)
        << c.label;
  }
}

// The manifests lie from one to five folders below the handoffs folder, as manifest.json or inside
// "manifests". Each suggests an export name of its own, so a place that the search missed would
// show up as "(nothing)" for that id.
TEST_F(ExportsTest, SearchReachesEveryManifestPlace) {
  auto service = new_service();
  const auto& handoffs = service->workspace.handoffs_dir;
  const struct {
    fs::path manifest;
    const char* id;
  } places[] = {
      {handoffs / "h1" / "manifest.json", "h1"},
      {handoffs / "canvas" / "manifests" / "h2.json", "h2"},
      {handoffs / "a" / "b" / "manifests" / "h3.json", "h3"},
      {handoffs / "Show__p" / "EP01" / "SC03" / "T-07" / "manifests" / "h4.json", "h4"},
  };
  // All four are written before the first lookup, so each lookup has to pick the right one from
  // among the others.
  for (const auto& p : places) {
    auto m = handoff(p.id);
    m.suggested_export_filename = std::string("cut-") + p.id + ".mp4";
    // A readable folder's "manifests" holds its canvases' handoffs (the rest there are a
    // task's earlier handoffs, whose exports go to their own folder).
    if (p.manifest.parent_path().filename() == "manifests") m.canvas_key = "c";
    put_manifest(p.manifest, m);
  }
  for (const auto& p : places) {
    const auto path = service->workspace.exports_dir / (std::string("cut-") + p.id + ".mp4");
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(path)), p.id) << p.manifest;
  }
}

// One service answers three times for the same path while the manifests change underneath. Neither
// the first "(nothing)" nor the later match may be remembered past a change.
TEST_F(ExportsTest, LookupSeesManifestsWrittenAfterAnEarlierLookup) {
  auto service = new_service();
  const auto path = service->workspace.exports_dir / "Final.mp4";
  EXPECT_EQ(id_of(service->matcher().manifest_for_export(path)), "(nothing)");

  auto m = handoff("h1");
  m.canvas_key = "c";
  m.suggested_export_filename = "Final.mp4";
  const auto manifest_path = service->workspace.handoffs_dir / "c" / "manifests" / "h1.json";
  put_manifest(manifest_path, m);
  EXPECT_EQ(id_of(service->matcher().manifest_for_export(path)), "h1")
      << "after the handoff was created";

  m.status = "archived";
  // Written over the same path. "archived" is four letters longer than "sent", so the file's size
  // changes along with its content.
  put_manifest(manifest_path, m);
  EXPECT_EQ(id_of(service->matcher().manifest_for_export(path)), "(nothing)")
      << "after it was archived";
}

// Two kinds of unusable file are met: one is cut off in the middle of its JSON, the other parses
// but has a number where text belongs. Both lie in folders that sort before the good manifest, so
// the search must pass over them to reach it.
TEST_F(ExportsTest, BrokenCandidatesAreSkippedAndReportedOnce) {
  auto service = new_service();
  const auto broken = service->workspace.handoffs_dir / "a" / "manifests" / "h0.json";
  write_bytes(broken, "{\"status\": ");
  const auto wrong_type = service->workspace.handoffs_dir / "b" / "manifests" / "h1.json";
  auto bad = handoff("h1");
  bad.canvas_key = "b";
  bad.suggested_export_filename = "any.mp4";
  auto text = bad.to_json();
  // The status and the suggested name stay right, so this manifest would win the export if its
  // types were not checked.
  text["project_id"] = 12345;
  put_manifest(wrong_type, HandoffManifest{});
  write_json_file(wrong_type, text);
  auto good = handoff("h2");
  good.canvas_key = "c";
  good.suggested_export_filename = "any.mp4";
  put_manifest(service->workspace.handoffs_dir / "c" / "manifests" / "h2.json", good);

  const auto path = service->workspace.exports_dir / "any.mp4";
  // Repeated so that the counts below mean something: three lookups meet the same broken files,
  // and each file is still reported once.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(path)), "h2") << round;
  }
  EXPECT_EQ(events_naming(service->activity, "scan_failed", broken), 1);
  EXPECT_EQ(events_naming(service->activity, "scan_failed", wrong_type), 1);

  // Valid JSON this time, but not an object. The report belongs to a version of the file, so new
  // content that is also unusable is reported once more, while the search still reaches h2.
  write_bytes(broken, "[]");
  EXPECT_EQ(id_of(service->matcher().manifest_for_export(path)), "h2");
  EXPECT_EQ(events_naming(service->activity, "scan_failed", broken), 2) << "a new version";
}

// A readable handoff folder as creation lays it out: handoffs, then project, episode, scene
// and task levels, with "exports" and "manifests" side by side.
// The rules that guess (episode and scene, a single candidate) never hand a file that was
// there before a handoff, or whose content went to another handoff, to that handoff; the
// rules that go by name are not guesses and stay as they are.
TEST_F(ExportsTest, GuessingRulesClaimOnlyFreshWork) {
  const std::string bytes = "EP01_SC03 cut";
  const auto digest = digest_of(bytes);
  // Seconds, like the creation times. The old handoff was made 100 seconds before this moment, so
  // it is early enough in each row.
  const double written = 1'700'000'000.0;
  static const struct {
    const char* label;
    // With -10 both handoffs existed when the file was written and the latest wins. With +10 the
    // new one came ten seconds too late, so a guess falls back to the old one.
    double new_created;    // relative to when the export was written
    bool digest_known;     // the scan knows the export's digest
    // Takes effect only when the scan also knows the digest: then the content counts as returned
    // and stays with "old", although "new" is later.
    bool old_has_it;       // "old" recorded this content as returned
    const char* new_name;  // the newer handoff's suggested export name
    const char* expected;
  } cases[] = {
      {"fresh export goes to the latest", -10.0, false, false, "", "new"},
      {"written before the new handoff", +10.0, false, false, "", "old"},
      {"returned to old already", -10.0, true, true, "", "old"},
      {"returned to old, digest not known: time decides", -10.0, false, true, "", "new"},
      {"digest known but returned nowhere", -10.0, true, false, "", "new"},
      {"the name rule is no guess", +10.0, true, true, "EP01_SC03_V002.mp4", "new"},
  };
  for (const auto& c : cases) {
    auto service = new_service();
    auto old_handoff = handoff("old");
    old_handoff.episode_code = "EP01";
    old_handoff.scene_code = "SC03";
    old_handoff.created_at = written - 100.0;
    if (c.old_has_it) {
      old_handoff.status = "returned";
      old_handoff.returned_exports = {{"EP01_SC03_V002.mp4", digest}};
    }
    put_manifest(service->workspace.handoffs_dir / "old" / "manifest.json", old_handoff);
    auto new_handoff = handoff("new");
    new_handoff.episode_code = "EP01";
    new_handoff.scene_code = "SC03";
    new_handoff.created_at = written + c.new_created;
    new_handoff.suggested_export_filename = c.new_name;
    put_manifest(service->workspace.handoffs_dir / "new" / "manifest.json", new_handoff);

    // Fits the codes of both handoffs, so the episode and scene rule has a real choice to make
    // unless the suggested name decides first.
    const auto path = service->workspace.exports_dir / "EP01_SC03_V002.mp4";
    write_bytes(path, bytes);
    // The facts stand in for the file's own time, which would be the moment of the test. They
    // count in nanoseconds: 1.7e9 seconds become 1.7e18, which still fits in 64 bits. The digest
    // is a view, so the string behind it must outlive the call.
    const ExportFacts facts{static_cast<std::int64_t>(written * 1e9),
                            c.digest_known ? std::string_view(digest) : std::string_view()};
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(path, nullptr, &facts)), c.expected)
        << c.label;
  }
}

// A task sent twice: its folder holds both handoffs, the latest in "manifest.json" and the
// earlier in "manifests". The order of the rules decides every export of the folder.
TEST_F(ExportsTest, TaskSentAgainRuleOrder) {
  auto service = new_service();
  // A readable folder: project, episode, scene and task levels, with the manifests and the exports
  // of that one task.
  const auto task = service->workspace.handoffs_dir / "Show__p1" / "EP01" / "SC03" / "T-3";
  const auto old_digest = digest_of("the old cut");
  const auto readable = [](const char* id, double created) {
    auto m = handoff(id);
    m.project_name = "Show";
    m.task_no = "T-3";
    m.episode_code = "EP01";
    m.scene_code = "SC03";
    m.created_at = created;
    return m;
  };
  // The earlier handoff has three claims of its own to test: its id, a suggested name, and content
  // already recorded as returned.
  auto first = readable("g1", 1000.0);
  first.suggested_export_filename = "g1-final.mp4";
  first.status = "returned";
  first.returned_exports = {{"old cut.mp4", old_digest}};
  put_manifest(task / "manifests" / "g1.json", first);
  put_manifest(task / "manifest.json", readable("g2", 2000.0));
  // A handoff outside the task's folder, created later than either of the two inside. It may take
  // a file of this folder only when the file's name starts with its id.
  auto elsewhere = handoff("h9");
  elsewhere.created_at = 3000.0;
  put_manifest(service->workspace.handoffs_dir / "h9" / "manifest.json", elsewhere);

  static const struct {
    const char* name;
    // On the same small scale as the creation times 1000 and 2000. A file from 2500 may belong to
    // either handoff and goes to the latest, one from 1500 can only be g1's, and one from 500 is
    // older than both and goes to neither unless its name decides.
    double modified;
    // Hands over the digest that g1 recorded as returned. It ties the file to g1 even where g2 is
    // later and the file has a new name.
    bool old_content;
    const char* expected;
  } cases[] = {
      {"g1__cut.mp4", 2500, false, "g1"},  // the name decides before the folder's rules
      {"g1__cut.mp4", 500, false, "g1"},   // whenever the file was made
      {"g2__cut.mp4", 2500, false, "g2"},
      {"h9__cut.mp4", 2500, false, "h9"},  // wherever that handoff's manifest lives
      {"zz__cut.mp4", 2500, false, "g2"},  // no such handoff: the folder's rules
      {"cut.mp4", 2500, false, "g2"},      // the latest handoff
      {"cut.mp4", 1500, false, "g1"},      // made before the latest existed: the one before
      {"cut.mp4", 500, false, "(nothing)"},
      {"G1-FINAL.mp4", 2500, false, "g1"},  // its suggested name beats the latest
      {"old cut.mp4", 2500, true, "g1"},    // returned already: history stays history
      {"renamed.mp4", 2500, true, "g1"},    // the content is on record, whatever its name
      {"EP01_SC03_V002.mp4", 2500, false, "g2"},
      {"EP01_SC03_V002.mp4", 1500, false, "g1"},
  };
  for (const auto& c : cases) {
    const auto path = task / "exports" / c.name;
    // The bytes are the same in each row; the digest that the matcher goes by is the one in the
    // facts.
    write_bytes(path, "x");
    const ExportFacts facts{static_cast<std::int64_t>(c.modified * 1e9),
                            c.old_content ? std::string_view(old_digest) : std::string_view()};
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(path, nullptr, &facts)), c.expected)
        << c.name << " changed at " << c.modified;
    // Several rows use the same name, so each file is removed to leave the folder as it was.
    fs::remove(path);
  }
}

// Being the only handoff of a folder is a weak claim, so it yields to time: a file older than the
// handoff goes to nobody. A name that carries the id is no guess and holds for an older file too.
TEST_F(ExportsTest, SingleCandidateIsNoClaimOnOlderFiles) {
  auto service = new_service();
  const auto folder = service->workspace.handoffs_dir / "Show__p1" / "EP01" / "SC01" / "T-1";
  auto m = handoff("h1");
  m.project_name = "Show";
  m.task_no = "T-1";
  m.canvas_key = "c";
  m.created_at = 1'700'000'000.0;
  put_manifest(folder / "manifests" / "h1.json", m);
  const auto path = folder / "exports" / "anything.mp4";
  write_bytes(path, "x");
  for (const auto& [offset, expected] : {std::pair{-5.0, "h1"}, std::pair{+5.0, "(nothing)"}}) {
    // The offset is subtracted: -5 puts the file five seconds after the handoff, which may then
    // claim it, and +5 puts it five seconds before, which leaves it unclaimed.
    const ExportFacts facts{static_cast<std::int64_t>((m.created_at - offset) * 1e9), {}};
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(path, nullptr, &facts)), expected)
        << offset;
  }
  // Without facts the file's own time counts: it was written now, long after the handoff.
  EXPECT_EQ(id_of(service->matcher().manifest_for_export(path)), "h1");

  // A readable folder without canvas: a newer handoff of the task replaced the manifest. The
  // old handoff's export stays where it was and is not the new one's, unless its name says so.
  const auto task = service->workspace.handoffs_dir / "Show__p1" / "EP01" / "SC01" / "T-2";
  auto replaced = handoff("new");
  replaced.project_name = "Show";
  replaced.task_no = "T-2";
  replaced.created_at = 1'700'000'000.0;
  put_manifest(task / "manifest.json", replaced);
  // A minute older than the only handoff of the folder, so a match below can come from the id in
  // the name but not from the folder's rules.
  const ExportFacts older{static_cast<std::int64_t>((replaced.created_at - 60) * 1e9), {}};
  for (const auto& [name, expected] :
       {std::pair{"old cut.mp4", "(nothing)"}, std::pair{"new__cut.mp4", "new"},
        std::pair{"NEW__cut.mp4", "(nothing)"}}) {
    write_bytes(task / "exports" / name, "x");
    // An id in another letter case counts as the same id only where the file system folds the case
    // of names, so the expected answer for "NEW__cut.mp4" is asked of the catalog and not fixed in
    // the table.
    EXPECT_EQ(
        id_of(service->matcher().manifest_for_export(task / "exports" / name, nullptr, &older)),
        service->catalog().names_fold_case() && std::string(name) == "NEW__cut.mp4" ? "new"
                                                                                    : expected)
        << name;
  }
}

// "<id>__" finds its handoff wherever the layout put the manifest.
TEST_F(ExportsTest, IdPrefixFindsTheHandoffInEveryLayout) {
  // Where a manifest lies follows from the canvas key and the project name. Spaces in a canvas key
  // become underscores, and a key that cleans to nothing, such as " ... ", falls back to the id as
  // folder name. With a project name the path gets its levels, with EP00 and SC00 where the row
  // gives no codes, and the canvas key then decides between "manifests" and manifest.json.
  static const struct {
    const char* label;
    const char* canvas_key;
    const char* project_name;
    const char* relative;
  } cases[] = {
      {"id folder", "", "", "h1/manifest.json"},
      {"canvas folder", "Scene 1", "", "Scene_1/manifests/h1.json"},
      {"canvas in Chinese", "第一场 夜景", "", "第一场_夜景/manifests/h1.json"},
      {"canvas cleaning to nothing", " ... ", "", "h1/manifests/h1.json"},
      {"readable with canvas", "c", "Show", "Show__p1/EP00/SC00/T/manifests/h1.json"},
      {"readable", "", "Show", "Show__p1/EP00/SC00/T/manifest.json"},
  };
  for (const auto& c : cases) {
    auto service = new_service();
    auto m = handoff("h1");
    m.canvas_key = c.canvas_key;
    m.project_name = c.project_name;
    // Looks at the first character: the empty project name starts with the terminator, so those
    // rows get no task number either.
    m.task_no = *c.project_name ? "T" : "";
    const auto manifest = service->workspace.handoffs_dir / path_from_utf8(c.relative);
    // Ties the table to the layout itself. If the two disagreed, the lookup would be tried on a
    // place where no handoff is put, so the test stops here.
    ASSERT_EQ(service->layout().manifest_path(m), manifest) << c.label;
    put_manifest(manifest, m);
    // Lies in the shared folder, so its place says nothing about the handoff and the prefix has to
    // lead to it.
    const auto path = service->workspace.exports_dir / "h1__export.mp4";
    write_bytes(path, "x");
    fs::path found;
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(path, &found)), "h1") << c.label;
    EXPECT_EQ(found, manifest) << c.label;
  }
}

// Sets up one readable folder with a service over it. put() adds a handoff to its "manifests", and
// match() asks who owns a file of the given name in its "exports". The tests differ in which
// handoffs they put there and in the name they ask for.
class ReadableFolderTest : public ExportsTest {
 protected:
  void SetUp() override {
    // Goes first: new_service() belongs to the base, which must be set up before it is used.
    ExportsTest::SetUp();
    service_ = new_service();
    folder_ = service_->workspace.handoffs_dir / "Show__p1" / "EP01" / "SC03" / "T-07";
  }

  void put(const char* id, const char* status = "sent", const char* suggested = "",
           const char* episode = "", const char* scene = "") {
    auto m = handoff(id);
    m.project_name = "Show";
    m.task_no = "T-07";
    // The canvas key marks the manifests as handoffs that stand side by side. Without one, those
    // in "manifests" would be a task's earlier handoffs.
    m.canvas_key = "canvas";
    m.status = status;
    m.suggested_export_filename = suggested;
    m.episode_code = episode;
    m.scene_code = scene;
    put_manifest(folder_ / "manifests" / (std::string(id) + ".json"), m);
  }

  std::optional<HandoffManifest> match(const char* export_name) {
    // The export itself is not written here; its name and folder are what the tests vary.
    return service_->matcher().manifest_for_export(folder_ / "exports" / export_name);
  }

  std::unique_ptr<BridgeService> service_;
  fs::path folder_;
};

// An archived handoff does not count as a candidate. Although h0 sorts before h1, only h1 is left,
// and a sole candidate takes a file whose name tells nothing.
TEST_F(ReadableFolderTest, SingleUsableManifestTakesAnyExport) {
  put("h1");
  put("h0", "archived");
  EXPECT_EQ(id_of(match("whatever I called it.mov")), "h1");
}

// Several handoffs of one folder: a name, then episode and scene, then the latest created.
TEST_F(ReadableFolderTest, SeveralManifestsGoByNameThenEpisodeAndSceneThenTheLatest) {
  // Three handoffs, each with a different claim: h1 has none beyond its place in the order, h2 a
  // suggested name, and h3 the codes. Scene 04 in the last check fits no codes, so that export
  // falls through to the latest created, which on equal times is h1.
  put("h1");
  put("h2", "returned", "Final.mp4");
  put("h3", "sent", "", "ep01", "sc03");
  EXPECT_EQ(id_of(match("other.mp4")), "h1") << "equal times: the first met";
  EXPECT_EQ(id_of(match("FINAL.mp4")), "h2");
  EXPECT_EQ(id_of(match("EP01_SC03_V001.mp4")), "h3");
  EXPECT_EQ(id_of(match("EP01_SC04_V001.mp4")), "h1");
}

// A name without "<id>__" stays with the folder; one with it goes to that handoff wherever.
TEST_F(ReadableFolderTest, LocalFolderIsNotLeftForTheGlobalSearch) {
  put("h1");
  put("h2");
  auto elsewhere = handoff("h9");
  // Exactly the name asked for below. In the shared folder it would win, but here the folder's own
  // handoffs come before the search through all manifests.
  elsewhere.suggested_export_filename = "cut.mp4";
  put_manifest(service_->workspace.handoffs_dir / "h9" / "manifest.json", elsewhere);
  EXPECT_EQ(id_of(match("cut.mp4")), "h1");
  EXPECT_EQ(id_of(match("h9__cut.mp4")), "h9");
}

TEST_F(ReadableFolderTest, ExportsFolderNameIsCaseSensitive) {
  put("h1");
  const auto path = folder_ / "Exports" / "h9__cut.mp4";
  put_manifest(service_->workspace.handoffs_dir / "h9" / "manifest.json", handoff("h9"));
  EXPECT_EQ(id_of(service_->matcher().manifest_for_export(path)), "h9");
}

// The folder holds a single manifest.json and no "manifests". The export's name carries neither id
// nor codes, so its place alone leads to the handoff, and an archived status still rules it out.
TEST_F(ExportsTest, ReadableHandoffWithoutCanvasIsMatchedByItsOwnManifest) {
  static const struct {
    const char* status;
    const char* expected;
  } cases[] = {{"sent", "h1"}, {"returned", "h1"}, {"archived", "(nothing)"}};
  for (const auto& c : cases) {
    auto service = new_service();
    const auto folder = service->workspace.handoffs_dir / "Show__p1" / "EP00" / "SC00" / "T-07";
    auto m = handoff("h1");
    m.project_name = "Show";
    m.task_no = "T-07";
    m.status = c.status;
    put_manifest(folder / "manifest.json", m);
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(folder / "exports" / "anything.mp4")),
              c.expected)
        << c.status;
  }
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// The matcher built from its parts, over the manifests of a workspace's handoffs folder: which
// handoff each rule gives an export in the shared export folder.
class MatcherRulesTest : public test_support::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    handoffs_ = dir_ / "handoffs";
    fs::create_directories(handoffs_);
  }

  void put(const HandoffManifest& m, const fs::path& folder) {
    fs::create_directories(handoffs_ / folder);
    write_manifest(handoffs_ / folder / "manifest.json", m);
  }

  // Builds the catalog, the cache and the matcher anew for each call, so no answer leans on an
  // earlier lookup. The export file is not created: the name is all these rules get. When a
  // handoff is found, the manifest at the reported place is read again and must equal the record
  // that was returned.
  std::string match(const std::string& name) {
    HandoffCatalog catalog(handoffs_, problems_, false);
    ManifestCache cache(problems_);
    ExportMatcher matcher(cache, catalog);
    fs::path found_at;
    const auto found = matcher.manifest_for_export(dir_ / "shared" / name, &found_at);
    if (found) {
      EXPECT_EQ(read_manifest(found_at), *found) << name << ": the file as it is";
    }
    return id_of(found);
  }

  fs::path handoffs_;
  // Must stay above problems_, which is built from it: members are constructed in the order of
  // their declaration.
  Activity activity_{fs::path()};
  ManifestProblems problems_{activity_};
};

// Four handoffs share one catalog, so each row shows which rule wins with the others present. The
// archived one suggests exactly the name "archived.mp4", and its id fits as well, yet its status
// keeps it out.
TEST_F(MatcherRulesTest, EachRuleOfTheSharedExportFolder) {
  auto named = handoff("named");
  named.suggested_export_filename = "Final Cut.MP4";
  put(named, "named");
  auto scene = handoff("scene");
  scene.episode_code = "ep01";
  scene.scene_code = "sc03";
  put(scene, "scene");
  // Given no codes and no suggested name here, so what leads to it is its id, as a prefix or as
  // the whole name.
  put(handoff("plain"), "plain");
  auto archived = handoff("archived");
  archived.status = "archived";
  archived.suggested_export_filename = "archived.mp4";
  put(archived, "archived");

  static const struct {
    const char* rule;
    const char* export_name;
    const char* expected;
  } cases[] = {
      {"<id>__ names the handoff", "plain__take 2.mp4", "plain"},
      {"<id>__ wins over a suggested name", "plain__Final Cut.MP4", "plain"},
      {"<id>__ of no handoff leaves the name to the search", "nobody__x.mp4", "(nothing)"},
      {"the suggested name, without regard to case", "final cut.mp4", "named"},
      {"episode and scene from the name", "EP01_SC03_V002.mp4", "scene"},
      {"the whole name is an id", "plain.mp4", "plain"},
      {"a manifest of another status is never chosen", "archived.mp4", "(nothing)"},
      {"nothing fits", "holiday.mp4", "(nothing)"},
  };
  for (const auto& c : cases) EXPECT_EQ(match(c.export_name), c.expected) << c.rule;
}

// A sync client's conflict copy is told by its name; the " (n)" that people and programs make
// too counts only beside a file of the original name.
TEST_F(ExportsTest, ConflictCopiesAreToldByTheNamesSyncClientsGiveThem) {
  static const struct {
    const char* name;
    // Needed for the " (n)" rows. The same name is a copy beside "h1__cut.mp4" but not when alone,
    // nor beside "h1__cut.mov", whose extension differs.
    const char* beside;    // a file lying beside it, or nullptr
    // The name with the mark cut out and the extension kept as written, so
    // "h1__cut-DESKTOP-7Q2-12.MOV" gives "h1__cut.MOV". A name that would leave nothing before the
    // extension, such as "-DESKTOP-7Q2.mp4", is no copy. In brackets a conflict wording is needed,
    // which "(final)" lacks; a bare number needs a space before it and may not have four digits.
    const char* original;  // nullptr: no conflict copy
  } cases[] = {
      {"h1__cut-DESKTOP-7Q2.mp4", nullptr, "h1__cut.mp4"},
      {"h1__cut-desktop-7q2.mp4", nullptr, "h1__cut.mp4"},
      {"h1__cut-DESKTOP-7Q2-2.mp4", nullptr, "h1__cut.mp4"},
      {"h1__cut-DESKTOP-7Q2-12.MOV", nullptr, "h1__cut.MOV"},
      {"h1__cut-LAPTOP.mp4", nullptr, nullptr},
      {"DESKTOP-7Q2.mp4", nullptr, nullptr},
      {"-DESKTOP-7Q2.mp4", nullptr, nullptr},
      {"h1__cut-2.mp4", nullptr, nullptr},
      {"h1__cut (Ana's conflicted copy 2026-12-31).mp4", nullptr, "h1__cut.mp4"},
      {"h1__cut (conflicted copy 2026-12-31 101010).mp4", nullptr, "h1__cut.mp4"},
      {"h1__cut (Case Conflict).mp4", nullptr, "h1__cut.mp4"},
      {"h1__cut (小王 的冲突副本 2026-12-31).mp4", nullptr, "h1__cut.mp4"},
      {"h1__cut (final).mp4", nullptr, nullptr},
      {"h1__cut.sync-conflict-20261231-101010-ABCDEF7.mp4", nullptr, "h1__cut.mp4"},
      {".sync-conflict-20261231-101010-ABCDEF7.mp4", nullptr, nullptr},
      {"h1__cut (1).mp4", "h1__cut.mp4", "h1__cut.mp4"},
      {"h1__cut (12).mp4", "h1__cut.mp4", "h1__cut.mp4"},
      {"h1__cut (1).mp4", nullptr, nullptr},
      {"h1__cut (1).mp4", "h1__cut.mov", nullptr},
      {"h1__cut (1234).mp4", "h1__cut.mp4", nullptr},
      {"h1__cut (x).mp4", "h1__cut.mp4", nullptr},
      {"h1__cut(1).mp4", "h1__cut.mp4", nullptr},
      {"(1).mp4", ".mp4", nullptr},
      {"h1__cut", nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder for each row: several rows use the same names, and a neighbour left by one would
    // turn the next into a copy.
    const auto folder = dir_ / ("case" + std::to_string(++n));
    fs::create_directories(folder);
    const auto path = folder / path_from_utf8(c.name);
    write_bytes(path, "copy");
    if (c.beside != nullptr) write_bytes(folder / path_from_utf8(c.beside), "original");
    // The computer name is matched without regard to case and may be followed by a counter, as in
    // "-DESKTOP-7Q2-2". Another machine's name, like LAPTOP, is not a mark.
    const auto found = conflict_copy_of(path, "DESKTOP-7Q2");
    EXPECT_EQ(found.value_or("(none)"), c.original != nullptr ? c.original : "(none)") << c.name;
  }
  // Without a computer name only the other marks tell.
  write_bytes(dir_ / "a-DESKTOP-7Q2.mp4", "x");
  EXPECT_EQ(conflict_copy_of(dir_ / "a-DESKTOP-7Q2.mp4", ""), std::nullopt);
  // A folder of the original name is no original.
  fs::create_directories(dir_ / "d" / "b.mp4");
  write_bytes(dir_ / "d" / "b (1).mp4", "x");
  EXPECT_EQ(conflict_copy_of(dir_ / "d" / "b (1).mp4", "PC"), std::nullopt);
}

}  // namespace
}  // namespace bridge
