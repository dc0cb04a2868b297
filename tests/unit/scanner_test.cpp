/*
 * Exercises the way exports are found, matched to a handoff, sent and recorded. Most tests call
 * start() with a stability wait in seconds, put files into the exports folder and call
 * scan_exports, which makes one pass and gives back the paths it handed over. They then compare
 * calls_ (what the upload callback was given), the manifest on disk and the activity feed. With a
 * positive wait a file needs one pass to be seen and a later one to be sent, so the order of scans
 * and clock steps matters. Two tests run the watching thread instead and hold an upload open while
 * the service stops.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "agent/exports/scanner.h"
#include "agent/platform/files/cloud_folders.h"
#include "tests/unit/exports_fixture.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace exports_test;

// The handoff id is the part of the name before the double underscore, and the extension is
// matched whatever its case, so h1__a.MP4 and h1__b.Mov both belong to h1. With a wait of zero one
// pass both sees and sends them.
TEST_F(ScanTest, WithoutWaitEveryExportIsHandedOverOnFirstSightAndRecordedOnce) {
  start(0.0);
  const auto a = put_export("h1__a.MP4", "a");
  const auto b = put_export("h1__b.Mov", "b");
  // From here on each entry is passed over for one reason: another file type, no extension, a
  // subfolder, a directory named like an export, and an id for which the test puts no manifest.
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
  // returned_file and returned_sha256 hold only the latest return, here b since a went first.
  // returned_exports keeps a digest for each name.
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
  // With no platform to answer, the file's own digest is what gets recorded.
  EXPECT_EQ(service_->scan_exports(), Paths{a});
  EXPECT_EQ(on_disk().returned_sha256, export_digest("abc"));
}

TEST_F(ScanTest, LongWaitNeverHandsOverEvenAnOldFile) {
  // 1e9 seconds are more than 31 years, so the wait cannot end during the test.
  start(1e9);
  const auto a = put_export("h1__a.mp4", "a");
  // The file is a day old and still held back: the wait counts from when the scanner first saw it,
  // not from its modification time.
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
  // 1.999 and 0.001 seconds add up to the wait of 2.0, so the export is expected to go at the very
  // moment the wait is over, not only after it.
  clock.advance(1.999);
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "just short of the wait";
  clock.advance(0.001);
  EXPECT_EQ(service_->scan_exports(), Paths{a}) << "still for the whole wait";
  EXPECT_EQ(calls_.size(), 1u);
  // No value means that no export is waiting for a time to come.
  EXPECT_EQ(service_->scanner().next_stable_at(), std::nullopt);
}

TEST_F(ScanTest, EveryChangeOfSizeOrModificationTimeRestartsTheWait) {
  // A positive wait so short that it is over by the next scan: only the signature decides.
  start(1e-9);
  const auto a = put_export("h1__a.mp4", "a");
  // The times are set by hand and a full second apart, so the result does not hang on how finely
  // the file system keeps them.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(a, hour_ago);

  EXPECT_EQ(service_->scan_exports(), Paths{}) << "first sight of an old file";
  fs::last_write_time(a, hour_ago + std::chrono::seconds(1));
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "modification time changed";
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(service_->scan_exports(), Paths{a}) << "unchanged since the last scan";
  EXPECT_EQ(calls_.size(), 1u);

  write_export(a, "ab");
  // Puts the time back to what the last scan saw, which leaves the size as the only difference.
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

  // Both texts have five letters, so the size cannot give the change away.
  write_export(a, "again");  // same size, new content
  EXPECT_EQ(service_->scan_exports(), Paths{a});
  auto record = on_disk();
  EXPECT_EQ(record.returned_file, "h1__a.mp4");
  EXPECT_EQ(record.returned_sha256, export_digest("again"));
  // The digest under the same name is replaced, not added beside the old one.
  EXPECT_EQ(record.returned_exports, (json::object{{"h1__a.mp4", export_digest("again")}}));

  // The bytes are those of the export just returned, but a return is known by name and digest
  // together, so the copy is sent as well.
  const auto copy = put_export("h1__copy.mp4", "again");
  EXPECT_EQ(service_->scan_exports(), Paths{copy});
  record = on_disk();
  EXPECT_EQ(record.returned_file, "h1__copy.mp4");
  EXPECT_EQ(record.returned_exports, (json::object{{"h1__a.mp4", export_digest("again")},
                                                   {"h1__copy.mp4", export_digest("again")}}));
  EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(ScanTest, LastReturnRecordedBeforeTheMapCountsAsReturned) {
  // An empty map is filled from returned_file and returned_sha256 first. In the "other name" case
  // h1__old.mp4 enters the map that way and h1__cut.mp4 joins it once sent; with the same name but
  // other content the new digest takes the old one's place. In the last case the map already holds
  // h1__x.mp4, so the two single fields are not consulted and the export goes out although they
  // match it.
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
  // As long as a SHA-256 in hex, so it has the form of a digest while differing from the export's.
  const std::string old_digest(64, '0');
  // The marks include their quotes, so only whole values are replaced and never part of a name.
  // Searching from the start each time comes to an end because no inserted digest contains a mark.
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
    // Kept to show that a pass with nothing to send leaves the manifest alone, without even
    // writing the filled map back.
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
    // Stops half a second short and then takes the rest, so each gap is tested from both sides: a
    // pause that is too short fails here, one that is too long fails below.
    clock.advance(wait - 0.5);
    EXPECT_EQ(service_->scan_exports(), Paths{}) << "just before attempt " << i + 1;
    EXPECT_EQ(calls_.size(), expected_calls) << "just before attempt " << i + 1;
    clock.advance(0.5);
    EXPECT_EQ(service_->scan_exports(), Paths{}) << "attempt " << i + 1;
    EXPECT_EQ(calls_.size(), ++expected_calls) << "attempt " << i + 1;
    EXPECT_EQ(service_->scanner().next_stable_at(), clock.wall_seconds() + pauses[i]) << i + 1;
    wait = pauses[i];
  }
  // Eleven refusals have left no trace in the manifest: neither its bytes nor its modification
  // time changed, so the count must be kept elsewhere.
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
  // Destroyed first, because the assignment alone would build the second service while the first
  // still existed on the same workspace.
  service_.reset();
  service_ = std::make_unique<BridgeService>(config, callback(), test_support::env_with(&clock));
  // The loop ended at attempt 11 without moving the clock, so the whole pause of 3600 seconds
  // still lies ahead.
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

TEST_F(ScanTest, AnUploadTheWakeCutShortGoesAgainAtOnceAndIsNoFailure) {
  test_support::ManualClock clock;
  start(2.0, true, test_support::env_with(&clock));
  drop_on_wake_ = 1;
  put_export("h1__a.mp4", "a");
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "first sight";
  clock.advance(2.0);
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "the attempt the wake cut short";
  EXPECT_EQ(calls_.size(), 1u);
  const auto feed = service_->activity.feed();
  // The callback was called, yet the feed must not show a failure: losing an upload to the wake is
  // no answer from the platform.
  EXPECT_NE(feed.at("exports").as_array().at(0).as_object().at("state"), "failed");
  // The next look sends it, without waiting for the pause a refusal would have.
  EXPECT_EQ(service_->scan_exports(), Paths{service_->workspace.exports_dir / "h1__a.mp4"});
  // The clock has not moved since the first attempt, so the second did not wait even the 2 seconds
  // that follow a first refusal.
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(on_disk().status, "returned");
}

TEST_F(ScanTest, ChangedFileOrRepostedHandoffStartsTheCountAfresh) {
  test_support::ManualClock clock;
  start(1.0, true, test_support::env_with(&clock));
  refuse_ = true;
  const auto a = put_export("h1__a.mp4", "a");
  // Four passes a second apart. For a new file these are first sight and three attempts. The
  // second use starts right after an attempt, so its first pass is too early, the next two bring
  // attempts two and three, and the last falls into the pause.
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
  // Has the next scan walk the exports again, so the rewritten file is noticed in that pass and
  // its wait begins there.
  service_->walk_exports_next_scan();
  service_->scan_exports();  // sees the change and waits for it to stand still
  clock.advance(1.0);
  service_->scan_exports();
  EXPECT_EQ(calls_.size(), paused + 1) << "new content is offered after the stability wait";

  fail_until_paused();
  const auto paused_again = calls_.size();
  // The file is the same and its pause is still running. Only the new post clears the count, so an
  // attempt one second later proves that it did.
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
  // First sight, three attempts, and a fifth pass that falls into the pause: three calls.
  for (int i = 0; i < 5; ++i) {
    service_->scan_exports();
    clock.advance(1.0);
  }
  ASSERT_EQ(calls_.size(), 3u);

  // The clock is not moved between the request and the scan, so the fourth call comes from the
  // request and not from a pause that ran out.
  service_->returns().request(a, ReturnRequest::retry);
  service_->scan_exports();
  EXPECT_EQ(calls_.size(), 4u) << "retried at once";

  service_->returns().request(a, ReturnRequest::skip);
  service_->scan_exports();
  // Twice the longest pause of 3600 seconds, so an export that was merely pausing would have been
  // due again.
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
  // The size counts its own four bytes and the four of the type, and is written with the highest
  // byte first. For the content "isom" it is 4 + 8 = 12, written as 00 00 00 0C.
  const auto size = static_cast<std::uint32_t>(content.size() + 8);
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  return out + std::string(type) + std::string(content);
}

// Written as they are, whatever the tests' usual export writer makes of the names.
void write_raw(const fs::path& path, std::string_view bytes) {
  // Binary mode keeps line feeds from being changed on Windows, which would alter the size and the
  // digest. An existing file is replaced.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Its modification time `seconds_ago` before the wall-clock time of `clock`.
void set_modified(const fs::path& path, const Clock& clock, double seconds_ago) {
  // File times have a clock of their own, so the time is given as a distance from that clock's
  // present. If the test clock is 100 seconds ahead of the real one and seconds_ago is 10, the
  // file is stamped 90 seconds into the real future.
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
  // A type box and a media box, but no "moov" box, which holds the index of an MP4 file. That is
  // what the feed later reports as no_index.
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
  // The file is 12 seconds old here, so this makes it 3599, one second short of the hour. The 2
  // seconds further down bring it to 3601.
  clock.advance(3600 - 13);
  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_EQ(shown().at("state"), "writing") << "just short of the hour";
  clock.advance(2);
  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_EQ(shown().at("state"), "incomplete");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(service_->scanner().next_stable_at(), std::nullopt) << "nothing more planned";

  // The request made while the export still counted as being written was not kept for later, as
  // the empty calls_ shows, so the person has to ask again.
  service_->returns().request(a, ReturnRequest::retry);
  EXPECT_EQ(service_->scan_exports(), Paths{a}) << "sent as it stands";
  ASSERT_EQ(calls_.size(), 1u);
  // What was sent is recorded by the digest of the unfinished bytes. The finished file has another
  // digest and is therefore not taken as already returned.
  EXPECT_EQ(std::string(on_disk().returned_exports.at("h1__a.mp4").as_string()), digest_of(media));

  // With the index box in place the export counts as finished and needs only the usual wait, no
  // further request.
  const std::string whole = media + mp4_box("moov", "index");
  write_raw(a, whole);
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "changed: it waits again";
  clock.advance(2.0);
  EXPECT_EQ(service_->scan_exports(), Paths{a}) << "finished";
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(std::string(on_disk().returned_exports.at("h1__a.mp4").as_string()), digest_of(whole));
}

// A cloud placeholder is shown as online only and neither checked, hashed nor sent (each
// would have the sync client download it); it is looked at again every few seconds, since
// its download changes neither its size nor its time, and goes back once it is here.
TEST_F(ScanTest, CloudPlaceholderWaitsOnlineOnlyUntilItsContentIsHere) {
  test_support::ManualClock clock;
  std::set<fs::path> online;
  auto env = test_support::env_with(&clock);
  // Captures the set by reference, so the test can turn a file into a placeholder, or back into a
  // plain file, while the service is running.
  env.is_placeholder = [&online](const fs::path& path) { return online.count(path) > 0; };
  start(1.0, true, env);
  // Had its container been looked at, it would show as still being written.
  const auto a = service_->workspace.exports_dir / "h1__a.mp4";
  write_raw(a, mp4_box("ftyp", "isom") + mp4_box("mdat", "m"));
  online.insert(a);
  const auto b = put_export("h1__b.mp4", "b");
  // Looks an export up by path, since two are listed. One that is not in the feed gives an empty
  // object, and the caller's at() then throws, which fails the test.
  const auto shown = [&](const fs::path& path) {
    const auto feed = service_->activity.feed();
    for (const auto& e : feed.at("exports").as_array()) {
      if (e.at("path") == path_to_utf8(path).c_str()) return e.as_object();
    }
    return json::object();
  };

  EXPECT_EQ(service_->scan_exports(), Paths{});
  clock.advance(1.0);
  EXPECT_EQ(service_->scan_exports(), Paths{b}) << "the one on the disk goes";
  EXPECT_EQ(shown(a).at("look"), "online_only");
  EXPECT_TRUE(shown(a).at("unfinished").is_null());
  EXPECT_EQ(calls_.size(), 1u);
  // An ASSERT, because the value is dereferenced in the next check.
  ASSERT_TRUE(service_->scanner().next_stable_at());
  EXPECT_NEAR(*service_->scanner().next_stable_at() - clock.wall_seconds(),
              ReadinessPolicy::kOnlineOnlyLookSeconds, 1.0);
  clock.advance(ReadinessPolicy::kOnlineOnlyLookSeconds);
  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_EQ(shown(a).at("look"), "online_only") << "still in the cloud";

  // Downloaded: its content is here, neither size nor time told it.
  online.clear();
  // Written with its index this time; the earlier bytes had none and would be shown as still being
  // written once they were looked at.
  write_raw(a, media("a", "cut.mp4"));
  clock.advance(ReadinessPolicy::kOnlineOnlyLookSeconds);
  // The time spent online only does not count towards the wait: the full second starts with the
  // first look that finds the content here.
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "its stability wait begins";
  EXPECT_EQ(shown(a).at("look"), "waiting");
  clock.advance(1.0);
  EXPECT_EQ(service_->scan_exports(), Paths{a});
  EXPECT_EQ(calls_.size(), 2u);
}

// A sync client's conflict copy is shown as one and never goes back by itself, in place of
// the export or beside it; a person may send it, and it is then recorded under its own name.
TEST_F(ScanTest, ConflictCopyIsShownAndSentOnlyWhenAPersonAsks) {
  start(0.0);
  const auto computer = computer_name();
  // A numbered copy, a copy named after a person and a date, and a sync-conflict name. All three
  // lead back to h1__cut.mp4.
  std::vector<std::string> copies = {"h1__cut (1).mp4",
                                     "h1__cut (Ana's conflicted copy 2026-12-31).mp4",
                                     "h1__cut.sync-conflict-20261231-101010-ABCDEF7.mp4"};
  // Without a computer name the pattern would shrink to "h1__cut-.mp4", which marks no computer,
  // so that case is left out.
  if (!computer.empty()) copies.push_back("h1__cut-" + computer + ".mp4");
  const auto original = put_export("h1__cut.mp4", "original");
  std::vector<fs::path> paths;
  // Each copy has content of its own, so none is held back merely for being identical to the
  // original.
  for (const auto& name : copies) paths.push_back(put_export(name, "copy " + name));

  EXPECT_EQ(service_->scan_exports(), Paths{original});
  ASSERT_EQ(calls_.size(), 1u);
  const auto feed = service_->activity.feed();
  for (const auto& e : feed.at("exports").as_array()) {
    const auto name = std::string(e.at("fileName").as_string());
    if (name == "h1__cut.mp4") continue;
    EXPECT_EQ(e.at("look"), "conflict_copy") << name;
    EXPECT_NE(std::string(e.at("reason").as_string()).find("h1__cut.mp4"), std::string::npos)
        << name << ": the reason names the original";
  }
  EXPECT_EQ(service_->scan_exports(), Paths{}) << "nothing is sent by itself";
  // Two passes have met the copy by now, but the event is there once: it is not reported again at
  // each pass.
  EXPECT_EQ(events_naming(service_->activity, "export_conflict_copy", paths[0]), 1);

  // The request covers this one path. The remaining copies stay where they are, as the last check
  // of the test confirms.
  service_->returns().request(paths[1], ReturnRequest::retry);
  EXPECT_EQ(service_->scan_exports(), Paths{paths[1]}) << "a person asked for this one";
  EXPECT_EQ(calls_.size(), 2u);
  const auto recorded = on_disk().returned_exports;
  EXPECT_TRUE(recorded.contains("h1__cut.mp4"));
  EXPECT_TRUE(recorded.contains(path_to_utf8(paths[1].filename())));
  EXPECT_EQ(service_->scan_exports(), Paths{});
  EXPECT_EQ(calls_.size(), 2u) << "the others still wait for a person";
}

TEST_F(ScanTest, OneExportsTroubleNeverStopsAnother) {
  start(0.0);
  // A manifest edited badly by hand, sorted before every good one.
  const auto broken = service_->workspace.handoffs_dir / "a0" / "manifest.json";
  auto bad = handoff("a0").to_json();
  // A number where the manifest needs text, so the file is valid JSON but cannot be read as a
  // manifest.
  bad["project_id"] = 12345;
  fs::create_directories(broken.parent_path());
  write_json_file(broken, bad);
  write_bytes(service_->workspace.handoffs_dir / "c" / "manifests" / "bad.json", "not json");
  // Its id belongs to the manifest that cannot be read, so the export finds no handoff and is
  // reported as unmatched.
  const auto orphan = put_export("a0__cut.mp4", "x");
  const auto good = put_export("h1__cut.mp4", "good");
  const auto unreadable = put_export("h1__locked.mp4", "locked");
  fs::permissions(unreadable, fs::perms::none);
  // Tries the file instead of asking who runs the test, since taking the rights away does not stop
  // every user from reading.
  const bool can_lock = !std::ifstream(unreadable).good();

  // Whoever may read every file (root) reads this one too.
  EXPECT_EQ(service_->scan_exports(), can_lock ? Paths{good} : (Paths{good, unreadable}));
  EXPECT_EQ(on_disk().returned_exports.count("h1__cut.mp4"), 1u);
  // Every kind of trouble is reported under its own event and path, while the good export was
  // still returned in the same pass.
  EXPECT_EQ(events_naming(service_->activity, "scan_failed", broken), 1);
  if (can_lock) {
    EXPECT_EQ(events_naming(service_->activity, "export_failed", unreadable), 1);
  }
  EXPECT_EQ(events_naming(service_->activity, "export_unmatched", orphan), 1);
  // Gives the rights back, so that nothing after this test meets a locked file.
  fs::permissions(unreadable, fs::perms::owner_all);
}

TEST_F(ScanTest, NameThatIsNotUtf8IsShownAsFailedAndNeverRecorded) {
  start(0.0);
  // A byte such as \xb5 can only continue a UTF-8 character, not begin one, so this name is not
  // valid UTF-8 on systems that keep names as plain bytes. Where names are converted to Unicode
  // the test has nothing to check and is skipped.
  const auto odd = service_->workspace.exports_dir / fs::path(std::string("h1__\xb5\xda.mp4"));
  if (is_valid_utf8(path_to_utf8(odd))) GTEST_SKIP() << "names are always Unicode here";
  write_export(odd, "gbk");
  const auto good = put_export("h1__ok.mp4", "ok");
  EXPECT_EQ(service_->scan_exports(), Paths{good});
  EXPECT_EQ(calls_.size(), 1u);
  // One invalid name written into the manifest would spoil the whole file for the next reader. The
  // same is checked below for the feed's text and for the stored digests.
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
  // The export's name carries no handoff id, so it is matched through this suggested name.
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
  // The record went into the manifest that was found. Working the place out again from canvas_key
  // would have made a second manifest under canvas-a.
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
  // The name holds neither an id nor a suggested file name. The export belongs to h5 because its
  // folder lies beside the manifests folder with h5's manifest.
  const auto path = folder / "exports" / path_from_utf8("成片 v2.mp4");
  write_export(path, "x");
  const auto hidden = folder / "exports" / ".h5.mp4";
  write_export(hidden, "y");

  // A leading dot does not hide an export. It also sorts before the other name, whose first
  // character lies outside ASCII, so the hidden file is expected first.
  EXPECT_EQ(service_->scan_exports(), (Paths{hidden, path}));
  const auto record = read_manifest(folder / "manifests" / "h5.json");
  EXPECT_EQ(record.returned_exports,
            (json::object{{".h5.mp4", export_digest("y")}, {"成片 v2.mp4", export_digest("x")}}));
}

TEST_F(ScanTest, StopRecordsAReturnThePlatformTookMeanwhile) {
  BridgeConfig config;
  config.workspace_dir = path_to_utf8(dir_ / "workspace");
  config.export_stable_seconds = 0;
  // The callback sets sending and the test sets released, both under this mutex. As each wait
  // checks its flag first, a notification that comes before the wait is not lost.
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
    // Giving back the digest of the job stands for a platform that took exactly these bytes.
    return job.sha256;
  });
  const auto manifest = service->workspace.handoffs_dir / "h1" / "manifest.json";
  // The manifest and the export are in place before watching starts, so the first pass of the
  // watching thread can already find them.
  put_manifest(manifest, handoff("h1"));
  write_export(service->workspace.exports_dir / "h1__cut.mp4", "cut");
  service->start_watching();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return sending; }));
  }
  // Stopping may have to wait for the upload, which ends only when released is set further down.
  // Called on this thread it could block before that line was reached.
  std::thread stopper([&] { service->stop_watching(); });
  // Whether the stop has begun by now or not, the return must be recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // The manifest is read only after the stop has returned: by then the return has to be on disk.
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
    // The callback ends in an exception and never returns a value, which is why its return type
    // had to be written out.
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
  // Gives the stop time to begin before the transfer breaks off, so that the failure falls into
  // the stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  stopper.join();
  // Gone before the second service is made. The attempt can therefore only be known from what was
  // written to the workspace.
  service.reset();

  auto again = std::make_unique<BridgeService>(config, callback());
  // Attempts are looked up by path together with the file's identity, so a count belongs to the
  // file as it was when it was tried.
  const auto entry = again->returns().entry(path, *file_identity(path, Links::refuse));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->attempts, 1);
  EXPECT_GT(entry->last_attempt, 0.0);
  // The attempt is counted, but nothing was returned, so the manifest must not list the export.
  EXPECT_EQ(read_manifest(manifest).returned_exports.size(), 0u);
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
  // A copy, taken now because the service is destroyed before the path is needed for the second
  // one.
  const auto root = service->workspace.root;
  put_manifest(service->workspace.handoffs_dir / "h42" / "manifest.json", handoff("h42"));
  const auto path = service->workspace.exports_dir / "h42__cut.mp4";
  write_export(path, "video");
  // Set while the export is ready but before the first scan. With a wait of zero it would
  // otherwise go out in that pass.
  service->pause().set_paused(true);
  EXPECT_TRUE(service->activity.feed().at("paused").as_bool());

  EXPECT_TRUE(service->scan_exports().empty());
  EXPECT_TRUE(calls_.empty());
  const auto feed = service->activity.feed();
  const auto& shown = feed.at("exports").as_array();
  ASSERT_EQ(shown.size(), 1u);
  // Being held by the pause is no failure: the export stays waiting, with the pause as its reason.
  EXPECT_EQ(shown[0].at("state"), "waiting");
  EXPECT_EQ(shown[0].at("reason"), "returns are paused");

  // Another bridge on the same workspace, as after a restart: still paused.
  service.reset();
  // Built anew and without any word of the pause, so the second service can have learned of it
  // only from the workspace.
  BridgeConfig config;
  config.workspace_dir = path_to_utf8(root);
  config.export_stable_seconds = 0;
  service = std::make_unique<BridgeService>(config, callback());
  EXPECT_TRUE(service->pause().paused());
  EXPECT_TRUE(service->scan_exports().empty());
  EXPECT_TRUE(calls_.empty());

  service->pause().set_paused(false);
  EXPECT_FALSE(service->activity.feed().at("paused").as_bool());
  // Neither the file nor its time was touched since the pause, so a scanner that waited for a
  // change would send nothing here.
  EXPECT_EQ(service->scan_exports(), std::vector<fs::path>{path});
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].handoff_id, "h42");
}

}  // namespace
}  // namespace bridge
