/*
 * Drives a ReturnSchedule through attempts, failures, skips and requests and checks which exports
 * it reports as due. Time is passed in as plain seconds, so hours pass without waiting. An attempt
 * is announced with attempting before failed reports how it ended, and due and next_due then
 * answer from what those calls left. The store tests build a schedule on a file in the scratch
 * folder, so what one schedule saved, or a hand-written text, is what the next one loads.
 */
#include <gtest/gtest.h>

#include <vector>

#include "agent/exports/return_schedule.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using test_support::write_bytes;

// Each retry is paced from the end of the attempt that failed (a platform that takes long to
// refuse does not shorten the pause), and quick attempts stay half a second apart even without
// a stability wait.
TEST(ReturnScheduleTest, RetriesArePacedFromTheEndOfTheAttemptThatFailed) {
  static const struct {
    const char* label;
    // The stability wait given to attempting. In the rows with at most one earlier failure the
    // pause is this wait or half a second, whichever is longer; from the third failure on, the
    // rows expect 30 and then 300 seconds whatever it is.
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
    // Each earlier attempt fails in the second it began, and the 7200 seconds after it outlast the
    // longest pause in the table, 300, so the next attempt starts when it is already due.
    for (int i = 0; i < c.earlier_attempts; ++i) {
      schedule.attempting(path, "h1", id, now, c.stable);
      schedule.failed(path, ReturnFailure{"refused", 503, {}, "refused"}, now);
      now += 7200;
    }
    schedule.attempting(path, "h1", id, now, c.stable);
    const double ended = now + c.sending;
    const auto entry = schedule.failed(path, ReturnFailure{"refused", 503, {}, "refused"}, ended);
    EXPECT_EQ(entry.attempts, c.earlier_attempts + 1) << c.label;
    // In the second row the attempt begins at 8200 and fails at 8203, so the next is expected at
    // 8203.5; counted from its beginning it would be 8200.5, before the refusal even came.
    EXPECT_DOUBLE_EQ(entry.next_attempt, ended + c.pause) << c.label;
    EXPECT_TRUE(schedule.due(ended + c.pause - 0.01).empty()) << c.label;
    // The bound is inclusive: a path is due at exactly its next_attempt, though not a hundredth of
    // a second earlier.
    EXPECT_EQ(schedule.due(ended + c.pause), std::vector<fs::path>{path}) << c.label;
  }
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// What people ask for and what the file's identity says, kept in the store across a restart.
class ReturnScheduleStoreTest : public test_support::ScratchTest {};

TEST_F(ReturnScheduleStoreTest, RequestsAndIdentitiesDecideWhatIsDue) {
  const fs::path a = "/exports/h1__a.mp4";
  const fs::path b = "/exports/h2__b.mp4";
  const FileIdentity id{1, 2, 3, 4, 5, true, false};
  auto other = id;
  other.modified_ns = 6;
  const auto store = dir_ / "returns.json";
  {
    ReturnSchedule schedule(store);
    EXPECT_TRUE(schedule.load_error().empty());
    schedule.attempting(a, "h1", id, 1000, 0);
    // The values are reason, status, reply and kind; the last three are read back after the
    // reload.
    schedule.failed(a, {"refused", 503, "storage unavailable", "refused"}, 1000);
    schedule.skip(b, "h2", id);
    EXPECT_EQ(schedule.due(2000), std::vector<fs::path>{a}) << "a skipped export is never due";
    // The failure at 1000 plus the half-second floor, since the stability wait is 0.
    EXPECT_EQ(schedule.next_due(), 1000.5);
    EXPECT_EQ(schedule.last_attempt(a), 1000);
    EXPECT_EQ(schedule.last_attempt("/exports/never.mp4"), 0);
    schedule.save();
  }
  ReturnSchedule schedule(store);
  EXPECT_TRUE(schedule.load_error().empty());
  const auto entry = schedule.entry(a, id);
  ASSERT_TRUE(entry) << "kept across a restart";
  EXPECT_EQ(entry->attempts, 1);
  EXPECT_EQ(entry->last.status, 503);
  EXPECT_EQ(entry->last.reply, "storage unavailable");
  EXPECT_EQ(entry->last.kind, "refused");
  EXPECT_TRUE(schedule.entry(b, id)->skipped);

  EXPECT_TRUE(schedule.make_due(b)) << "a person lifts the skip";
  // At time 0 the pause of a, which ends at 1000.5, is still ahead, so the single entry must be b.
  EXPECT_EQ(schedule.due(0).size(), 1u) << "b is due at once; a still pauses";
  EXPECT_FALSE(schedule.make_due("/exports/unknown.mp4"));

  // This lookup changes the schedule: an identity that differs, here in modified_ns alone,
  // discards the entry. It must therefore follow the checks that still need a.
  EXPECT_EQ(schedule.entry(a, other), std::nullopt) << "another version of the file";
  EXPECT_FALSE(schedule.knows(a)) << "its entry is dropped";

  schedule.handoff_posted("h2");
  EXPECT_FALSE(schedule.knows(b)) << "posted again: the count starts afresh";
}

TEST_F(ReturnScheduleStoreTest, RequestsAreKeptForTheWatcherAndTheListenerIsTold) {
  ReturnSchedule schedule;
  int told = 0;
  schedule.on_request([&] { ++told; });
  EXPECT_FALSE(schedule.has_requests());
  schedule.request("/exports/a.mp4", ReturnRequest::retry);
  schedule.request("/exports/b.mp4", ReturnRequest::skip);
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(schedule.has_requests());
  // Taking hands over the requests in the order they were made and empties the queue.
  const auto requests = schedule.take_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].second, ReturnRequest::retry);
  EXPECT_EQ(requests[1].first, fs::path("/exports/b.mp4"));
  EXPECT_FALSE(schedule.has_requests());
  // An empty function takes the listener away, which matters when what it captured, like told
  // here, may go before the schedule does.
  schedule.on_request({});
  schedule.request("/exports/c.mp4", ReturnRequest::retry);
  EXPECT_EQ(told, 2) << "a listener let go of is not called";
}

TEST_F(ReturnScheduleStoreTest, AStoreThatCannotBeReadIsStartedAfresh) {
  static const struct {
    const char* label;
    const char* text;
  } cases[] = {
      {"not JSON", "not json"},
      {"no returns", "{}"},
      {"an entry without its members", R"({"returns": [{"path": "/a.mp4"}]})"},
      {"attempts out of range",
       R"({"returns": [{"path": "/a.mp4", "handoff": "h1", "device": 1, "inode": 2, "size": 3,
           "modified_ns": 4, "changed_ns": 5, "attempts": -1, "next_attempt": 0,
           "skipped": false, "reason": "", "status": 0, "reply": ""}]})"},
  };
  // An unreadable store does not make the constructor throw: the schedule starts empty and
  // load_error says why. The last row also lacks a kind, but that alone is accepted, as the next
  // test shows, so it is the attempts of -1 that get it refused.
  for (const auto& c : cases) {
    const auto store = dir_ / "returns.json";
    write_bytes(store, c.text);
    ReturnSchedule schedule(store);
    EXPECT_FALSE(schedule.load_error().empty()) << c.label;
    EXPECT_FALSE(schedule.knows("/a.mp4")) << c.label;
  }
}

// A store written before failures were told by kind is read whole: its failures have none.
TEST_F(ReturnScheduleStoreTest, AStoreWithoutFailureKindsIsRead) {
  const auto store = dir_ / "returns.json";
  write_bytes(store, R"({"returns": [{"path": "/a.mp4", "handoff": "h1", "device": 1, "inode": 2,
      "size": 3, "modified_ns": 4, "changed_ns": 5, "attempts": 2, "next_attempt": 0,
      "skipped": false, "reason": "cut short", "status": 0, "reply": ""}]})");
  ReturnSchedule schedule(store);
  EXPECT_TRUE(schedule.load_error().empty()) << schedule.load_error();
  // The five numbers match device, inode, size, modified_ns and changed_ns in the text above; with
  // another identity the entry would not be returned.
  const auto entry = schedule.entry("/a.mp4", FileIdentity{1, 2, 3, 4, 5, true, false});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->attempts, 2);
  EXPECT_EQ(entry->last.reason, "cut short");
  EXPECT_EQ(entry->last.kind, "");
}

}  // namespace
}  // namespace bridge
