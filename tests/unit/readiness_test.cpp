#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/exports/readiness.h"
#include "agent/platform/files/files.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using Verdict = Readiness::Verdict;

FileIdentity identity(std::int64_t size, std::int64_t modified_ns) {
  return FileIdentity{1, 2, size, modified_ns, modified_ns, true, false};
}

TEST(ReadinessTest, ByNameTakesExportsAndRefusesWhatCannotBeSent) {
  static const struct {
    const char* label;
    std::string name;
    Verdict verdict;
    const char* state;  // shown, or null
  } cases[] = {
      {"an MP4", "h1__cut.mp4", Verdict::ready, nullptr},
      {"an extension in capitals", "cut.MOV", Verdict::ready, nullptr},
      {"MXF and WebM", "cut.mxf", Verdict::ready, nullptr},
      {"WebM", "cut.webm", Verdict::ready, nullptr},
      {"a name that only begins with a dot", ".mp4", Verdict::refuse, nullptr},
      {"no extension", "cut", Verdict::refuse, nullptr},
      {"another kind of file", "cut.mp4.part", Verdict::refuse, nullptr},
      {"a name that is not UTF-8", "cut-\xff.mp4", Verdict::refuse, "failed"},
  };
  const ReadinessPolicy policy(2.0);
  for (const auto& c : cases) {
    const auto verdict = policy.by_name(fs::path("/exports") / c.name, c.name);
    EXPECT_EQ(verdict.verdict, c.verdict) << c.label;
    EXPECT_STREQ(verdict.state == nullptr ? "(none)" : verdict.state,
                 c.state == nullptr ? "(none)" : c.state)
        << c.label;
    if (c.state != nullptr) {
      EXPECT_FALSE(verdict.reason.empty()) << c.label;
    }
  }
}

// A file waits from its first sight, and again after each change of its size or time, until
// it has stood still for the wait; only a first sight or a change is shown.
TEST(ReadinessTest, ByStandingWaitsUntilTheFileStoodStill) {
  static const struct {
    const char* label;
    double at;          // seconds after the first look
    std::int64_t size;  // the file's size at that look
    Verdict verdict;
    const char* state;  // shown, or null
  } looks[] = {
      {"first sight", 0, 10, Verdict::wait, "waiting"},
      {"unchanged, too soon", 1.5, 10, Verdict::wait, nullptr},
      {"grown: the wait starts again", 1.9, 11, Verdict::wait, "waiting"},
      {"unchanged, too soon after the change", 3.8, 11, Verdict::wait, nullptr},
      {"stood still for the wait", 3.9, 11, Verdict::ready, nullptr},
  };
  const ReadinessPolicy policy(2.0);
  ExportStanding standing;
  for (const auto& look : looks) {
    const auto verdict = policy.by_standing(standing, identity(look.size, 5), false, 100 + look.at);
    EXPECT_EQ(verdict.verdict, look.verdict) << look.label;
    EXPECT_STREQ(verdict.state == nullptr ? "(none)" : verdict.state,
                 look.state == nullptr ? "(none)" : look.state)
        << look.label;
  }
  EXPECT_TRUE(standing.stood_still);
  EXPECT_FALSE(standing.waiting()) << "nothing kept once it stood still";
  EXPECT_EQ(policy.next_look(standing), std::nullopt);
}

TEST(ReadinessTest, ByStandingSkipsTheWaitWhenThereIsNoneToServe) {
  static const struct {
    const char* label;
    double stable_seconds;
    bool waited_already;
  } cases[] = {
      {"no stability wait", 0.0, false},
      {"a negative wait counts as none", -1.0, false},
      {"a due retry that stood still already", 5.0, true},
  };
  for (const auto& c : cases) {
    const ReadinessPolicy policy(c.stable_seconds);
    ExportStanding standing;
    EXPECT_TRUE(policy.by_standing(standing, identity(10, 5), c.waited_already, 100).ready())
        << c.label;
    EXPECT_FALSE(standing.waiting()) << c.label;
  }
}

TEST(ReadinessTest, NextLookIsTheEarlierOfTheStabilityWaitAndAPlannedLook) {
  const ReadinessPolicy policy(2.0);
  ExportStanding standing;
  policy.by_standing(standing, identity(10, 5), false, 100);
  EXPECT_EQ(policy.next_look(standing), 102.0);
  standing.set_unfinished({10, 5, 101.5, false, false});
  EXPECT_EQ(policy.next_look(standing), 101.5);
  EXPECT_FALSE(ReadinessPolicy::take_due_look(standing, 101.4));
  EXPECT_TRUE(ReadinessPolicy::take_due_look(standing, 101.5));
  EXPECT_FALSE(ReadinessPolicy::take_due_look(standing, 200)) << "a planned look comes up once";
  EXPECT_EQ(policy.next_look(standing), 102.0);
  standing.clear_still();
  standing.clear_unfinished();
  EXPECT_FALSE(standing.waiting());
}

class ReadinessFileTest : public test_support::ScratchTest {
 protected:
  // Its modification time `seconds_ago` before the wall-clock time `now`.
  FileIdentity aged(const fs::path& path, double now, double seconds_ago) {
    const auto offset = now - wall_clock_seconds() - seconds_ago;
    fs::last_write_time(path, fs::file_time_type::clock::now() +
                                  std::chrono::duration_cast<fs::file_time_type::duration>(
                                      std::chrono::duration<double>(offset)));
    return *file_identity(path, Links::refuse);
  }
};

// The container check: a finished file is ready; one its writer has not finished waits, shown
// as being written, then as incomplete an hour after its last change, when a person may have
// it sent as it stands, once.
TEST_F(ReadinessFileTest, ByContainerWaitsForTheWriterUntilAPersonDecides) {
  const ReadinessPolicy policy(0.0);
  const double now = wall_clock_seconds();
  const auto whole = dir_ / "whole.mp4";
  test_support::write_export(whole, "cut");
  ExportStanding standing;
  EXPECT_TRUE(policy.by_container(standing, whole, aged(whole, now, 5), now).ready());

  // An MP4 cut short: its media box claims more bytes than the file holds.
  const auto cut = dir_ / "cut.mp4";
  auto bytes = test_support::media("cut", cut);
  bytes.resize(bytes.size() - 1);
  test_support::write_bytes(cut, bytes);

  const auto recent = aged(cut, now, 10);
  auto verdict = policy.by_container(standing, cut, recent, now);
  EXPECT_EQ(verdict.verdict, Verdict::wait);
  EXPECT_STREQ(verdict.state, "writing");
  EXPECT_FALSE(verdict.check.empty());
  // An hour after its last change, by the time the file system kept.
  EXPECT_DOUBLE_EQ(*policy.next_look(standing), static_cast<double>(recent.modified_ns) / 1e9 +
                                                    ReadinessPolicy::kIncompleteAfterSeconds);

  const auto old = aged(cut, now, ReadinessPolicy::kIncompleteAfterSeconds + 1);
  verdict = policy.by_container(standing, cut, old, now);
  EXPECT_STREQ(verdict.state, "incomplete");
  EXPECT_EQ(policy.next_look(standing), std::nullopt) << "a person decides";

  ReadinessPolicy::send_anyway(standing);
  EXPECT_TRUE(policy.by_container(standing, cut, old, now).ready()) << "sent as it stands";
  EXPECT_STREQ(policy.by_container(standing, cut, old, now).state, "incomplete") << "once";
}

}  // namespace
}  // namespace bridge
