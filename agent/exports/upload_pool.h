#pragma once
// Runs return uploads beside the watcher thread, at most `workers` at once, so that a pass
// never waits on the network and an endpoint that never answers holds only its own upload.
// The watcher hands exports in and takes what came of them out; it records the outcomes
// itself. Threads start as uploads come and end after `kIdleSeconds` without one, or at
// `stop`: a bridge at rest holds none. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/exports/return_schedule.h"
#include "agent/handoff/manifest.h"
#include "agent/platform/files.h"

namespace bridge {

// One export to hand over: the handoff it belongs to, the file, its identity and SHA-256
// (lower-case hex) as the scan saw them.
struct UploadJob {
  HandoffManifest manifest;
  std::filesystem::path path;
  FileIdentity identity;
  std::string sha256;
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
};

class UploadPool final {
 public:
  static constexpr double kIdleSeconds = 5.0;

  // Called on an upload thread as each upload begins, before the first byte goes out.
  using BeginCallback = std::function<void(const UploadJob& job)>;

  // Called on an upload thread once an outcome waits to be taken.
  using FinishCallback = std::function<void()>;

  // While `abandon` is true, running uploads fail at once and count as abandoned.
  UploadPool(UploadCallback upload, BeginCallback begin, int workers,
             const std::atomic<bool>& abandon, FinishCallback finished = {});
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
  struct Worker {
    std::thread thread;
    bool retired = false;  // guarded by `mutex_`
  };
  void work(Worker& self);
  UploadOutcome run(UploadJob job) const;
  // Joins the threads that retired; requires `mutex_` not held.
  void join_retired();

  const UploadCallback upload_;
  const BeginCallback begin_;
  const FinishCallback finished_;
  const int workers_;
  const std::atomic<bool>& abandon_;
  // Started and joined by the controlling thread only; each worker's `retired` flag is
  // guarded by `mutex_`.
  std::list<Worker> threads_;
  // `mutex_` guards everything below it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<UploadJob> queue_;
  std::set<std::filesystem::path> busy_;
  std::vector<UploadOutcome> outcomes_;
  int live_ = 0;  // threads started and not retired
  int idle_ = 0;  // of them, those waiting for work
  bool stopping_ = false;
};

}  // namespace bridge
