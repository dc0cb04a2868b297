#pragma once
// What the bridge is doing, for the people who use it: every event goes to the log file
// (logs/bridge.log, rotated by size) and to a short in-memory history, and the transfers in
// progress, the exports the watcher knows and the watcher's last pass are kept for the
// activity feed. Nothing here is the record of anything: the manifests are.
// Callers never pass secrets: no token or authorization value, and URLs only through
// `loggable_url` (people_text.h, which every text shown here passes). Thread-safe; times are
// read from the clock it is given.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/activity/people_text.h"
#include "agent/common/mutex.h"
#include "agent/common/path_text.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/system/clock.h"

namespace bridge {

enum class EventLevel { info, warning, error };

struct EventField {
  std::string key;
  std::string value;
};
using EventFields = std::vector<EventField>;

// What people call a handoff, from its manifest: shown beside its exports and transfers.
struct HandoffNames {
  std::string project_name;
  std::string episode_code;
  std::string scene_code;
  std::string task_no;
  std::string suggested_name;
};

// What is shown of a failing return beside its reason.
struct ExportDetails {
  int attempts = 0;
  // Wall-clock seconds of the next attempt; 0: none planned.
  double next_attempt = 0;
  // The platform's HTTP status and the start of its reply body, when it answered.
  long platform_status = 0;
  std::string platform_reply;
  // For an export whose writer has not finished it: what the look at its container found
  // ("ends_inside", "no_index", "size_open", "no_footer", "malformed", "held_open").
  std::string unfinished;
  // What stood in the way of a transfer that failed (`kind_name`); empty: not a transfer's
  // failure.
  std::string failure_kind;
};

// A member of the configuration file that is no setting, its value kept in the file's backup.
struct KeptMember {
  std::string name;
  // The setting it is nearly spelled as; empty: none.
  std::string suggestion;
  std::string kept_in;
};

class Activity final {
 public:
  static constexpr std::size_t kEventsKept = 200;
  static constexpr std::size_t kExportsKept = 500;

  // Writes the log to `log_file`, rotated at 5 MiB with four older files kept; with an empty
  // path events are kept in memory only. A log file that cannot be opened leaves the bridge
  // working without one. Times come from `clock`; without one, from the system's.
  Activity(const std::filesystem::path& log_file, const Clock& clock);
  explicit Activity(const std::filesystem::path& log_file);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // One line: local time with its offset, level, event name, then key=value fields. With
  // `in_feed` false the event goes to the log file only (the status page's own polling would
  // otherwise push everything else out of the feed's history). The feed keeps one
  // "export_failed" per export, the newest: it tells the attempts and the last reason.
  void event(EventLevel level, std::string_view name, const EventFields& fields = {},
             bool in_feed = true);

  // A transfer shown in the feed while the handle lives.
  class Transfer final {
   public:
    Transfer(Activity& activity, std::shared_ptr<TransferCounter> counter);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    TransferCounter* counter() const { return counter_.get(); }

   private:
    Activity& activity_;
    std::shared_ptr<TransferCounter> counter_;
  };
  // `kind` is "download" or "upload".
  std::unique_ptr<Transfer> begin_transfer(std::string kind, std::string handoff_id,
                                           std::string file);

  // What the watcher knows of an export: "waiting" (to stop changing), "writing" (standing
  // still, but its writer has not finished it), "incomplete" (so for an hour: a person
  // decides), "uploading", "returned", "failed" (with `reason` and `details`), "skipped" (left
  // alone until it changes) or "unmatched" (no handoff).
  // Returns whether the state or reason differs from the one shown before. A failed export
  // stays shown as failed, with its reason, while it waits for its next attempt.
  bool export_state(const std::filesystem::path& path, std::string handoff_id, std::string state,
                    std::string reason = {}, ExportDetails details = {});

  // Whether the export at `path` is shown in the feed.
  bool knows_export(const std::filesystem::path& path) const;

  // The export at `path` is gone (deleted, or renamed: its new name is another export).
  void forget_export(const std::filesystem::path& path);

  // What the handoff `handoff_id` is called, for its exports and transfers in the feed.
  void handoff_names(const std::string& handoff_id, HandoffNames names);

  // The outcome of the last request to the platform: whether it answered at all (any HTTP
  // status counts), and if not, what stood in the way.
  void platform_contact(bool reached, std::string error = {});

  // What the configuration leaves undone: the platform's address as it may be shown (empty:
  // none is configured) and the members of the file that are no settings.
  void setup(std::string platform_address, std::vector<KeptMember> kept);

  // What keeps the bridge from writing in its workspace; empty once it can again.
  void workspace_problem(std::string problem);

  // The end of a watcher pass: when it started (seconds since the epoch), how long it took,
  // and what failed, if anything.
  void scan_finished(double started, double seconds, std::string error);

  // Whether returns are paused (see PauseSwitch), shown in the feed as "paused".
  void set_paused(bool paused) { paused_ = paused; }

  // Called with every event that goes to the feed, on the thread that raised it, after it is
  // logged (the desktop's notifications are raised from there); the fields are as the caller
  // gave them. An empty listener removes it; a call under way on another thread may still
  // finish after that.
  using Listener = std::function<void(EventLevel, std::string_view, const EventFields&)>;
  void set_listener(Listener listener);

  // The activity feed: {"watcher", "transfers", "exports", "events", "platform",
  // "workspace", "keptMembers", "attention", "paused"}, events newest first. "platform" tells
  // its "address" besides the last contact. "attention" sums up what a person should know
  // first: {"level": "ok" | "warn" | "bad", "reason": "ok" | "returns" | "platform" |
  // "workspace" | "watcher" | "member" | "no_platform" | "paused", "detail": text}: bad when
  // the workspace cannot be written, the watcher's passes fail, or the last request to the
  // platform got no answer; warn while a member of the configuration is no setting, while no
  // platform is configured, while returns are paused, or when some return failed; ok
  // otherwise. Each export also carries "fileName", its handoff's
  // names, "look" (its state as a person sees it: a failing export that is tried again stays
  // "failed", with "retrying" true) and "lastFailure"; each transfer its handoff's names and
  // "secondsLeft"; "lastFailure" tells its "kind" (null: not a transfer's failure). An export still
  // being written or incomplete carries "unfinished", what its check found (null for the others);
  // an incomplete one asks for attention as a failed return does.
  boost::json::object feed() const;

 private:
  struct TransferEntry {
    std::string kind, handoff_id, file;
    double started = 0;
    std::shared_ptr<TransferCounter> counter;
  };
  // An export as the feed shows it, its item built once.
  struct ExportEntry {
    boost::json::object item;
    double updated = 0;
  };
  class Sink;
  class JsonPool;
  // A pool behind one lock. The standard's synchronized pool keeps pools per thread, and
  // frees a block that another thread took by searching every thread's pools under an
  // exclusive lock: with connection threads by the hundred, each request's log line waited.
  class LockedPool final : public std::pmr::memory_resource {
   private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
      MutexLock lock(mutex_);
      return pool_.allocate(bytes, alignment);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
      MutexLock lock(mutex_);
      pool_.deallocate(p, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
      return this == &other;
    }
    Mutex mutex_;
    std::pmr::unsynchronized_pool_resource pool_ GUARDED_BY(mutex_);
  };

  // Takes the "export_failed" events of the export at `path` out of the history: each one
  // that follows tells every attempt before it. Nothing when `path` is null.
  void drop_failures_of(const boost::json::value* path) REQUIRES(mutex_);
  // The feed's parts, each built under mutex_.
  boost::json::array transfers_feed(double now) const REQUIRES(mutex_);
  // `troubled`: whether some export is shown as failed or incomplete.
  boost::json::array exports_feed(bool& troubled) const REQUIRES(mutex_);
  boost::json::object platform_feed() const REQUIRES(mutex_);
  boost::json::array kept_feed() const REQUIRES(mutex_);
  boost::json::object attention(bool troubled) const REQUIRES(mutex_);
  // The item the feed shows of an export in `state`.
  boost::json::object export_item(const std::filesystem::path& path, std::string_view handoff_id,
                                  const std::string& state, const std::string& reason,
                                  const ExportDetails& details, double now) const;
  // Puts `item` in the place of what was shown of the export at `path`; whether that is news.
  bool show_export(const std::filesystem::path& path, boost::json::object item,
                   const std::string& state, const std::string& reason, int attempts, double now)
      REQUIRES(mutex_);

  const Clock& clock_;
  std::unique_ptr<Sink> sink_;
  // What the feed keeps (events, exports) comes from a pool of its own: it is replaced all
  // the time, by the watcher's passes among others, and taken from the heap between their
  // temporaries it would keep the heap's pages from going back to the system.
  LockedPool pool_;
  std::unique_ptr<JsonPool> json_pool_;
  boost::json::storage_ptr storage_;
  mutable Mutex mutex_;
  std::pmr::deque<boost::json::object> events_ GUARDED_BY(mutex_){&pool_};
  std::list<TransferEntry> transfers_ GUARDED_BY(mutex_);
  std::pmr::map<PathText, ExportEntry, std::less<>> exports_ GUARDED_BY(mutex_){&pool_};
  double last_scan_ GUARDED_BY(mutex_) = 0;
  double last_scan_seconds_ GUARDED_BY(mutex_) = 0;
  std::string last_scan_error_ GUARDED_BY(mutex_);
  std::map<std::string, HandoffNames, std::less<>> names_ GUARDED_BY(mutex_);
  // The platform's last answer: unknown until a request was made.
  std::optional<bool> platform_reached_ GUARDED_BY(mutex_);
  double platform_checked_ GUARDED_BY(mutex_) = 0;
  std::string platform_error_ GUARDED_BY(mutex_);
  std::string workspace_problem_ GUARDED_BY(mutex_);
  // Unknown until `setup` tells it.
  std::optional<std::string> platform_address_ GUARDED_BY(mutex_);
  std::vector<KeptMember> kept_ GUARDED_BY(mutex_);
  std::atomic<bool> paused_{false};
  std::shared_ptr<const Listener> listener_ GUARDED_BY(mutex_);
};

}  // namespace bridge
