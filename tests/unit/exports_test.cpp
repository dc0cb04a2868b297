#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/exports/digest_store.h"
#include "agent/exports/return_schedule.h"
#include "agent/exports/upload_pool.h"
#include "agent/exports/uploader.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/inspect.h"
#include "agent/service/bridge_service.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::media;
using test_support::read_bytes;
using test_support::write_bytes;
using test_support::write_export;

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class DigestTest : public test_support::ScratchTest {};

TEST_F(DigestTest, MatchesKnownDigestsWhateverThePieceSize) {
  // 3 MiB and one byte of a repeating pattern, so that no piece size divides it.
  std::string large(3 * 1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  write_bytes(dir_ / "empty", "");
  write_bytes(dir_ / "abc", "abc");
  write_bytes(dir_ / "large", large);

  static const struct {
    const char* file;
    const char* digest;
  } files[] = {
      {"empty", kEmptyDigest},
      {"abc", kAbcDigest},
      {"large", "b53d83970dbc592f40694bb16415061e4e9e54594cc88e6450174724dead0eb8"},
  };
  static const std::size_t chunk_sizes[] = {1, 1000, 1 << 20, 3 * 1024 * 1024 + 1, 4 << 20};
  for (const auto& f : files) {
    EXPECT_EQ(sha256_file(dir_ / f.file), f.digest) << f.file;
    for (const auto chunk_size : chunk_sizes) {
      EXPECT_EQ(sha256_file(dir_ / f.file, chunk_size), f.digest)
          << f.file << " in pieces of " << chunk_size;
    }
  }
  EXPECT_THROW(sha256_file(dir_ / "absent"), IoError);
}

std::string digest_of(std::string_view bytes) {
  const auto dir = test_support::make_scratch_folder();
  write_bytes(dir / "f", bytes);
  auto digest = sha256_file(dir / "f");
  fs::remove_all(dir);
  return digest;
}

// The digest of the finished MP4 or MOV export whose media data is `payload`.
std::string export_digest(std::string_view payload) { return digest_of(media(payload, "cut.mp4")); }

HandoffManifest handoff(const std::string& id) {
  HandoffManifest m;
  m.handoff_id = id;
  m.project_id = "p1";
  m.task_id = "t1";
  m.source_node_id = "n1";
  m.source_version_id = "v1";
  m.source_media_url = "/media/clip.mp4";
  m.created_by = "u1";
  m.created_at = 100.0;
  return m;
}

// Writes a manifest file the way the bridge does.
void put_manifest(const fs::path& path, const HandoffManifest& m) {
  fs::create_directories(path.parent_path());
  write_json_file(path, m.to_json());
}

std::string id_of(const std::optional<HandoffManifest>& m) {
  return m ? m->handoff_id : std::string("(nothing)");
}

// Services on workspaces of their own within the test's scratch folder.
class ExportsTest : public test_support::ScratchTest {
 protected:
  struct Call {
    std::string handoff_id;
    fs::path path;
  };

  std::unique_ptr<BridgeService> new_service(double stable_seconds = 0.0, bool with_callback = true,
                                             Env env = Env::system()) {
    BridgeConfig config;
    config.workspace_dir = path_to_utf8(dir_ / ("workspace" + std::to_string(++workspaces_)));
    config.export_stable_seconds = stable_seconds;
    return std::make_unique<BridgeService>(config, with_callback ? callback() : UploadCallback{},
                                           env);
  }

  // Stands in for the platform: records each hand-over, and takes it unless `refuse_`.
  UploadCallback callback() {
    return [this](const UploadJob& job) {
      std::lock_guard lock(calls_mutex_);
      calls_.push_back({job.manifest.handoff_id, job.path});
      if (refuse_) throw TransferError("refused", 503, R"({"error": "storage unavailable"})");
      return job.sha256;
    };
  }

  // Upload threads call in; the test reads once the scan has waited for them.
  std::mutex calls_mutex_;
  std::vector<Call> calls_;
  bool refuse_ = false;
  int workspaces_ = 0;
};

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

TEST_F(ExportsTest, UnusableIdFolderLeavesTheSearchToOtherManifests) {
  auto service = new_service();
  auto archived = handoff("h42");
  archived.status = "archived";
  put_manifest(service->workspace.handoffs_dir / "h42" / "manifest.json", archived);
  auto naming = handoff("h43");
  naming.canvas_key = "c";
  naming.suggested_export_filename = "h42__cut.mov";
  put_manifest(service->workspace.handoffs_dir / "c" / "manifests" / "h43.json", naming);
  EXPECT_EQ(id_of(service->matcher().manifest_for_export(service->workspace.exports_dir /
                                                         "h42__cut.mov")),
            "h43");
}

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

TEST_F(ExportsTest, EpisodeAndSceneChooseTheLatestCreatedThenTheFirstMet) {
  static const struct {
    const char* label;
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
      put_manifest(service->workspace.handoffs_dir / "zz" / "manifest.json",
                   scene_handoff("zz", c.created_id_folder));
    }
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(service->workspace.exports_dir /
                                                           "EP01_SC03_V002.MP4")),
              c.expected)
        << c.label;
  }
}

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
    put_manifest(service->workspace.handoffs_dir / "a" / "manifest.json", scene);
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(service->workspace.exports_dir /
                                                           path_from_utf8(c.export_name))),
              c.expected)
        << c.label;
  }
}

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
  put_manifest(manifest_path, m);
  EXPECT_EQ(id_of(service->matcher().manifest_for_export(path)), "(nothing)")
      << "after it was archived";
}

// How often the feed's events name `event` with `path`.
int events_naming(const Activity& activity, const std::string& event, const fs::path& path) {
  int count = 0;
  const auto feed = activity.feed();
  for (const auto& e : feed.at("events").as_array()) {
    const auto& o = e.as_object();
    const auto* named = o.at("fields").as_object().if_contains("path");
    count +=
        o.at("event") == event.c_str() && named != nullptr && *named == path_to_utf8(path).c_str();
  }
  return count;
}

TEST_F(ExportsTest, BrokenCandidatesAreSkippedAndReportedOnce) {
  auto service = new_service();
  const auto broken = service->workspace.handoffs_dir / "a" / "manifests" / "h0.json";
  write_bytes(broken, "{\"status\": ");
  const auto wrong_type = service->workspace.handoffs_dir / "b" / "manifests" / "h1.json";
  auto bad = handoff("h1");
  bad.canvas_key = "b";
  bad.suggested_export_filename = "any.mp4";
  auto text = bad.to_json();
  text["project_id"] = 12345;
  put_manifest(wrong_type, HandoffManifest{});
  write_json_file(wrong_type, text);
  auto good = handoff("h2");
  good.canvas_key = "c";
  good.suggested_export_filename = "any.mp4";
  put_manifest(service->workspace.handoffs_dir / "c" / "manifests" / "h2.json", good);

  const auto path = service->workspace.exports_dir / "any.mp4";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(path)), "h2") << round;
  }
  EXPECT_EQ(events_naming(service->activity, "scan_failed", broken), 1);
  EXPECT_EQ(events_naming(service->activity, "scan_failed", wrong_type), 1);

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
  const double written = 1'700'000'000.0;
  static const struct {
    const char* label;
    double new_created;    // relative to when the export was written
    bool digest_known;     // the scan knows the export's digest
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

    const auto path = service->workspace.exports_dir / "EP01_SC03_V002.mp4";
    write_bytes(path, bytes);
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
  auto first = readable("g1", 1000.0);
  first.suggested_export_filename = "g1-final.mp4";
  first.status = "returned";
  first.returned_exports = {{"old cut.mp4", old_digest}};
  put_manifest(task / "manifests" / "g1.json", first);
  put_manifest(task / "manifest.json", readable("g2", 2000.0));
  auto elsewhere = handoff("h9");
  elsewhere.created_at = 3000.0;
  put_manifest(service->workspace.handoffs_dir / "h9" / "manifest.json", elsewhere);

  static const struct {
    const char* name;
    double modified;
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
    write_bytes(path, "x");
    const ExportFacts facts{static_cast<std::int64_t>(c.modified * 1e9),
                            c.old_content ? std::string_view(old_digest) : std::string_view()};
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(path, nullptr, &facts)), c.expected)
        << c.name << " changed at " << c.modified;
    fs::remove(path);
  }
}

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
  const ExportFacts older{static_cast<std::int64_t>((replaced.created_at - 60) * 1e9), {}};
  for (const auto& [name, expected] :
       {std::pair{"old cut.mp4", "(nothing)"}, std::pair{"new__cut.mp4", "new"},
        std::pair{"NEW__cut.mp4", "(nothing)"}}) {
    write_bytes(task / "exports" / name, "x");
    EXPECT_EQ(
        id_of(service->matcher().manifest_for_export(task / "exports" / name, nullptr, &older)),
        service->catalog().names_fold_case() && std::string(name) == "NEW__cut.mp4" ? "new"
                                                                                    : expected)
        << name;
  }
}

// "<id>__" finds its handoff wherever the layout put the manifest.
TEST_F(ExportsTest, IdPrefixFindsTheHandoffInEveryLayout) {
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
    m.task_no = *c.project_name ? "T" : "";
    const auto manifest = service->workspace.handoffs_dir / path_from_utf8(c.relative);
    ASSERT_EQ(service->layout().manifest_path(m), manifest) << c.label;
    put_manifest(manifest, m);
    const auto path = service->workspace.exports_dir / "h1__export.mp4";
    write_bytes(path, "x");
    fs::path found;
    EXPECT_EQ(id_of(service->matcher().manifest_for_export(path, &found)), "h1") << c.label;
    EXPECT_EQ(found, manifest) << c.label;
  }
}

class ReadableFolderTest : public ExportsTest {
 protected:
  void SetUp() override {
    ExportsTest::SetUp();
    service_ = new_service();
    folder_ = service_->workspace.handoffs_dir / "Show__p1" / "EP01" / "SC03" / "T-07";
  }

  void put(const char* id, const char* status = "sent", const char* suggested = "",
           const char* episode = "", const char* scene = "") {
    auto m = handoff(id);
    m.project_name = "Show";
    m.task_no = "T-07";
    m.canvas_key = "canvas";
    m.status = status;
    m.suggested_export_filename = suggested;
    m.episode_code = episode;
    m.scene_code = scene;
    put_manifest(folder_ / "manifests" / (std::string(id) + ".json"), m);
  }

  std::optional<HandoffManifest> match(const char* export_name) {
    return service_->matcher().manifest_for_export(folder_ / "exports" / export_name);
  }

  std::unique_ptr<BridgeService> service_;
  fs::path folder_;
};

TEST_F(ReadableFolderTest, SingleUsableManifestTakesAnyExport) {
  put("h1");
  put("h0", "archived");
  EXPECT_EQ(id_of(match("whatever I called it.mov")), "h1");
}

// Several handoffs of one folder: a name, then episode and scene, then the latest created.
TEST_F(ReadableFolderTest, SeveralManifestsGoByNameThenEpisodeAndSceneThenTheLatest) {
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

// --- Scanning --------------------------------------------------------------------------

class ScanTest : public ExportsTest {
 protected:
  // A service with one handoff in an id folder, whose exports go to the shared exports folder.
  void start(double stable_seconds, bool with_callback = true, Env env = Env::system()) {
    service_ = new_service(stable_seconds, with_callback, env);
    manifest_path_ = service_->workspace.handoffs_dir / "h1" / "manifest.json";
    put_manifest(manifest_path_, handoff("h1"));
  }

  fs::path put_export(const std::string& name, std::string_view bytes) {
    const auto path = service_->workspace.exports_dir / name;
    write_export(path, bytes);
    return path;
  }

  HandoffManifest on_disk() const { return read_manifest(manifest_path_); }

  std::unique_ptr<BridgeService> service_;
  fs::path manifest_path_;
};

using Paths = std::vector<fs::path>;

TEST_F(ScanTest, WithoutWaitEveryExportIsHandedOverOnFirstSightAndRecordedOnce) {
  start(0.0);
  const auto a = put_export("h1__a.MP4", "a");
  const auto b = put_export("h1__b.Mov", "b");
  put_export("h1__c.mkv", "c");
  put_export("h1__d", "d");
  put_export("sub/h1__e.mp4", "e");
  fs::create_directories(service_->workspace.exports_dir / "h1__f.mp4");
  put_export("h2__g.mp4", "g");

  EXPECT_EQ(service_->scan_exports(), (Paths{a, b}));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].handoff_id, "h1");
  EXPECT_EQ(calls_[0].path, a);
  EXPECT_EQ(calls_[1].path, b);

  const auto record = on_disk();
  EXPECT_EQ(record.status, "returned");
  EXPECT_EQ(record.returned_file, "h1__b.Mov");
  EXPECT_EQ(record.returned_sha256, export_digest("b"));
  EXPECT_EQ(record.returned_exports,
            (json::object{{"h1__a.MP4", export_digest("a")}, {"h1__b.Mov", export_digest("b")}}));
  EXPECT_TRUE(is_owner_only(manifest_path_));

  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_EQ(calls_.size(), 2u) << "already returned";
}

TEST_F(ScanTest, WithoutCallbackRecordingGoesAhead) {
  start(0.0, false);
  const auto a = put_export("h1__a.mp4", "abc");
  EXPECT_EQ(service_->scan_exports(), Paths{a});
  EXPECT_EQ(on_disk().returned_sha256, export_digest("abc"));
}

TEST_F(ScanTest, LongWaitNeverHandsOverEvenAnOldFile) {
  start(1e9);
  const auto a = put_export("h1__a.mp4", "a");
  fs::last_write_time(a, fs::file_time_type::clock::now() - std::chrono::hours(24));
  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(on_disk().status, "sent");
}

TEST_F(ScanTest, StabilityWaitRunsOnTheServiceClock) {
  test_support::ManualClock clock;
  start(2.0, true, test_support::env_with(&clock));
  const auto a = put_export("h1__a.mp4", "a");
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "first sight";
  EXPECT_EQ(service_->scanner().next_stable_at(), clock.wall_seconds() + 2.0);
  clock.advance(1.999);
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "just short of the wait";
  clock.advance(0.001);
  EXPECT_EQ(service_->scan_exports(), Paths{a}) << "still for the whole wait";
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(service_->scanner().next_stable_at(), std::nullopt);
}

TEST_F(ScanTest, EveryChangeOfSizeOrModificationTimeRestartsTheWait) {
  // A positive wait so short that it is over by the next scan: only the signature decides.
  start(1e-9);
  const auto a = put_export("h1__a.mp4", "a");
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(a, hour_ago);

  EXPECT_EQ(service_->scan_exports(), Paths{}) << "first sight of an old file";
  fs::last_write_time(a, hour_ago + std::chrono::seconds(1));
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "modification time changed";
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(service_->scan_exports(), Paths{a}) << "unchanged since the last scan";
  EXPECT_EQ(calls_.size(), 1u);

  write_export(a, "ab");
  fs::last_write_time(a, hour_ago + std::chrono::seconds(1));
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "size changed";
  EXPECT_EQ(service_->scan_exports(), Paths{a}) << "new content, stable";
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(on_disk().returned_sha256, export_digest("ab"));
}

TEST_F(ScanTest, NewContentOrANewNameIsReturnedAgain) {
  start(0.0);
  const auto a = put_export("h1__a.mp4", "first");
  EXPECT_EQ(service_->scan_exports(), Paths{a});

  write_export(a, "again");  // same size, new content
  EXPECT_EQ(service_->scan_exports(), Paths{a});
  auto record = on_disk();
  EXPECT_EQ(record.returned_file, "h1__a.mp4");
  EXPECT_EQ(record.returned_sha256, export_digest("again"));
  EXPECT_EQ(record.returned_exports, (json::object{{"h1__a.mp4", export_digest("again")}}));

  const auto copy = put_export("h1__copy.mp4", "again");
  EXPECT_EQ(service_->scan_exports(), Paths{copy});
  record = on_disk();
  EXPECT_EQ(record.returned_file, "h1__copy.mp4");
  EXPECT_EQ(record.returned_exports, (json::object{{"h1__a.mp4", export_digest("again")},
                                                   {"h1__copy.mp4", export_digest("again")}}));
  EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(ScanTest, LastReturnRecordedBeforeTheMapCountsAsReturned) {
  static const struct {
    const char* label;
    const char* returned_file;
    bool current_digest;      // returned_sha256 is the export's digest, else another one
    const char* earlier_map;  // returned_exports as JSON text
    bool handed_over;
    const char* map_after;  // returned_exports afterwards, "CUT" standing for the new digest
  } cases[] = {
      {"same name and content", "h1__cut.mp4", true, "{}", false, "{}"},
      {"same name, other content", "h1__cut.mp4", false, "{}", true, R"({"h1__cut.mp4": "CUT"})"},
      {"other name", "h1__old.mp4", false, "{}", true,
       R"({"h1__old.mp4": "OLD", "h1__cut.mp4": "CUT"})"},
      {"map not empty: no migration", "h1__cut.mp4", true, R"({"h1__x.mp4": "X"})", true,
       R"({"h1__x.mp4": "X", "h1__cut.mp4": "CUT"})"},
  };
  const auto digest = export_digest("cut");
  const std::string old_digest(64, '0');
  const auto substitute = [&](std::string text) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"\"CUT\"", digest},
                                      std::pair<std::string, std::string>{"\"OLD\"", old_digest}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), "\"" + value + "\"");
      }
    }
    return json::parse(text).as_object();
  };
  for (const auto& c : cases) {
    calls_.clear();
    start(0.0);
    auto m = handoff("h1");
    m.status = "returned";
    m.returned_file = c.returned_file;
    m.returned_sha256 = c.current_digest ? digest : old_digest;
    m.returned_exports = json::parse(c.earlier_map).as_object();
    put_manifest(manifest_path_, m);
    const auto before = read_bytes(manifest_path_);
    const auto path = put_export("h1__cut.mp4", "cut");

    EXPECT_EQ(service_->scan_exports(), c.handed_over ? Paths{path} : Paths{}) << c.label;
    EXPECT_EQ(calls_.size(), c.handed_over ? 1u : 0u) << c.label;
    if (c.handed_over) {
      EXPECT_EQ(on_disk().returned_exports, substitute(c.map_after)) << c.label;
    } else {
      EXPECT_EQ(read_bytes(manifest_path_), before) << c.label;
    }
  }
}

TEST_F(ScanTest, RefusedReturnsPauseLongerEachTimeAcrossRestarts) {
  test_support::ManualClock clock;
  start(2.0, true, test_support::env_with(&clock));
  refuse_ = true;
  const auto before = read_bytes(manifest_path_);
  const auto modified = fs::last_write_time(manifest_path_);
  put_export("h1__a.mp4", "a");
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "first sight";

  // Seconds from each attempt to the next: three attempts at the stability wait's pace, then
  // the pauses.
  static const double pauses[] = {2, 2, 30, 60, 120, 300, 600, 1800, 3600, 3600, 3600};
  std::size_t expected_calls = 0;
  double wait = 2.0;  // the stability wait before the first attempt
  for (std::size_t i = 0; i < std::size(pauses); ++i) {
    clock.advance(wait - 0.5);
    EXPECT_EQ(service_->scan_exports(), Paths{}) << "just before attempt " << i + 1;
    EXPECT_EQ(calls_.size(), expected_calls) << "just before attempt " << i + 1;
    clock.advance(0.5);
    EXPECT_EQ(service_->scan_exports(), Paths{}) << "attempt " << i + 1;
    EXPECT_EQ(calls_.size(), ++expected_calls) << "attempt " << i + 1;
    EXPECT_EQ(service_->scanner().next_stable_at(), clock.wall_seconds() + pauses[i]) << i + 1;
    wait = pauses[i];
  }
  EXPECT_EQ(read_bytes(manifest_path_), before);
  EXPECT_EQ(fs::last_write_time(manifest_path_), modified);

  // The feed shows the platform's answer and the count.
  const auto feed = service_->activity.feed();
  const auto& shown = feed.at("exports").as_array().at(0).as_object();
  EXPECT_EQ(shown.at("state"), "failed");
  EXPECT_EQ(shown.at("attempts"), 11);
  EXPECT_EQ(shown.at("platformStatus"), 503);
  EXPECT_EQ(shown.at("platformReply"), "storage unavailable");

  // A restart keeps the pause: nothing is sent until it is over.
  const auto config = service_->config;
  service_.reset();
  service_ = std::make_unique<BridgeService>(config, callback(), test_support::env_with(&clock));
  clock.advance(3600 - 1);
  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_EQ(calls_.size(), expected_calls) << "after the restart, within the pause";
  clock.advance(1);
  refuse_ = false;
  // Due now, it first stands still for the stability wait, as every export does after a start.
  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_EQ(calls_.size(), expected_calls);
  clock.advance(2.0);
  EXPECT_EQ(service_->scan_exports(), Paths{service_->workspace.exports_dir / "h1__a.mp4"});
  EXPECT_EQ(calls_.size(), expected_calls + 1);
  EXPECT_EQ(on_disk().status, "returned");
}

// Each retry is paced from the end of the attempt that failed (a platform that takes long to
// refuse does not shorten the pause), and quick attempts stay half a second apart even without
// a stability wait.
TEST(ReturnScheduleTest, RetriesArePacedFromTheEndOfTheAttemptThatFailed) {
  static const struct {
    const char* label;
    double stable;
    int earlier_attempts;  // failed before this one
    double sending;        // seconds from the attempt's beginning to its failure
    double pause;          // expected from the failure to the next attempt
  } cases[] = {
      {"no stability wait, a quick refusal", 0, 0, 0, 0.5},
      {"no stability wait, a slow refusal", 0, 1, 3, 0.5},
      {"a stability wait, a slow refusal", 2, 0, 3, 2},
      {"a stability wait below the floor", 0.1, 1, 0.2, 0.5},
      {"the first pause after the quick attempts", 0, 2, 40, 30},
      {"a later pause", 2, 5, 100, 300},
  };
  for (const auto& c : cases) {
    ReturnSchedule schedule;
    const fs::path path = "/exports/h1__a.mp4";
    const FileIdentity id{1, 2, 3, 4, 5, true, false};
    double now = 1000;
    for (int i = 0; i < c.earlier_attempts; ++i) {
      schedule.attempting(path, "h1", id, now, c.stable);
      schedule.failed(path, ReturnFailure{"refused", 503, {}}, now);
      now += 7200;
    }
    schedule.attempting(path, "h1", id, now, c.stable);
    const double ended = now + c.sending;
    const auto entry = schedule.failed(path, ReturnFailure{"refused", 503, {}}, ended);
    EXPECT_EQ(entry.attempts, c.earlier_attempts + 1) << c.label;
    EXPECT_DOUBLE_EQ(entry.next_attempt, ended + c.pause) << c.label;
    EXPECT_TRUE(schedule.due(ended + c.pause - 0.01).empty()) << c.label;
    EXPECT_EQ(schedule.due(ended + c.pause), std::vector<fs::path>{path}) << c.label;
  }
}

// Uploads that take their body and never answer: the first to each host stops holding a slot
// once it has been silent a moment, so an upload to a host that answers still goes out; and
// however many hosts fall silent, the threads stay bounded.
TEST(UploadPoolTest, SilentUploadsGiveUpTheirSlotsWithinABound) {
  static const struct {
    const char* label;
    int silent_hosts;
    int answered_after;  // a job to a host that answers, submitted after the silent ones
    int most_running;    // uploads running at once, at the most
  } cases[] = {
      {"as many silent hosts as slots", 3, 1, 4},
      {"more silent hosts than the pool may release", 20, 0, 3 + UploadPool::kMostSilent},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int running = 0;
    int most = 0;
    const std::atomic<bool> abandon{false};
    UploadPool pool(
        [&](const UploadJob& job) {
          const auto host = job.path.parent_path().filename().string();
          job.progress->set_host(host);
          std::unique_lock lock(mutex);
          most = std::max(most, ++running);
          changed.notify_all();
          if (host != "answers") changed.wait(lock, [&] { return released; });
          --running;
          return job.sha256;
        },
        {}, 3, abandon);
    const auto job = [](const std::string& host, int n) {
      UploadJob j;
      j.path = fs::path("/") / host / ("cut-" + std::to_string(n) + ".mp4");
      return j;
    };
    for (int n = 0; n < c.silent_hosts; ++n) pool.submit(job("silent-" + std::to_string(n), n));
    for (int n = 0; n < c.answered_after; ++n) pool.submit(job("answers", n));
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return most == c.most_running; }))
          << c.label << ": " << most << " running at most";
    }
    if (c.answered_after > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::size_t answered = 0;
      while (answered < static_cast<std::size_t>(c.answered_after) &&
             std::chrono::steady_clock::now() < deadline) {
        answered += pool.take_outcomes().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(answered, static_cast<std::size_t>(c.answered_after)) << c.label;
    }
    // Silent for several times the moment that releases a slot: still within the bound.
    std::this_thread::sleep_for(std::chrono::duration<double>(4 * UploadPool::kSilentSeconds));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(most, c.most_running) << c.label;
      released = true;
    }
    changed.notify_all();
    pool.wait_idle();
    pool.stop();
  }
}

TEST_F(ScanTest, ChangedFileOrRepostedHandoffStartsTheCountAfresh) {
  test_support::ManualClock clock;
  start(1.0, true, test_support::env_with(&clock));
  refuse_ = true;
  const auto a = put_export("h1__a.mp4", "a");
  const auto fail_until_paused = [&] {
    for (int i = 0; i < 4; ++i) {
      service_->scan_exports();
      clock.advance(1.0);
    }
  };
  fail_until_paused();
  const auto paused = calls_.size();
  EXPECT_EQ(paused, 3u) << "three quick attempts, then a pause";

  write_export(a, "new content");
  service_->walk_exports_next_scan();
  service_->scan_exports();  // sees the change and waits for it to stand still
  clock.advance(1.0);
  service_->scan_exports();
  EXPECT_EQ(calls_.size(), paused + 1) << "new content is offered after the stability wait";

  fail_until_paused();
  const auto paused_again = calls_.size();
  service_->returns().handoff_posted("h1");
  service_->walk_exports_next_scan();
  service_->scan_exports();
  clock.advance(1.0);
  service_->scan_exports();
  EXPECT_EQ(calls_.size(), paused_again + 1) << "the handoff was posted again";
}

TEST_F(ScanTest, RetryNowAndSkipComeFromPeople) {
  test_support::ManualClock clock;
  start(1.0, true, test_support::env_with(&clock));
  refuse_ = true;
  const auto a = put_export("h1__a.mp4", "a");
  for (int i = 0; i < 5; ++i) {
    service_->scan_exports();
    clock.advance(1.0);
  }
  ASSERT_EQ(calls_.size(), 3u);

  service_->returns().request(a, ReturnRequest::retry);
  service_->scan_exports();
  EXPECT_EQ(calls_.size(), 4u) << "retried at once";

  service_->returns().request(a, ReturnRequest::skip);
  service_->scan_exports();
  clock.advance(7200);
  service_->scan_exports();
  EXPECT_EQ(calls_.size(), 4u) << "skipped";
  EXPECT_EQ(service_->activity.feed().at("exports").as_array().at(0).at("state"), "skipped");

  refuse_ = false;
  service_->returns().request(a, ReturnRequest::retry);
  EXPECT_EQ(service_->scan_exports(), Paths{a}) << "a retry lifts the skip";
}

// The bytes of an MP4 box: its 4-byte size, its type, its content.
std::string mp4_box(std::string_view type, std::string_view content) {
  const auto size = static_cast<std::uint32_t>(content.size() + 8);
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  return out + std::string(type) + std::string(content);
}

// Written as they are, whatever the tests' usual export writer makes of the names.
void write_raw(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Its modification time `seconds_ago` before the wall-clock time of `clock`.
void set_modified(const fs::path& path, const Clock& clock, double seconds_ago) {
  const auto offset = clock.wall_seconds() - wall_clock_seconds() - seconds_ago;
  fs::last_write_time(path, fs::file_time_type::clock::now() +
                                std::chrono::duration_cast<fs::file_time_type::duration>(
                                    std::chrono::duration<double>(offset)));
}

// An export whose writer has not finished it is not an attempt: it waits, shown as being
// written, then as incomplete once unchanged for an hour by its modification time; a retry
// then sends it as it stands, once; finished later, it is sent again.
TEST_F(ScanTest, AnUnfinishedExportIsSentOnlyWhenFinishedOrWhenAPersonAsks) {
  test_support::ManualClock clock;
  start(2.0, true, test_support::env_with(&clock));
  const auto a = service_->workspace.exports_dir / "h1__a.mp4";
  const std::string media = mp4_box("ftyp", "isom") + mp4_box("mdat", std::string(300, 'm'));
  write_raw(a, media);
  set_modified(a, clock, 10);
  const auto shown = [&] {
    return service_->activity.feed().at("exports").as_array().at(0).as_object();
  };

  EXPECT_EQ(service_->scan_exports(), Paths{}) << "first sight";
  clock.advance(2.0);
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "stood still, but has no index";
  EXPECT_EQ(shown().at("state"), "writing");
  EXPECT_EQ(shown().at("unfinished"), "no_index");
  EXPECT_FALSE(service_->returns().knows(a)) << "no attempt counted";
  // Its next look is when the hour since its last change is up.
  EXPECT_NEAR(*service_->scanner().next_stable_at(), clock.wall_seconds() - 12 + 3600, 1e-3);

  service_->returns().request(a, ReturnRequest::retry);
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "a retry does not send one still written";
  clock.advance(3600 - 13);
  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_EQ(shown().at("state"), "writing") << "just short of the hour";
  clock.advance(2);
  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_EQ(shown().at("state"), "incomplete");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(service_->scanner().next_stable_at(), std::nullopt) << "nothing more planned";

  service_->returns().request(a, ReturnRequest::retry);
  EXPECT_EQ(service_->scan_exports(), Paths{a}) << "sent as it stands";
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(std::string(on_disk().returned_exports.at("h1__a.mp4").as_string()), digest_of(media));

  const std::string whole = media + mp4_box("moov", "index");
  write_raw(a, whole);
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "changed: it waits again";
  clock.advance(2.0);
  EXPECT_EQ(service_->scan_exports(), Paths{a}) << "finished";
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(std::string(on_disk().returned_exports.at("h1__a.mp4").as_string()), digest_of(whole));
}

TEST_F(ScanTest, OneExportsTroubleNeverStopsAnother) {
  start(0.0);
  // A manifest edited badly by hand, sorted before every good one.
  const auto broken = service_->workspace.handoffs_dir / "a0" / "manifest.json";
  auto bad = handoff("a0").to_json();
  bad["project_id"] = 12345;
  fs::create_directories(broken.parent_path());
  write_json_file(broken, bad);
  write_bytes(service_->workspace.handoffs_dir / "c" / "manifests" / "bad.json", "not json");
  const auto orphan = put_export("a0__cut.mp4", "x");
  const auto good = put_export("h1__cut.mp4", "good");
  const auto unreadable = put_export("h1__locked.mp4", "locked");
  fs::permissions(unreadable, fs::perms::none);
  const bool can_lock = !std::ifstream(unreadable).good();

  // Whoever may read every file (root) reads this one too.
  EXPECT_EQ(service_->scan_exports(), can_lock ? Paths{good} : (Paths{good, unreadable}));
  EXPECT_EQ(on_disk().returned_exports.count("h1__cut.mp4"), 1u);
  EXPECT_EQ(events_naming(service_->activity, "scan_failed", broken), 1);
  if (can_lock) {
    EXPECT_EQ(events_naming(service_->activity, "export_failed", unreadable), 1);
  }
  EXPECT_EQ(events_naming(service_->activity, "export_unmatched", orphan), 1);
  fs::permissions(unreadable, fs::perms::owner_all);
}

TEST_F(ScanTest, NameThatIsNotUtf8IsShownAsFailedAndNeverRecorded) {
  start(0.0);
  const auto odd = service_->workspace.exports_dir / fs::path(std::string("h1__\xb5\xda.mp4"));
  if (is_valid_utf8(path_to_utf8(odd))) GTEST_SKIP() << "names are always Unicode here";
  write_export(odd, "gbk");
  const auto good = put_export("h1__ok.mp4", "ok");
  EXPECT_EQ(service_->scan_exports(), Paths{good});
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_NO_THROW(read_manifest(manifest_path_));
  EXPECT_EQ(on_disk().returned_exports.size(), 1u);
  const auto feed = service_->activity.feed();
  bool shown = false;
  for (const auto& e : feed.at("exports").as_array()) {
    if (e.at("state") == "failed") {
      shown = e.at("reason") == "the file name is not valid UTF-8; rename the file";
    }
  }
  EXPECT_TRUE(shown);
  EXPECT_TRUE(is_valid_utf8(to_json_reply_text(feed)));
  EXPECT_NO_THROW(parse_json(read_bytes(service_->workspace.root / ".export-digests.json")));
}

TEST_F(ScanTest, ReturnIsRecordedWhereTheManifestLivesNow) {
  start(0.0);
  auto m = handoff("h7");
  m.canvas_key = "canvas-a";
  m.suggested_export_filename = "moved.mp4";
  // The canvas folder was renamed by hand; its computed place no longer exists.
  const auto found = service_->workspace.handoffs_dir / "renamed" / "manifests" / "h7.json";
  put_manifest(found, m);
  const auto before = read_bytes(found);
  const auto path = put_export("moved.mp4", "m");

  EXPECT_EQ(service_->scan_exports(), Paths{path});
  const auto record = read_manifest(found);
  EXPECT_EQ(record.status, "returned");
  EXPECT_EQ(record.returned_file, "moved.mp4");
  EXPECT_NE(read_bytes(found), before);
  EXPECT_FALSE(fs::exists(service_->workspace.handoffs_dir / "canvas-a"))
      << "no second copy where the layout would have put it";
}

TEST_F(ScanTest, ExportsInsideHandoffFoldersAreScannedToo) {
  start(0.0);
  const auto folder = service_->workspace.handoffs_dir / "Show__p1" / "EP01" / "SC03" / "T-07";
  auto m = handoff("h5");
  m.project_name = "Show";
  m.episode_code = "EP01";
  m.scene_code = "SC03";
  m.task_no = "T-07";
  m.canvas_key = "canvas";
  put_manifest(folder / "manifests" / "h5.json", m);
  const auto path = folder / "exports" / path_from_utf8("成片 v2.mp4");
  write_export(path, "x");
  const auto hidden = folder / "exports" / ".h5.mp4";
  write_export(hidden, "y");

  EXPECT_EQ(service_->scan_exports(), (Paths{hidden, path}));
  const auto record = read_manifest(folder / "manifests" / "h5.json");
  EXPECT_EQ(record.returned_exports,
            (json::object{{".h5.mp4", export_digest("y")}, {"成片 v2.mp4", export_digest("x")}}));
}

TEST_F(ScanTest, StopRecordsAReturnThePlatformTookMeanwhile) {
  BridgeConfig config;
  config.workspace_dir = path_to_utf8(dir_ / "workspace");
  config.export_stable_seconds = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool sending = false;
  bool released = false;
  // The platform takes the upload only once the stop has begun.
  auto service = std::make_unique<BridgeService>(config, [&](const UploadJob& job) {
    std::unique_lock lock(mutex);
    sending = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return job.sha256;
  });
  const auto manifest = service->workspace.handoffs_dir / "h1" / "manifest.json";
  put_manifest(manifest, handoff("h1"));
  write_export(service->workspace.exports_dir / "h1__cut.mp4", "cut");
  service->start_watching();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return sending; }));
  }
  std::thread stopper([&] { service->stop_watching(); });
  // Whether the stop has begun by now or not, the return must be recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  stopper.join();
  EXPECT_EQ(read_manifest(manifest).returned_exports.count("h1__cut.mp4"), 1u);
}

TEST_F(ScanTest, AnUploadCutShortCountsAsAnAttemptAcrossRestarts) {
  BridgeConfig config;
  config.workspace_dir = path_to_utf8(dir_ / "workspace");
  config.export_stable_seconds = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool sending = false;
  bool stopping = false;
  // The transfer runs until the bridge stops, and is then cut short.
  auto service = std::make_unique<BridgeService>(config, [&](const UploadJob&) -> std::string {
    std::unique_lock lock(mutex);
    sending = true;
    changed.notify_all();
    changed.wait(lock, [&] { return stopping; });
    throw TransferError("request to http://127.0.0.1/return was abandoned");
  });
  const auto manifest = service->workspace.handoffs_dir / "h1" / "manifest.json";
  put_manifest(manifest, handoff("h1"));
  const auto path = service->workspace.exports_dir / "h1__cut.mp4";
  write_export(path, "cut");
  service->start_watching();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return sending; }));
  }
  std::thread stopper([&] { service->stop_watching(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  stopper.join();
  service.reset();

  auto again = std::make_unique<BridgeService>(config, callback());
  const auto entry = again->returns().entry(path, *file_identity(path, Links::refuse));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->attempts, 1);
  EXPECT_GT(entry->last_attempt, 0.0);
  EXPECT_EQ(read_manifest(manifest).returned_exports.size(), 0u);
}

TEST(IdempotencyKeyTest, SameContentSameKeyAcrossAttemptsAndAsciiWhateverTheId) {
  const std::string content(64, 'a');
  // SHA-256 of "h1", a line break and 64 "a", as a platform would compute it.
  EXPECT_EQ(idempotency_key("h1", content),
            "1c709eec52da8f6cd1ab3c9d1bc3dfd032fc10d4cb64625db6927121e4f0e369");
  EXPECT_NE(idempotency_key("h1", content), idempotency_key("h2", content));
  EXPECT_NE(idempotency_key("h1", content), idempotency_key("h1", std::string(64, 'b')));
  const auto chinese = idempotency_key("交接-1", content);
  EXPECT_EQ(chinese.size(), 64u);
  EXPECT_TRUE(std::all_of(chinese.begin(), chinese.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

TEST_F(ScanTest, ReturnedExportsCostNothingUntilSomethingChanges) {
  start(0.0);
  Paths all;
  for (int i = 0; i < 20; ++i) all.push_back(put_export("h1__" + std::to_string(i) + ".mp4", "x"));
  EXPECT_EQ(service_->scan_exports().size(), all.size());
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(service_->scan_exports(), Paths{});
    // Kept as waiting, they would be looked at again at every pass for ever.
    EXPECT_EQ(service_->scanner().next_stable_at(), std::nullopt) << "nothing waits " << pass;
  }
}

// A pause set from the desktop holds exports that are ready, survives a restart, and on
// resume the held export goes out without waiting for a change.
TEST_F(ExportsTest, PausedReturnsHoldReadyExportsUntilResumed) {
  auto service = new_service();
  const auto root = service->workspace.root;
  put_manifest(service->workspace.handoffs_dir / "h42" / "manifest.json", handoff("h42"));
  const auto path = service->workspace.exports_dir / "h42__cut.mp4";
  write_export(path, "video");
  service->pause().set_paused(true);
  EXPECT_TRUE(service->activity.feed().at("paused").as_bool());

  EXPECT_TRUE(service->scan_exports().empty());
  EXPECT_TRUE(calls_.empty());
  const auto feed = service->activity.feed();
  const auto& shown = feed.at("exports").as_array();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].at("state"), "waiting");
  EXPECT_EQ(shown[0].at("reason"), "returns are paused");

  // Another bridge on the same workspace, as after a restart: still paused.
  service.reset();
  BridgeConfig config;
  config.workspace_dir = path_to_utf8(root);
  config.export_stable_seconds = 0;
  service = std::make_unique<BridgeService>(config, callback());
  EXPECT_TRUE(service->pause().paused());
  EXPECT_TRUE(service->scan_exports().empty());
  EXPECT_TRUE(calls_.empty());

  service->pause().set_paused(false);
  EXPECT_FALSE(service->activity.feed().at("paused").as_bool());
  EXPECT_EQ(service->scan_exports(), std::vector<fs::path>{path});
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].handoff_id, "h42");
}

}  // namespace
}  // namespace bridge
