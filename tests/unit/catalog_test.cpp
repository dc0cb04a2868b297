// The handoff catalog over real folders: where each layout keeps its manifest, how ids are
// compared (composed form always, letter case where the file system ignores it), and what the
// global search is given.

#include "agent/handoff/catalog.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using test_support::write_bytes;

std::string manifest_text(const std::string& id, double created_at = 1.0,
                          const std::string& suggested = {}, const std::string& status = "sent") {
  auto m = test_support::sample_handoff(id, created_at);
  m.status = status;
  m.suggested_export_filename = suggested;
  return to_json_file_text(m.to_json(), "\n");
}

class CatalogTest : public test_support::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    handoffs_ = dir_ / "handoffs";
    fs::create_directories(handoffs_);
  }

  HandoffCatalog& catalog(bool fold_case) {
    catalog_.emplace(handoffs_, problems_, fold_case);
    catalog_->rebuild();
    return *catalog_;
  }

  fs::path handoffs_;
  Activity activity_{fs::path()};
  ManifestProblems problems_{activity_};
  std::optional<HandoffCatalog> catalog_;
};

// Every layout's manifest place, found by id however the export's name spells it.
TEST_F(CatalogTest, FindsEveryLayoutsManifestByIdAsTheFileSystemComparesNames) {
  const struct {
    const char* layout;
    fs::path relative;
  } layouts[] = {
      {"id folder", fs::path("H1") / "manifest.json"},
      {"id folder, canvas key that cleans to nothing", fs::path("H1") / "manifests" / "H1.json"},
      {"canvas folder", fs::path("Scene_1") / "manifests" / "H1.json"},
      {"canvas folder in Chinese", path_from_utf8("第一场_夜景") / "manifests" / "H1.json"},
      {"two levels down", fs::path("a") / "b" / "manifests" / "H1.json"},
      {"readable with canvas",
       fs::path("Demo__p") / "EP01" / "SC01" / "1" / "manifests" / "H1.json"},
      {"readable", fs::path("Demo__p") / "EP01" / "SC01" / "1" / "manifest.json"},
  };
  const struct {
    const char* spelling;
    std::string asked;
    bool found_case_sensitive;
    bool found_case_blind;
  } spellings[] = {
      {"as written", "H1", true, true},
      {"other case", "h1", false, true},
      {"other id", "H2", false, false},
      {"prefix only", "H", false, false},
  };
  for (const auto& layout : layouts) {
    fs::remove_all(handoffs_);
    write_bytes(handoffs_ / layout.relative, manifest_text("H1"));
    for (const bool fold : {false, true}) {
      auto& c = catalog(fold);
      for (const auto& s : spellings) {
        const auto found = c.manifest_of(s.asked);
        const bool expected = fold ? s.found_case_blind : s.found_case_sensitive;
        EXPECT_EQ(found.has_value(), expected)
            << layout.layout << ", " << s.spelling << (fold ? ", case-blind" : ", case-sensitive");
        if (found) {
          EXPECT_EQ(*found, handoffs_ / layout.relative) << layout.layout;
        }
        // The other case is another handoff only where the file system tells them apart.
        const auto other = c.other_spelling_of(s.asked);
        const bool variant = fold && std::string(s.spelling) == "other case";
        EXPECT_EQ(other, variant ? std::optional<std::string>("H1") : std::nullopt)
            << layout.layout << ", " << s.spelling;
      }
    }
  }
}

TEST_F(CatalogTest, ComposedAndDecomposedIdsAreOneId) {
  const std::string composed = "caf\u00E9";
  const std::string decomposed = "cafe\u0301";
  write_bytes(handoffs_ / decomposed / "manifest.json", manifest_text(decomposed));
  for (const bool fold : {false, true}) {
    auto& c = catalog(fold);
    EXPECT_EQ(c.manifest_of(composed), handoffs_ / decomposed / "manifest.json");
    EXPECT_EQ(c.other_spelling_of(composed), decomposed);
    EXPECT_EQ(c.other_spelling_of(decomposed), std::nullopt) << "the same id is no other";
    EXPECT_EQ(c.name_key("CAFE\u0301"), fold ? c.name_key(composed) : "CAF\u00C9");
  }
}

TEST_F(CatalogTest, KeepsCurrentAsFilesChange) {
  auto& c = catalog(false);
  const auto path = handoffs_ / "canvas" / "manifests" / "h1.json";
  write_bytes(path, manifest_text("h1", 1.0, "a.mp4"));
  c.update(path);
  EXPECT_EQ(c.manifest_of("h1"), path);
  ASSERT_EQ(c.global_candidates().size(), 1u);

  // The file now names another handoff (written by hand): the old id is no longer found.
  write_bytes(path, manifest_text("h9", 1.0, "a.mp4"));
  c.update(path);
  EXPECT_EQ(c.manifest_of("h1"), std::nullopt);
  EXPECT_EQ(c.manifest_of("h9"), path);
  EXPECT_EQ(c.size(), 1u);

  // A status matching ignores: known as an id (so that no other spelling takes it), never
  // found as a handoff to return to.
  write_bytes(path, manifest_text("h9", 1.0, "a.mp4", "archived"));
  c.update(path);
  EXPECT_EQ(c.manifest_of("h9"), std::nullopt);
  EXPECT_TRUE(c.global_candidates().empty());
  EXPECT_EQ(c.size(), 1u);

  write_bytes(path, "not json");
  c.update(path);
  EXPECT_EQ(c.size(), 0u) << "a broken manifest is left out";

  fs::remove(path);
  c.update(path);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.covers(handoffs_ / "a" / "b" / "c" / "manifest.json"));
  EXPECT_TRUE(c.covers(handoffs_ / "a" / "b" / "c" / "d" / "manifest.json"));
}

TEST_F(CatalogTest, ManyFilesComeAndGoWithoutLosingTheRest) {
  auto& c = catalog(false);
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < 400; ++n) {
      const auto path = handoffs_ / ("h" + std::to_string(n)) / "manifest.json";
      write_bytes(path, manifest_text("h" + std::to_string(n) + "-" + std::to_string(round)));
      c.update(path);
    }
  }
  EXPECT_EQ(c.size(), 400u);
  EXPECT_EQ(c.manifest_of("h7-2"), handoffs_ / "h7" / "manifest.json");
  EXPECT_EQ(c.manifest_of("h7-1"), std::nullopt);
}

TEST_F(CatalogTest, AnIdInTwoPlacesIsTheLatestCreated) {
  // Posted again after the canvas cleaning changed: the old folder keeps its old manifest.
  write_bytes(handoffs_ / "_" / "manifests" / "h1.json", manifest_text("h1", 100.0));
  write_bytes(handoffs_ / path_from_utf8("第一场_夜景") / "manifests" / "h1.json",
              manifest_text("h1", 200.0));
  EXPECT_EQ(catalog(false).manifest_of("h1"),
            handoffs_ / path_from_utf8("第一场_夜景") / "manifests" / "h1.json");
}

TEST_F(CatalogTest, GlobalSearchGetsNamedManifestsInItsOrder) {
  write_bytes(handoffs_ / "b" / "manifest.json", manifest_text("b", 1.0, "b.mp4"));
  write_bytes(handoffs_ / "a" / "manifest.json", manifest_text("a", 1.0, "a.mp4"));
  write_bytes(handoffs_ / "c" / "manifests" / "c.json", manifest_text("c", 1.0, "c.mp4"));
  write_bytes(handoffs_ / "d" / "manifest.json", manifest_text("d"));  // no name to compare
  write_bytes(handoffs_ / "P__p" / "E" / "S" / "T" / "manifest.json",
              manifest_text("r", 1.0, "r.mp4"));  // its exports lie beside it
  std::vector<fs::path> order;
  for (const auto& candidate : catalog(false).global_candidates()) order.push_back(candidate.path);
  EXPECT_EQ(order, (std::vector<fs::path>{handoffs_ / "a" / "manifest.json",
                                          handoffs_ / "b" / "manifest.json",
                                          handoffs_ / "c" / "manifests" / "c.json"}));
  EXPECT_EQ(catalog_->manifest_of("r"), handoffs_ / "P__p" / "E" / "S" / "T" / "manifest.json");
}

TEST_F(CatalogTest, ManifestsBesideAnExportFolder) {
  const auto canvas = handoffs_ / "P__p" / "E" / "S" / "T";
  write_bytes(canvas / "manifests" / "b.json", "{}");
  write_bytes(canvas / "manifests" / "a.json", "{}");
  write_bytes(canvas / "manifests" / "notes.txt", "");
  auto beside = HandoffCatalog::manifests_beside(canvas / "exports");
  ASSERT_TRUE(beside);
  EXPECT_TRUE(beside->own_files);
  EXPECT_EQ(beside->files, (std::vector<fs::path>{canvas / "manifests" / "a.json",
                                                  canvas / "manifests" / "b.json"}));

  const auto readable = handoffs_ / "Q__p" / "E" / "S" / "T";
  write_bytes(readable / "manifest.json", "{}");
  beside = HandoffCatalog::manifests_beside(readable / "exports");
  ASSERT_TRUE(beside);
  EXPECT_FALSE(beside->own_files);
  EXPECT_EQ(beside->files, std::vector<fs::path>{readable / "manifest.json"});

  EXPECT_FALSE(HandoffCatalog::manifests_beside(dir_ / "exports")) << "the shared folder";
  EXPECT_FALSE(HandoffCatalog::manifests_beside(readable / "Exports"));
  EXPECT_EQ(HandoffCatalog::manifest_file(canvas, "h1", true), canvas / "manifests" / "h1.json");
  EXPECT_EQ(HandoffCatalog::manifest_file(readable, "h1", false), readable / "manifest.json");
  EXPECT_EQ(HandoffCatalog::handoff_folder_of(canvas / "manifests" / "h1.json"), canvas);
  EXPECT_EQ(HandoffCatalog::handoff_folder_of(readable / "manifest.json"), readable);
}

TEST_F(CatalogTest, CaseBlindFileSystemsAreRecognised) {
  // This machine's scratch folder: Linux's file systems tell case apart, Windows' do not.
  const auto folder = dir_ / "Probe";
  fs::create_directories(folder);
  EXPECT_EQ(names_fold_case(folder), fs::exists(dir_ / "PROBE") && fs::exists(dir_ / "probe"));
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// A manifest the bridge itself wrote is taken from the record as written, without a read, and
// the file as that write left it is known as the bridge's own; any other change to it is not.
TEST_F(CatalogTest, TheBridgesOwnWritesAreKnownAsSuch) {
  auto& c = catalog(false);
  const auto path = handoffs_ / "canvas" / "manifests" / "h1.json";
  write_bytes(path, manifest_text("h1", 1.0, "a.mp4"));
  c.update(path);
  EXPECT_FALSE(c.is_own_write(path)) << "written by someone else";
  const auto before = c.written_count();

  auto m = read_manifest(path);
  m.status = "returned";
  m.suggested_export_filename = "b.mp4";
  write_manifest(path, m);
  c.written(path, m);
  EXPECT_EQ(c.written_count(), before + 1);
  EXPECT_TRUE(c.is_own_write(path));
  EXPECT_EQ(c.manifest_of("h1"), path);
  const auto candidates = c.global_candidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].summary->folded_suggested_name, "b.mp4") << "as written";
  EXPECT_EQ(*candidates[0].summary, read_manifest_summary(path)) << "as a read would give";

  // Rewritten by another writer: no longer the bridge's own, and read again on update.
  write_bytes(path, manifest_text("h1", 1.0, "c.mp4"));
  EXPECT_FALSE(c.is_own_write(path));
  c.update(path);
  EXPECT_EQ(c.global_candidates().at(0).summary->folded_suggested_name, "c.mp4");

  // A place the index does not cover is not taken in.
  const auto elsewhere = dir_ / "elsewhere" / "manifest.json";
  fs::create_directories(elsewhere.parent_path());
  write_manifest(elsewhere, m);
  c.written(elsewhere, m);
  EXPECT_FALSE(c.is_own_write(elsewhere));
  EXPECT_EQ(c.written_count(), before + 1);
}

}  // namespace
}  // namespace bridge
