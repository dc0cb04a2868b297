#pragma once
// Export passes: the export files the tracker points at are matched to their handoffs,
// waited on until they stop changing, hashed, and handed to the upload threads unless that
// content was returned already; what the uploads come to is recorded in the manifests and
// the return schedule. Each export is handled on its own: its trouble (a manifest that cannot
// be used, a name that is not UTF-8, a file that cannot be read, a refusal) is shown for that
// export and the pass goes on. An export that is returned, skipped, unmatched or pausing
// costs nothing per pass until it or a manifest it depends on changes.
// Belongs to the watcher thread; not thread-safe (manifest writes are shared with intake
// through `manifest_locks`; the schedule and the upload threads are thread-safe).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/path_text.h"
#include "agent/common/striped_locks.h"
#include "agent/config/bridge_config.h"
#include "agent/config/pause_switch.h"
#include "agent/exports/digest_store.h"
#include "agent/exports/export_tracker.h"
#include "agent/exports/matcher.h"
#include "agent/exports/news_bell.h"
#include "agent/exports/return_schedule.h"
#include "agent/exports/upload_pool.h"
#include "agent/handoff/layout.h"
#include "agent/platform/system/clock.h"

namespace bridge {

// What a pass remembers about an export file that waits to stop changing.
struct ExportObservation {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  // Wall-clock seconds when this size and time were first seen.
  double first_seen = 0.0;
};

class ExportScanner final {
 public:
  // How many uploads run at once.
  static constexpr int kUploadThreads = 3;
  // An export whose writer has not finished it and that has not changed for this long (by its
  // modification time, so that a restart does not start the wait afresh) was abandoned by its
  // writer, or is one the check misjudges: a person decides.
  static constexpr double kIncompleteAfterSeconds = 3600;
  // How often an export that another program holds open for writing is looked at again.
  static constexpr double kHeldOpenLookSeconds = 1.0;

  // Without `upload`, an export that is ready is recorded as returned at once. While
  // `abandon` is true, running uploads end at once. While `pause` is paused, exports that are
  // ready wait (shown as waiting) instead of starting an upload.
  ExportScanner(const BridgeConfig& config, const Layout& layout, const HandoffCatalog& catalog,
                ExportMatcher& matcher, ExportTracker& tracker, DigestStore& digests,
                ReturnSchedule& schedule, StripedLocks& manifest_locks, Activity& activity,
                const Clock& clock, UploadCallback upload, const std::atomic<bool>& abandon,
                PauseSwitch* pause = nullptr);
  ~ExportScanner();
  ExportScanner(const ExportScanner&) = delete;
  ExportScanner& operator=(const ExportScanner&) = delete;

  // One pass of the watcher: records what finished uploads came to, carries out people's
  // requests, looks at the exports that changed, wait or are due, and hands the ready ones to
  // the upload threads without waiting for them. Returns the exports recorded as returned.
  // Fails (IoError) only when the digests or the schedule cannot be stored.
  std::vector<std::filesystem::path> run_pass();

  // A whole scan, for callers other than the watcher: a pass, then the uploads it started,
  // then what they came to. Returns the exports recorded as returned, in path order.
  std::vector<std::filesystem::path> scan_exports();

  // Adds the return of `file_name` with `digest` to the manifest file of the handoff `found`
  // belongs to, as that file is at this moment. False when that file now belongs to another
  // handoff and was left alone. Fails with IoError.
  bool record_return(const HandoffManifest& found, const std::string& file_name,
                     const std::string& digest);
  // One try of that: nothing when the handoff's file moved meanwhile.
  std::optional<bool> record_return_at(const HandoffManifest& found, const std::string& file_name,
                                       const std::string& digest);

  // The wall-clock time at which the first export now waiting has stood still long enough or
  // a paused return is due, or nothing when none waits.
  std::optional<double> next_stable_at() const;

  // Whether uploads finished or people asked for something since the last pass. When either
  // happens, or returns are paused or resumed, the tracker is woken.
  bool has_news() const;

  // Ends the upload threads (the caller raises `abandon` first to cut running uploads short)
  // and records what the finished ones came to, so that a return the platform took is never
  // lost to a stop. What they did not finish is offered again. Fails with IoError when the
  // digests or the schedule cannot be stored.
  void stop_uploads();

 private:
  // Looks at every export that needs it, each on its own; returns how many.
  std::size_t visit_changed(std::vector<std::filesystem::path>& returned);
  // Hands the exports found ready in this pass to the upload threads, least recently tried
  // first.
  void hand_over_ready();
  // On an upload thread, as an upload begins: counts the attempt and stores the schedule.
  void begin_attempt(const UploadJob& job);
  // Whether the writer of the export at `path` (standing still as `id`) has finished it; one
  // that it has not is shown as still being written, or as incomplete an hour after its last
  // change.
  bool finished_writing(const std::filesystem::path& path, const FileIdentity& id,
                        const std::string& handoff_id, double now);
  // Handles one export; fails with what went wrong with it.
  void visit(const std::filesystem::path& path, std::vector<std::filesystem::path>& returned);
  void settle(UploadOutcome outcome, std::vector<std::filesystem::path>& returned);
  void settle_outcomes(std::vector<std::filesystem::path>& returned);
  void carry_out(const std::filesystem::path& path, ReturnRequest what);
  // Shows an export's state in the feed, and logs it when it changed. A state that stays
  // ("returned", "unmatched", "skipped") is shown once, however often the export is seen.
  void note_export(const std::filesystem::path& path, const std::string& handoff_id,
                   const char* state, const std::string& reason = {}, EventFields extra = {},
                   ExportDetails details = {});
  void note_failed(const std::filesystem::path& path, const ReturnEntry& entry);
  void forget(const std::filesystem::path& path);

  const BridgeConfig& config_;
  const Layout& layout_;
  const HandoffCatalog& catalog_;
  ExportMatcher& matcher_;
  ExportTracker& tracker_;
  DigestStore& digests_;
  ReturnSchedule& schedule_;
  StripedLocks& manifest_locks_;
  Activity& activity_;
  const Clock& clock_;
  const bool uploading_;
  PauseSwitch* pause_;
  // The tracker's, shared by everyone who keeps something about an export.
  ExportPaths& paths_;
  // The pause setting the last pass acted on: a change is news for the watcher.
  std::atomic<bool> paused_at_pass_{false};
  // Rung by the upload threads, the schedule's requests and the pause switch; declared before
  // the pool, whose threads ring it.
  std::shared_ptr<NewsBell> news_ = std::make_shared<NewsBell>();
  UploadPool pool_;
  std::map<std::filesystem::path, ExportObservation> export_observations_;
  // An export whose writer has not finished it, as it stood when last looked at; only those,
  // so that a finished one costs nothing here.
  struct Unfinished {
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    // Wall-clock seconds when it is looked at again unless it changes first (an hour after its
    // last change); 0: not planned.
    double look_again = 0;
    // Shown as incomplete: the retry action sends it as it is, once.
    bool incomplete = false;
    bool send_anyway = false;
  };
  std::map<std::filesystem::path, Unfinished> unfinished_;
  // Exports found ready during the pass under way, and those held back while returns are
  // paused.
  std::vector<UploadJob> ready_;
  // What the last look at an export found: the state shown, and for a matched export the
  // manifest file that matched it. An unmatched export is looked at again whenever a
  // manifest changes, a matched one when its manifest does; a state is logged when it changes.
  // Kept for every export a studio keeps, by the export's id among the tracker's paths.
  struct Known {
    // One of the fixed state words.
    const char* state = "";
    // The hash of the matching manifest file's path; 0: none matched.
    std::size_t manifest = 0;
    // Whether this run has seen it stand still for the stability wait.
    bool stood_still = false;
    std::string handoff_id;
  };
  Known& known(const std::filesystem::path& path);
  std::vector<Known> known_;
};

}  // namespace bridge
