#pragma once
// Runs return uploads beside the watcher thread, at most `workers` at once, so that a pass
// never waits on the network and an endpoint that never answers holds only its own upload.
// An upload that has made no progress for `kSilentSeconds` (no body bytes taken, no reply)
// stops counting against the `workers` slots, one such silent upload per host and at most
// `kMostSilent` in all, so that endpoints that take a body and never answer cannot hold every
// other return; a silent upload is still given up by the transfer's stall rule. The watcher
// hands exports in and takes what came of them out; it records the outcomes itself. Threads
// start as uploads come and end after `kIdleSeconds` without one, or at `stop`: a bridge at
// rest holds none, and never more than `workers + kMostSilent` run. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/mutex.h"
#include "agent/exports/return_schedule.h"
#include "agent/handoff/manifest.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/clock.h"

namespace bridge {

// When a running upload last moved, told by the uploader and watched by the pool.
// Thread-safe.
class UploadProgress final {
 public:
  explicit UploadProgress(const Clock& clock) : clock_(clock) { moved(); }
  // The transport took more of the body just now.
  void moved();
  // Seconds since the upload began or last moved.
  double silent_seconds() const;
  // The return endpoint's origin (scheme, host, port), once the uploader knows it.
  void set_host(std::string host);
  std::string host() const;

 private:
  const Clock& clock_;
  std::atomic<double> moved_at_{0.0};  // on the steady clock
  mutable Mutex mutex_;
  std::string host_ GUARDED_BY(mutex_);
};

// One export to hand over, with what the match found out about it so that the record of its
// return looks nothing up again: the handoff it belongs to and where that handoff's manifest
// file was, the file, its name as the platform is shown it (UTF-8), its identity and SHA-256
// (lower-case hex) as the scan saw them; `progress` is given by the pool as the upload begins.
struct UploadJob {
  HandoffManifest manifest;
  std::filesystem::path manifest_path;
  std::filesystem::path path;
  std::string file_name;
  FileIdentity identity;
  std::string sha256;
  std::shared_ptr<UploadProgress> progress{};
};

// Told on an upload thread as each upload begins, before the first byte goes out, so that an
// upload cut short even by a crash counts as an attempt. Thread-safe.
class AttemptLog {
 public:
  virtual ~AttemptLog() = default;
  virtual void attempting(const UploadJob& job) = 0;
};

// Counts each attempt in the return schedule and stores the schedule at once.
class ScheduledAttempts final : public AttemptLog {
 public:
  // `stable_seconds`: the stability wait, which paces the first attempts.
  ScheduledAttempts(ReturnSchedule& schedule, const Clock& clock, double stable_seconds)
      : schedule_(schedule), clock_(clock), stable_seconds_(stable_seconds) {}
  void attempting(const UploadJob& job) override;

 private:
  ReturnSchedule& schedule_;
  const Clock& clock_;
  const double stable_seconds_;
};

// Hands `job` to the platform and returns the SHA-256 (hex) of the bytes the platform took.
// Fails with TransferError (refused, cut short or abandoned; with the platform's status and
// reply when it answered), ExportChanged (the file changed while it was sent), BadValue (it
// cannot be returned: too large, no token, no address) or JsonError (the platform's reply is
// not a JSON value other than null).
using UploadCallback = std::function<std::string(const UploadJob& job)>;

struct UploadOutcome {
  enum class Result { accepted, refused, changed, abandoned };
  UploadJob job;
  Result result = Result::refused;
  // accepted: the digest of what was sent.
  std::string sent_sha256;
  // refused: why.
  ReturnFailure failure;
  // abandoned: the computer woke from sleep with the upload's connection dead; nothing says
  // the platform would refuse it, so it goes again at once.
  bool again_at_once = false;
};

class UploadPool final {
 public:
  static constexpr double kIdleSeconds = 5.0;
  // A healthy transfer moves bytes many times a second; this long without any is silence.
  static constexpr double kSilentSeconds = 0.5;
  // How often a job waiting for a slot looks for uploads fallen silent.
  static constexpr double kSilenceCheckSeconds = 0.1;
  static constexpr int kMostSilent = 8;

  // Called on an upload thread once an outcome waits to be taken.
  using FinishCallback = std::function<void()>;

  // Each upload is told to `attempts` as it begins. While `abandon` is true, running uploads
  // fail at once and count as abandoned. `clock` times silence and idleness.
  UploadPool(UploadCallback upload, AttemptLog* attempts, int workers,
             const std::atomic<bool>& abandon, const Clock& clock, FinishCallback finished = {});
  ~UploadPool() { stop(); }
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  // Queues `job` unless its export is queued or uploading already (then false).
  bool submit(UploadJob job);
  // Whether the export at `path` is queued or uploading.
  bool busy(const std::filesystem::path& path) const;
  // Whether nothing is queued or uploading, and whether outcomes wait to be taken.
  bool idle() const;
  bool has_outcomes() const;
  // The outcomes since the last call, in the order they came.
  std::vector<UploadOutcome> take_outcomes();
  // Waits until nothing is queued or uploading.
  void wait_idle();
  // Drops what is queued, waits for the running uploads (which end at once while `abandon`
  // is true) and ends the threads. Submitting again starts them again.
  void stop();

 private:
  mutable Mutex mutex_;
  struct Worker {
    std::thread thread;
    bool retired = false;
  };
  // An upload under way, as the pool watches it.
  struct Running {
    std::shared_ptr<UploadProgress> progress;
    bool released = false;  // silent, and no longer holding a slot
  };
  void work(Worker& self) EXCLUDES(mutex_);
  // Whether a queued job may begin now.
  bool slot_free() const REQUIRES(mutex_);
  // Marks the uploads that fell silent as no longer holding slots.
  void release_silent() REQUIRES(mutex_);
  // Waits until a job may be taken, the pool stops, or (nothing queued) `kIdleSeconds`
  // pass; false in the last case.
  bool wait_for_work(MutexLock& lock) REQUIRES(mutex_);
  UploadOutcome run(UploadJob job) const EXCLUDES(mutex_);
  void join_retired() EXCLUDES(mutex_);

  const UploadCallback upload_;
  AttemptLog* const attempts_;
  const FinishCallback finished_;
  const int workers_;
  const std::atomic<bool>& abandon_;
  const Clock& clock_;
  // Started and joined by the controlling thread only; each worker's `retired` flag is read
  // and set with `mutex_` held (the analysis does not follow members of list elements).
  std::list<Worker> threads_;
  std::condition_variable changed_;
  std::deque<UploadJob> queue_ GUARDED_BY(mutex_);
  std::set<std::filesystem::path> busy_ GUARDED_BY(mutex_);
  std::vector<UploadOutcome> outcomes_ GUARDED_BY(mutex_);
  std::list<Running> running_ GUARDED_BY(mutex_);
  int live_ GUARDED_BY(mutex_) = 0;      // threads started and not retired
  int idle_ GUARDED_BY(mutex_) = 0;      // of them, those waiting for work
  int released_ GUARDED_BY(mutex_) = 0;  // uploads in `running_` released from their slots
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace bridge
