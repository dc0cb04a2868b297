#pragma once
// Export passes: the export files the tracker points at are matched to their handoffs,
// waited on until they stop changing, hashed, and handed to the upload threads unless that
// content was returned already; what the uploads come to is recorded in the manifests and
// the return schedule. Each export is handled on its own: its trouble (a manifest that cannot
// be used, a name that is not UTF-8, a file that cannot be read, a refusal) is shown for that
// export and the pass goes on. An export that is returned, skipped, unmatched or pausing
// costs nothing per pass until it or a manifest it depends on changes.
// A look at an export gathers its facts (its identity, name, match, schedule entry and known
// digest), asks the readiness policy whether it is ready, and acts on the answer. A sync
// client's conflict copy is shown as one and goes back only when a person asks; a cloud
// placeholder is shown as online only and neither read nor sent until its content is here.
// Belongs to the watcher thread; not thread-safe (manifest writes are shared with intake
// through `manifest_locks`; the schedule and the upload threads are thread-safe).

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/striped_locks.h"
#include "agent/config/bridge_config.h"
#include "agent/config/pause_switch.h"
#include "agent/exports/digest_store.h"
#include "agent/exports/export_records.h"
#include "agent/exports/export_tracker.h"
#include "agent/exports/matcher.h"
#include "agent/exports/news_bell.h"
#include "agent/exports/readiness.h"
#include "agent/exports/return_schedule.h"
#include "agent/exports/upload_pool.h"
#include "agent/handoff/layout.h"
#include "agent/handoff/return_record.h"
#include "agent/platform/files/cloud_folders.h"
#include "agent/platform/system/clock.h"

namespace bridge {

class ExportScanner final {
 public:
  // How many uploads run at once.
  static constexpr int kUploadThreads = 3;

  // What the scanner works with; each outlives it.
  struct Parts {
    const BridgeConfig& config;
    // Where manifests are, and the locks their writes share with intake.
    const Layout& layout;
    const HandoffCatalog& catalog;
    StripedLocks& manifest_locks;
    ExportMatcher& matcher;
    ExportTracker& tracker;
    DigestStore& digests;
    ReturnSchedule& schedule;
    Activity& activity;
    const Clock& clock;
    // Whether a file is a cloud placeholder, whose content is not on this disk: the system's
    // answer unless a test hands in its own.
    std::function<bool(const std::filesystem::path&)> is_placeholder = is_cloud_placeholder;
    // The computer's name as sync clients put it into the names of conflict copies.
    std::string computer = computer_name();
  };

  // Without `upload`, an export that is ready is recorded as returned at once. While
  // `abandon` is true, running uploads end at once. While `pause` is paused, exports that are
  // ready wait (shown as waiting) instead of starting an upload.
  ExportScanner(const Parts& parts, UploadCallback upload, const std::atomic<bool>& abandon,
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
  // What a look at an export found out before it asks whether the export is ready.
  struct Facts;
  // Looks at every export that needs it, each on its own; returns how many.
  std::size_t visit_changed(std::vector<std::filesystem::path>& returned);
  // The exports a pass looks at: those the tracker has, those that wait or are `due`, and
  // those a changed manifest may give to another handoff.
  std::vector<std::filesystem::path> to_visit(const std::vector<std::filesystem::path>& due);
  // A due export that cannot be handed over and does not wait is no longer due.
  void drop_undue(const std::vector<std::filesystem::path>& due);
  // Hands the exports found ready in this pass to the upload threads, least recently tried
  // first.
  void hand_over_ready();
  // Handles one export; fails with what went wrong with it.
  void visit(const std::filesystem::path& path, std::vector<std::filesystem::path>& returned);
  // The facts of the export at `path`, or nothing when the look ends here (shown as it must).
  std::optional<Facts> gather(const std::filesystem::path& path);
  // Whether what is on record or scheduled for the export settles it without a new look at
  // its content (skipped, pausing after a failure, returned); shows that when it does.
  bool settled_by_record(const std::filesystem::path& path, const Facts& facts, double now);
  // Asks the readiness policy whether it is a conflict copy, whether its content is on the
  // disk, about its standing and its container; shows a wait or a refusal.
  bool ready(const std::filesystem::path& path, const Facts& facts, double now);
  // Hashes the ready export and records it, or queues its upload.
  void act(const std::filesystem::path& path, Facts& facts,
           std::vector<std::filesystem::path>& returned);
  // Records the return of `job`'s export with `digest`; the catalog and the tracker learn of
  // the write once. False when its handoff's file now belongs to another handoff.
  bool record(const UploadJob& job, const std::string& digest);
  void settle(UploadOutcome outcome, std::vector<std::filesystem::path>& returned);
  void settle_outcomes(std::vector<std::filesystem::path>& returned);
  void carry_out(const std::filesystem::path& path, ReturnRequest what);
  // Shows the readiness wait or refusal `verdict` for the export.
  void note_verdict(const std::filesystem::path& path, const std::string& handoff_id,
                    const Readiness& verdict);
  void forget(const std::filesystem::path& path);
  // It no longer waits to stand still.
  void stop_waiting_still(const std::filesystem::path& path);

  ExportMatcher& matcher_;
  ExportTracker& tracker_;
  DigestStore& digests_;
  ReturnSchedule& schedule_;
  Activity& activity_;
  const Clock& clock_;
  const bool uploading_;
  PauseSwitch* pause_;
  const ReturnRecorder recorder_;
  const ReadinessPolicy readiness_;
  const std::function<bool(const std::filesystem::path&)> is_placeholder_;
  const std::string computer_;
  ExportRecords records_;
  ScheduledAttempts attempts_;
  // The pause setting the last pass acted on: a change is news for the watcher.
  std::atomic<bool> paused_at_pass_{false};
  // Rung by the upload threads, the schedule's requests and the pause switch; declared before
  // the pool, whose threads ring it.
  std::shared_ptr<NewsBell> news_ = std::make_shared<NewsBell>();
  UploadPool pool_;
  // Exports found ready during the pass under way, and those held back while returns are
  // paused.
  std::vector<UploadJob> ready_;
};

}  // namespace bridge
