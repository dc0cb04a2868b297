#include "agent/exports/scanner.h"

#include <algorithm>
#include <set>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

// Passes over more exports than this hand their freed memory back to the system.
constexpr std::size_t kLargePass = 1000;

// Between its construction and its end, the matcher serves one pass.
class ScanScope final {
 public:
  explicit ScanScope(ExportMatcher& matcher) : matcher_(matcher) { matcher_.begin_scan(); }
  ~ScanScope() { matcher_.end_scan(); }
  ScanScope(const ScanScope&) = delete;
  ScanScope& operator=(const ScanScope&) = delete;

 private:
  ExportMatcher& matcher_;
};

}  // namespace

struct ExportScanner::Facts {
  FileIdentity id;
  // Its name as recorded and sent (UTF-8).
  std::string file_name;
  // Its digest when known for this identity without reading it, else empty.
  std::string known_digest;
  // The handoff it belongs to, and where that handoff's manifest file was.
  HandoffManifest manifest;
  fs::path manifest_path;
  // The digest on record for its name in that manifest, else empty.
  std::string recorded;
  std::optional<ReturnEntry> entry;
};

ExportScanner::ExportScanner(const Parts& parts, UploadCallback upload,
                             const std::atomic<bool>& abandon, PauseSwitch* pause)
    : matcher_(parts.matcher),
      tracker_(parts.tracker),
      digests_(parts.digests),
      schedule_(parts.schedule),
      activity_(parts.activity),
      clock_(parts.clock),
      uploading_(static_cast<bool>(upload)),
      pause_(pause),
      recorder_(parts.catalog, parts.layout, parts.manifest_locks),
      readiness_(parts.config.export_stable_seconds),
      is_placeholder_(parts.is_placeholder ? parts.is_placeholder : is_cloud_placeholder),
      computer_(parts.computer),
      records_(parts.tracker.export_paths(), parts.activity, parts.clock),
      attempts_(parts.schedule, parts.clock, parts.config.export_stable_seconds),
      pool_(std::move(upload), &attempts_, kUploadThreads, abandon, parts.clock,
            [news = news_] { news->ring(); }) {
  news_->connect([&tracker = parts.tracker] { tracker.wake(); });
  schedule_.on_request([news = news_] { news->ring(); });
  if (pause_ != nullptr) pause_->on_change([news = news_](bool) { news->ring(); });
}

ExportScanner::~ExportScanner() {
  // The schedule and the pause switch may outlive this scanner; their rings then do nothing.
  news_->connect({});
  schedule_.on_request({});
}

bool ExportScanner::record(const UploadJob& job, const std::string& digest) {
  const auto recorded = recorder_.record({job.manifest, job.manifest_path, job.file_name, digest});
  if (!recorded) return false;
  // The one word of this write: the catalog takes the record as written, and the change
  // notice of the write is known for what it is.
  tracker_.manifest_written(recorded->path, recorded->manifest);
  return true;
}

void ExportScanner::forget(const fs::path& path) {
  // Gone, or renamed (its new name is another export): no longer shown under this name.
  activity_.forget_export(path);
  tracker_.forget(path);
  records_.forget(path);
  schedule_.forget(path);
}

void ExportScanner::stop_waiting_still(const fs::path& path) {
  if (const auto* known = records_.find(path); known == nullptr || !known->standing.waiting()) {
    return;
  }
  auto& record = records_.of(path);
  record.standing.clear_still();
  records_.standing_changed(path, record);
}

void ExportScanner::note_verdict(const fs::path& path, const std::string& handoff_id,
                                 const Readiness& verdict) {
  if (verdict.state == nullptr) return;
  if (verdict.check.empty()) {
    records_.note(path, handoff_id, verdict.state, verdict.reason);
    return;
  }
  ExportDetails details;
  details.unfinished = verdict.check;
  records_.note(path, handoff_id, verdict.state, verdict.reason, {{"check", verdict.check}},
                std::move(details));
}

void ExportScanner::settle(UploadOutcome outcome, std::vector<fs::path>& returned) {
  const auto& job = outcome.job;
  const auto& handoff_id = job.manifest.handoff_id;
  switch (outcome.result) {
    case UploadOutcome::Result::accepted: {
      digests_.remember(job.path, job.identity, outcome.sent_sha256);
      schedule_.forget(job.path);
      if (record(job, outcome.sent_sha256)) {
        records_.note(job.path, handoff_id, "returned", {}, {{"sha256", outcome.sent_sha256}});
        returned.push_back(job.path);
      }
      return;
    }
    case UploadOutcome::Result::changed: {
      // Nothing of it is recorded; the new content is offered once it stands still.
      const auto now = file_identity(job.path, Links::refuse);
      auto& record = records_.of(job.path);
      record.standing.set_still(
          {now ? now->size : -1, now ? now->modified_ns : -1, clock_.wall_seconds()});
      records_.standing_changed(job.path, record);
      records_.note(job.path, handoff_id, "waiting", "the file changed while it was sent");
      return;
    }
    case UploadOutcome::Result::refused:
      records_.note_failed(
          job.path, schedule_.failed(job.path, std::move(outcome.failure), clock_.wall_seconds()));
      return;
    case UploadOutcome::Result::abandoned:
      // It counted as an attempt when it began; it comes again when that one's pause ends, or
      // at once when only the computer's sleep cut it short.
      if (outcome.again_at_once) schedule_.make_due(job.path);
      tracker_.offer_again(job.path);
      return;
  }
}

void ExportScanner::carry_out(const fs::path& path, ReturnRequest what) {
  const auto* known = records_.find(path);
  const std::string handoff_id(known != nullptr ? known->handoff_id : "");
  if (what == ReturnRequest::retry) {
    // An incomplete export is sent as it stands when a person asks for it.
    if (known != nullptr) ReadinessPolicy::send_anyway(records_.of(path).standing);
    schedule_.make_due(path);
    tracker_.offer_again(path);
    activity_.event(EventLevel::info, "export_retry", {{"path", path_to_utf8(path)}});
    return;
  }
  const auto id = file_identity(path, Links::refuse);
  if (!id) return;
  schedule_.skip(path, handoff_id, *id);
  stop_waiting_still(path);
  activity_.event(EventLevel::info, "export_skip", {{"path", path_to_utf8(path)}});
  records_.note(path, handoff_id, "skipped");
}

void ExportScanner::visit(const fs::path& path, std::vector<fs::path>& returned) {
  // A job held while returns are paused is replaced by what this look finds.
  std::erase_if(ready_, [&path](const UploadJob& job) { return job.path == path; });
  auto facts = gather(path);
  if (!facts) return;
  const double now = clock_.wall_seconds();
  if (settled_by_record(path, *facts, now)) return;
  if (!ready(path, *facts, now)) return;
  act(path, *facts, returned);
}

std::optional<ExportScanner::Facts> ExportScanner::gather(const fs::path& path) {
  Facts facts;
  // A link in an export folder could point anywhere: only real files are returned.
  const auto id = file_identity(path, Links::refuse);
  if (!id) {
    forget(path);
    return std::nullopt;
  }
  tracker_.settled(path);
  if (!id->regular || pool_.busy(path)) return std::nullopt;
  facts.id = *id;
  facts.file_name = path_to_utf8(path.filename());
  if (const auto by_name = readiness_.by_name(path, facts.file_name); !by_name.ready()) {
    if (by_name.state != nullptr) stop_waiting_still(path);
    note_verdict(path, "", by_name);
    return std::nullopt;
  }
  facts.known_digest = digests_.known(path, *id);
  const ExportFacts known{id->modified_ns, facts.known_digest};
  auto manifest = matcher_.manifest_for_export(path, &facts.manifest_path, &known);
  if (!manifest) {
    stop_waiting_still(path);
    records_.of(path).manifest = 0;
    records_.note(path, "", "unmatched");
    return std::nullopt;
  }
  records_.of(path).manifest = fs::hash_value(facts.manifest_path);
  facts.manifest = std::move(*manifest);
  activity_.handoff_names(facts.manifest.handoff_id, names_of(facts.manifest));
  facts.recorded = returned_digest(facts.manifest, facts.file_name);
  facts.entry = schedule_.entry(path, *id);
  return facts;
}

bool ExportScanner::settled_by_record(const fs::path& path, const Facts& facts, double now) {
  const auto& handoff_id = facts.manifest.handoff_id;
  const auto& entry = facts.entry;
  if (entry && entry->skipped) {
    stop_waiting_still(path);
    records_.note(path, handoff_id, "skipped");
    return true;
  }
  if (entry && entry->attempts > 0 && entry->next_attempt > now) {
    stop_waiting_still(path);
    records_.note_failed(path, *entry);
    return true;
  }
  // A file whose digest is known for this very identity has stood still since it was hashed.
  if (!facts.known_digest.empty() && facts.known_digest == facts.recorded) {
    stop_waiting_still(path);
    records_.note(path, handoff_id, "returned");
    return true;
  }
  return false;
}

bool ExportScanner::ready(const fs::path& path, const Facts& facts, double now) {
  const auto& handoff_id = facts.manifest.handoff_id;
  auto& record = records_.of(path);
  // A due retry that this run has seen stand still has waited already (its identity is the
  // one that failed); after a start it waits like every other export, so that all that were
  // due come up in one pass and the least recently tried goes first.
  const bool waited_already = facts.entry && record.standing.stood_still;
  auto verdict =
      readiness_.by_copy(record.standing, conflict_copy_of(path, computer_).value_or(""));
  // A copy waits for a person, not for standing still.
  if (!verdict.ready()) record.standing.clear_still();
  if (verdict.ready()) {
    verdict = readiness_.by_presence(record.standing, is_placeholder_(path), now);
  }
  if (verdict.ready()) {
    verdict = readiness_.by_standing(record.standing, facts.id, waited_already, now);
  }
  if (verdict.ready()) verdict = readiness_.by_container(record.standing, path, facts.id, now);
  records_.standing_changed(path, record);
  if (verdict.ready()) return true;
  note_verdict(path, handoff_id, verdict);
  return false;
}

void ExportScanner::act(const fs::path& path, Facts& facts, std::vector<fs::path>& returned) {
  const auto& handoff_id = facts.manifest.handoff_id;
  auto digest = digests_.digest(path, facts.id);
  if (digest == facts.recorded) {
    records_.note(path, handoff_id, "returned");
    return;
  }
  UploadJob job{std::move(facts.manifest),
                std::move(facts.manifest_path),
                path,
                std::move(facts.file_name),
                facts.id,
                std::move(digest)};
  if (uploading_) {
    ready_.push_back(std::move(job));
    return;
  }
  if (record(job, job.sha256)) {
    records_.note(path, job.manifest.handoff_id, "returned", {}, {{"sha256", job.sha256}});
    returned.push_back(path);
  }
}

void ExportScanner::settle_outcomes(std::vector<fs::path>& returned) {
  auto outcomes = pool_.take_outcomes();
  if (outcomes.empty()) return;
  for (auto& outcome : outcomes) {
    const auto path = outcome.job.path;
    const auto handoff_id = outcome.job.manifest.handoff_id;
    try {
      settle(std::move(outcome), returned);
    } catch (const std::exception& e) {
      // The platform has it but the record could not be written: shown, offered again later.
      records_.note(path, handoff_id, "failed", e.what());
      tracker_.offer_again(path);
    }
  }
  // The upload threads' allocator arenas keep what a transfer used (buffers, TLS state) until
  // told otherwise; once none is running, that memory goes back to the system.
  if (pool_.idle()) release_free_memory();
}

std::vector<fs::path> ExportScanner::run_pass() {
  std::vector<fs::path> returned;
  std::size_t visited = 0;
  {
    ScanScope scope(matcher_);
    visited = visit_changed(returned);
  }
  digests_.save();
  schedule_.save();
  // A pass over every export leaves much freed memory with the allocator.
  if (visited > kLargePass) release_free_memory();
  return returned;
}

std::vector<fs::path> ExportScanner::to_visit(const std::vector<fs::path>& due) {
  std::vector<fs::path> waiting = due;
  const double now = clock_.wall_seconds();
  records_.for_each_waiting([&](fs::path path, ExportRecord& record) {
    const bool still = record.standing.still() != nullptr;
    if (ReadinessPolicy::take_due_look(record.standing, now) || still) {
      waiting.push_back(std::move(path));
    }
  });
  auto paths = tracker_.to_visit(waiting, clock_.steady_seconds());
  if (const auto manifests = tracker_.take_changed_manifests(); !manifests.empty()) {
    // A manifest that changed can give a home to an unmatched export, or take one away from
    // the exports it matched and those beside it; nothing else needs a look.
    std::set<std::size_t> changed;
    for (const auto& manifest : manifests) changed.insert(fs::hash_value(manifest));
    for (auto& path : records_.matched_none_or(changed)) paths.push_back(std::move(path));
    for (auto& path : tracker_.exports_beside(manifests)) paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end(), path_less);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::size_t ExportScanner::visit_changed(std::vector<fs::path>& returned) {
  settle_outcomes(returned);
  for (const auto& [path, what] : schedule_.take_requests()) carry_out(path, what);

  const auto due = schedule_.due(clock_.wall_seconds());
  const auto paths = to_visit(due);
  for (const auto& path : paths) {
    try {
      visit(path, returned);
    } catch (const std::exception& e) {
      // This export's trouble stays with it: shown, and looked at again when it changes.
      stop_waiting_still(path);
      tracker_.settled(path);
      records_.note(path, "", "failed", e.what());
    }
  }
  drop_undue(due);
  hand_over_ready();
  return paths.size();
}

void ExportScanner::drop_undue(const std::vector<fs::path>& due) {
  // A due export that cannot be handed over (it matches no handoff now, cannot be read) and
  // does not wait to stand still is no longer due: it is looked at again when it changes, not
  // at every pass.
  std::set<fs::path> handed;
  for (const auto& job : ready_) handed.insert(job.path);
  for (const auto& path : due) {
    const auto* record = records_.find(path);
    const bool standing = record != nullptr && record->standing.still() != nullptr;
    if (handed.count(path) == 0 && !standing && !pool_.busy(path)) schedule_.forget(path);
  }
}

void ExportScanner::hand_over_ready() {
  const bool paused = pause_ != nullptr && pause_->paused();
  paused_at_pass_ = paused;
  if (paused) {
    // Held until returns resume; a later look at the file replaces its job.
    for (const auto& job : ready_) {
      records_.note(job.path, job.manifest.handoff_id, "waiting", "returns are paused");
    }
    return;
  }
  // The export tried least recently goes first (never tried, first of all), so that one that
  // keeps failing or being cut short cannot hold back the rest.
  std::vector<std::pair<double, UploadJob*>> order;
  for (auto& job : ready_) order.emplace_back(schedule_.last_attempt(job.path), &job);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [last, job] : order) {
    const auto handoff_id = job->manifest.handoff_id;
    const auto path = job->path;
    const auto digest = job->sha256;
    pool_.submit(std::move(*job));
    records_.note(path, handoff_id, "uploading", {}, {{"sha256", digest}});
  }
  ready_.clear();
}

std::vector<fs::path> ExportScanner::scan_exports() {
  auto returned = run_pass();
  pool_.wait_idle();
  // What the uploads came to, recorded the way the next pass would.
  settle_outcomes(returned);
  std::sort(returned.begin(), returned.end(), path_less);
  digests_.save();
  schedule_.save();
  return returned;
}

void ExportScanner::stop_uploads() {
  pool_.stop();
  std::vector<fs::path> returned;
  settle_outcomes(returned);
  digests_.save();
  schedule_.save();
}

bool ExportScanner::has_news() const {
  const bool pause_changed = pause_ != nullptr && pause_->paused() != paused_at_pass_.load();
  return pool_.has_outcomes() || schedule_.has_requests() || pause_changed;
}

std::optional<double> ExportScanner::next_stable_at() const {
  std::optional<double> earliest = schedule_.next_due();
  records_.for_each_waiting([&](const ExportRecord& record) {
    const auto look = readiness_.next_look(record.standing);
    if (look && (!earliest || *look < *earliest)) earliest = look;
  });
  return earliest;
}

}  // namespace bridge
