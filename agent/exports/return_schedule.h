#pragma once
// When an export that the platform did not take is offered again, kept between runs in a
// small store file beside the digests, so that a restart does not send it again at once.
//
// Policy: the first `kQuickAttempts` attempts follow one another after the stability wait
// only (a platform that hiccups is served again at once), but never sooner than
// `kShortestPause`; after that, attempts follow the pauses of `kPauses`, the last one
// repeated. Each pause runs from the end of the attempt that failed, so a slow refusal does
// not eat into it. The count starts afresh when the file changes
// (another identity) or its handoff is posted again. A person may also make a paused export due at
// once, or skip it: a skipped export is left alone until the file changes.
//
// Threads: the watcher thread reads and changes entries; `request` and `handoff_posted` come
// from connection threads. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/common/mutex.h"
#include "agent/platform/files/files.h"

namespace bridge {

// Why the last attempt failed, as it may be shown to people.
struct ReturnFailure {
  std::string reason;
  // The platform's HTTP status when it answered, else 0.
  long status = 0;
  // The platform's reply body as people are shown it (`platform_reply_line`).
  std::string reply;
  // What stood in the transfer's way (`kind_name`: "cannot_connect", "refused", ...); empty
  // when the export could not be sent for another reason (no token, too large).
  std::string kind;
};

struct ReturnEntry {
  std::string handoff_id;
  // The file as it was when the entry was made; another identity is another file.
  FileIdentity identity;
  int attempts = 0;
  // Wall-clock seconds at which the last attempt began (0: none), and at which the export is
  // offered again.
  double last_attempt = 0;
  double next_attempt = 0;
  // The pause the last attempt was given, counted again from its end once it fails (not
  // stored: after a restart the attempt's beginning is all there is).
  double pause = 0;
  bool skipped = false;
  ReturnFailure last;
};

enum class ReturnRequest { retry, skip };

class ReturnSchedule final {
 public:
  static constexpr int kQuickAttempts = 3;
  // Seconds between the end of a failed attempt and the next one at the least, whatever the
  // stability wait (0 included): a platform that refuses at once is not asked ten times a
  // second.
  static constexpr double kShortestPause = 0.5;
  // Seconds after each later failure: 30 s, 1, 2, 5, 10, 30 min, then hourly.
  static constexpr double kPauses[] = {30, 60, 120, 300, 600, 1800, 3600};

  // `store`: the file the schedule is kept in between runs; none when empty. A store that
  // cannot be read is reported by `load_error` and started afresh.
  explicit ReturnSchedule(std::filesystem::path store = {});

  // What went wrong reading the store at construction, if anything.
  const std::string& load_error() const { return load_error_; }

  // The entry of the export at `path` if its file still has identity `id`; an entry made for
  // another version of the file is dropped.
  std::optional<ReturnEntry> entry(const std::filesystem::path& path, const FileIdentity& id);

  // Counts an attempt beginning at `now` (wall-clock seconds) and schedules the next one, as
  // if this one will fail; `stable_seconds` is the stability wait. An attempt counts from its
  // beginning, so that one cut short (even by a crash) counts too.
  void attempting(const std::filesystem::path& path, const std::string& handoff_id,
                  const FileIdentity& id, double now, double stable_seconds);

  // The attempt under way failed with `failure` and ended at `now` (wall-clock seconds): the
  // next one is due its pause after that. Returns the entry as it now stands.
  ReturnEntry failed(const std::filesystem::path& path, ReturnFailure failure, double now);

  // When the export at `path` was last tried (wall-clock seconds), 0 when never.
  double last_attempt(const std::filesystem::path& path) const;

  // Leaves the export at `path` alone until its file is no longer `id`.
  void skip(const std::filesystem::path& path, const std::string& handoff_id,
            const FileIdentity& id);

  // Makes a paused or skipped export due at once. False when there is no entry.
  bool make_due(const std::filesystem::path& path);

  // The export was returned, or is gone: nothing more is scheduled for it.
  void forget(const std::filesystem::path& path);

  // Whether there is an entry for `path`.
  bool knows(const std::filesystem::path& path) const;

  // A person's request, carried out by the watcher thread (see `take_requests`), which the
  // listener given to `on_request` is called to tell (on the caller's thread, after the
  // request is kept; a listener replaced meanwhile may still be called once).
  void request(const std::filesystem::path& path, ReturnRequest what);
  void on_request(std::function<void()> listener);
  std::vector<std::pair<std::filesystem::path, ReturnRequest>> take_requests();
  bool has_requests() const;

  // The handoff was posted again: its exports' counts start afresh.
  void handoff_posted(const std::string& handoff_id);

  // The exports that are due at `now` (neither skipped nor pausing), and the earliest time at
  // which one that pauses becomes due.
  std::vector<std::filesystem::path> due(double now) const;
  std::optional<double> next_due() const;

  // Writes the schedule to its store when it changed since it was read or written. Fails
  // with IoError.
  void save();

 private:
  std::filesystem::path store_;
  std::string load_error_;
  // Held through a whole save, so that saves from several threads write in turn and the last
  // one written holds the latest state; taken before `mutex_`.
  Mutex save_mutex_ ACQUIRED_BEFORE(mutex_);
  mutable Mutex mutex_;
  std::map<std::filesystem::path, ReturnEntry> entries_ GUARDED_BY(mutex_);
  std::vector<std::pair<std::filesystem::path, ReturnRequest>> requests_ GUARDED_BY(mutex_);
  bool changed_ GUARDED_BY(mutex_) = false;
  std::function<void()> request_listener_ GUARDED_BY(mutex_);
};

}  // namespace bridge
