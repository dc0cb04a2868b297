#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/errors.h"
#include "agent/exports/upload_pool.h"
#include "agent/platform/system/clock.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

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
  const SystemClock clock{};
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
        nullptr, 3, abandon, clock);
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

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// Tells which jobs began, in order, as the pool reports each attempt.
class AttemptsSeen final : public AttemptLog {
 public:
  void attempting(const UploadJob& job) override {
    std::lock_guard lock(mutex_);
    begun_.push_back(job.path.filename().string());
  }
  std::vector<std::string> begun() {
    std::lock_guard lock(mutex_);
    return begun_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> begun_;
};

UploadJob job_for(const std::string& name) {
  UploadJob job;
  job.path = fs::path("/exports") / name;
  job.file_name = name;
  job.sha256 = "sha-of-" + name;
  return job;
}

// Each upload is told to the attempt log before its callback runs, and what it came to is an
// outcome of its own kind: taken, refused (with the platform's status and reply), changed while
// sent, or cut short by the bridge's own stop.
TEST(UploadPoolTest, EachUploadIsAnAttemptAndComesBackAsAnOutcome) {
  static const struct {
    const char* name;
    UploadOutcome::Result result;
    long status;
    // What stood in the transfer's way, as the page is told it; none for a failure that is
    // not the transfer's.
    const char* kind;
  } cases[] = {
      {"taken.mp4", UploadOutcome::Result::accepted, 0, ""},
      {"refused.mp4", UploadOutcome::Result::refused, 503, "refused"},
      {"unanswered.mp4", UploadOutcome::Result::refused, 0, "timed_out"},
      {"nobody.mp4", UploadOutcome::Result::refused, 0, "cannot_connect"},
      {"cut.mp4", UploadOutcome::Result::refused, 0, "other"},
      {"broken.mp4", UploadOutcome::Result::refused, 0, ""},
      {"changed.mp4", UploadOutcome::Result::changed, 0, ""},
  };
  const SystemClock clock{};
  const std::atomic<bool> abandon{false};
  AttemptsSeen attempts;
  std::vector<std::string> begun_before_upload;
  std::mutex mutex;
  UploadPool pool(
      [&](const UploadJob& job) -> std::string {
        {
          std::lock_guard lock(mutex);
          const auto seen = attempts.begun();
          if (std::find(seen.begin(), seen.end(), job.file_name) != seen.end()) {
            begun_before_upload.push_back(job.file_name);
          }
        }
        EXPECT_TRUE(job.progress) << "given by the pool as the upload begins";
        if (job.file_name == "refused.mp4") throw TransferError("refused", 503, "{}");
        if (job.file_name == "unanswered.mp4") {
          throw TransferError("timed out", TransferError::Cause::other,
                              TransferError::Kind::timed_out);
        }
        if (job.file_name == "nobody.mp4") {
          throw TransferError("no answer", TransferError::Cause::other,
                              TransferError::Kind::cannot_connect);
        }
        if (job.file_name == "cut.mp4") {
          throw TransferError("cut short", TransferError::Cause::connection_lost);
        }
        if (job.file_name == "broken.mp4") throw BadValue("the handoff has no handoff token");
        if (job.file_name == "changed.mp4") throw ExportChanged("the file changed");
        return job.sha256;
      },
      &attempts, 1, abandon, clock);
  for (const auto& c : cases) EXPECT_TRUE(pool.submit(job_for(c.name))) << c.name;
  pool.wait_idle();
  EXPECT_TRUE(pool.idle());
  EXPECT_TRUE(pool.has_outcomes());
  const auto outcomes = pool.take_outcomes();
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(outcomes[i].job.file_name, c.name) << "in the order they came, one worker";
    EXPECT_EQ(outcomes[i].result, c.result) << c.name;
    EXPECT_EQ(outcomes[i].failure.status, c.status) << c.name;
    EXPECT_EQ(outcomes[i].failure.kind, c.kind) << c.name;
    if (c.result == UploadOutcome::Result::accepted) {
      EXPECT_EQ(outcomes[i].sent_sha256, "sha-of-taken.mp4");
    }
    if (c.result == UploadOutcome::Result::refused) {
      EXPECT_FALSE(outcomes[i].failure.reason.empty()) << c.name;
    }
  }
  EXPECT_EQ(attempts.begun().size(), std::size(cases));
  EXPECT_EQ(begun_before_upload.size(), std::size(cases)) << "told before the first byte";
  EXPECT_FALSE(pool.has_outcomes()) << "taken once";
  pool.stop();
}

// One export is queued or uploading at most once; what the bridge cuts short counts as
// abandoned, not as the platform's refusal.
TEST(UploadPoolTest, AnExportIsBusyOnceAndAStopCutsItShortAsAbandoned) {
  const SystemClock clock{};
  std::atomic<bool> abandon{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  UploadPool pool(
      [&](const UploadJob&) -> std::string {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return abandon.load(); });
        throw TransferError("cut short");
      },
      nullptr, 2, abandon, clock);
  EXPECT_TRUE(pool.submit(job_for("a.mp4")));
  EXPECT_FALSE(pool.submit(job_for("a.mp4"))) << "already queued or uploading";
  EXPECT_TRUE(pool.busy("/exports/a.mp4"));
  EXPECT_FALSE(pool.busy("/exports/b.mp4"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return started; }));
    abandon = true;
  }
  changed.notify_all();
  pool.stop();
  const auto outcomes = pool.take_outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, UploadOutcome::Result::abandoned);
  EXPECT_FALSE(pool.busy("/exports/a.mp4"));
}

}  // namespace
}  // namespace bridge
