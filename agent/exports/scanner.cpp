#include "agent/exports/scanner.h"

#include <algorithm>
#include <set>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/exports/container_check.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

bool has_export_extension(const fs::path& path) {
  const auto name = path_to_utf8(path.filename());
  const auto dot = name.rfind('.');
  // A name that only begins with a dot, such as ".mp4", has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".mov" || extension == ".mxf" || extension == ".webm" || extension == ".mp4";
}

// Passes over more exports than this hand their freed memory back to the system.
constexpr std::size_t kLargePass = 1000;

constexpr const char* kNameNotUtf8 = "the file name is not valid UTF-8; rename the file";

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

ExportScanner::ExportScanner(const BridgeConfig& config, const Layout& layout,
                             const HandoffCatalog& catalog, ExportMatcher& matcher,
                             ExportTracker& tracker, DigestStore& digests, ReturnSchedule& schedule,
                             StripedLocks& manifest_locks, Activity& activity, const Clock& clock,
                             UploadCallback upload, const std::atomic<bool>& abandon,
                             PauseSwitch* pause)
    : config_(config),
      layout_(layout),
      catalog_(catalog),
      matcher_(matcher),
      tracker_(tracker),
      digests_(digests),
      schedule_(schedule),
      manifest_locks_(manifest_locks),
      activity_(activity),
      clock_(clock),
      uploading_(static_cast<bool>(upload)),
      pause_(pause),
      paths_(tracker.export_paths()),
      pool_(
          std::move(upload), [this](const UploadJob& job) { begin_attempt(job); }, kUploadThreads,
          abandon, [news = news_] { news->ring(); }) {
  news_->connect([&tracker] { tracker.wake(); });
  schedule_.on_request([news = news_] { news->ring(); });
  if (pause_ != nullptr) pause_->on_change([news = news_](bool) { news->ring(); });
}

ExportScanner::~ExportScanner() {
  // The schedule and the pause switch may outlive this scanner; their rings then do nothing.
  news_->connect({});
  schedule_.on_request({});
}

void ExportScanner::begin_attempt(const UploadJob& job) {
  // Counted and stored before the first byte goes out, so that an upload cut short even by a
  // crash counts; one still queued when the bridge stops does not.
  schedule_.attempting(job.path, job.manifest.handoff_id, job.identity, clock_.wall_seconds(),
                       config_.export_stable_seconds);
  schedule_.save();
}

bool ExportScanner::record_return(const HandoffManifest& found, const std::string& file_name,
                                  const std::string& digest) {
  // A task sent again moves its earlier handoff's manifest aside while the record may be on
  // its way: the handoff is asked for again where its file now stands.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (const auto recorded = record_return_at(found, file_name, digest)) return *recorded;
  }
  return false;
}

std::optional<bool> ExportScanner::record_return_at(const HandoffManifest& found,
                                                    const std::string& file_name,
                                                    const std::string& digest) {
  // Where the handoff's manifest is now; where its layout puts it when it is gone (moved by
  // hand).
  const auto target = catalog_.manifest_of(found.handoff_id).value_or(layout_.manifest_path(found));
  MutexLock lock(manifest_locks_.of(target));
  // The handoff may have been posted again while its export uploaded: the record goes into
  // the manifest as it is now, so the new token and return address survive. Only where no
  // readable manifest stands (a folder moved by hand) is the copy that was found written.
  HandoffManifest manifest = found;
  try {
    manifest = read_manifest(target);
  } catch (const IoError&) {
  } catch (const JsonError&) {
  }
  if (manifest.handoff_id != found.handoff_id) {
    // Another handoff took this file's place since it was looked up: ask again, unless the
    // catalog still says it is here (a folder shared by readable handoffs that now holds a
    // newer one only).
    return catalog_.manifest_of(found.handoff_id).value_or(target) == target
               ? std::optional<bool>(false)
               : std::nullopt;
  }
  auto returns = returns_of(manifest);
  returns[file_name] = digest;
  manifest.returned_exports = std::move(returns);
  manifest.returned_file = file_name;
  manifest.returned_sha256 = digest;
  manifest.status = std::string(kStatusReturned);
  // A handoff folder moved by hand must not cost the record of a return.
  create_folders(target.parent_path());
  write_manifest(target, manifest);
  matcher_.manifests_changed();
  tracker_.manifest_written(target);
  return true;
}

ExportScanner::Known& ExportScanner::known(const fs::path& path) {
  const auto id = paths_.hold(path_view(path), ExportPaths::kScanned);
  if (id >= known_.size()) known_.resize(id + 1);
  return known_[id];
}

void ExportScanner::note_export(const fs::path& path, const std::string& handoff_id,
                                const char* state, const std::string& reason, EventFields extra,
                                ExportDetails details) {
  auto& shown = known(path);
  const std::string_view word = state;
  const bool lasting = word == "returned" || word == "unmatched" || word == "skipped";
  if (lasting && shown.state == word && std::string_view(shown.handoff_id) == handoff_id) return;
  shown.state = state;
  shown.handoff_id = handoff_id;
  if (!activity_.export_state(path, handoff_id, state, reason, details)) return;
  EventFields fields = {{"path", path_to_utf8(path)}};
  if (!handoff_id.empty()) fields.push_back({"handoff", handoff_id});
  if (!reason.empty()) fields.push_back({"reason", reason});
  for (auto& field : extra) fields.push_back(std::move(field));
  const auto level = word == "failed" ? EventLevel::warning : EventLevel::info;
  activity_.event(level, "export_" + std::string(word), fields);
}

void ExportScanner::note_failed(const fs::path& path, const ReturnEntry& entry) {
  EventFields extra = {
      {"attempts", std::to_string(entry.attempts)},
      {"next_attempt_in",
       format_fixed(std::max(0.0, entry.next_attempt - clock_.wall_seconds()), 0)}};
  if (entry.last.status != 0) extra.push_back({"status", std::to_string(entry.last.status)});
  if (!entry.last.reply.empty()) extra.push_back({"reply", entry.last.reply});
  note_export(path, entry.handoff_id, "failed", entry.last.reason, std::move(extra),
              {entry.attempts, entry.next_attempt, entry.last.status, entry.last.reply, {}});
}

void ExportScanner::forget(const fs::path& path) {
  // Gone, or renamed (its new name is another export): no longer shown under this name.
  activity_.forget_export(path);
  tracker_.forget(path);
  export_observations_.erase(path);
  unfinished_.erase(path);
  if (const auto id = paths_.find(path_view(path)); paths_.held(id, ExportPaths::kScanned)) {
    known_[id] = Known{};
    paths_.release(id, ExportPaths::kScanned);
  }
  schedule_.forget(path);
}

void ExportScanner::settle(UploadOutcome outcome, std::vector<fs::path>& returned) {
  const auto& job = outcome.job;
  const auto& handoff_id = job.manifest.handoff_id;
  switch (outcome.result) {
    case UploadOutcome::Result::accepted: {
      digests_.remember(job.path, job.identity, outcome.sent_sha256);
      schedule_.forget(job.path);
      const auto file_name = path_to_utf8(job.path.filename());
      if (record_return(job.manifest, file_name, outcome.sent_sha256)) {
        note_export(job.path, handoff_id, "returned", {}, {{"sha256", outcome.sent_sha256}});
        returned.push_back(job.path);
      }
      return;
    }
    case UploadOutcome::Result::changed: {
      // Nothing of it is recorded; the new content is offered once it stands still.
      const auto now = file_identity(job.path, Links::refuse);
      export_observations_[job.path] = {now ? now->size : -1, now ? now->modified_ns : -1,
                                        clock_.wall_seconds()};
      note_export(job.path, handoff_id, "waiting", "the file changed while it was sent");
      return;
    }
    case UploadOutcome::Result::refused:
      note_failed(job.path,
                  schedule_.failed(job.path, std::move(outcome.failure), clock_.wall_seconds()));
      return;
    case UploadOutcome::Result::abandoned:
      // It counted as an attempt when it began; it comes again when that one's pause ends.
      tracker_.offer_again(job.path);
      return;
  }
}

void ExportScanner::carry_out(const fs::path& path, ReturnRequest what) {
  const auto found = paths_.find(path_view(path));
  const std::string handoff_id(paths_.held(found, ExportPaths::kScanned) ? known_[found].handoff_id
                                                                         : "");
  if (what == ReturnRequest::retry) {
    // An incomplete export is sent as it stands when a person asks for it.
    if (const auto it = unfinished_.find(path); it != unfinished_.end() && it->second.incomplete) {
      it->second.send_anyway = true;
    }
    schedule_.make_due(path);
    tracker_.offer_again(path);
    activity_.event(EventLevel::info, "export_retry", {{"path", path_to_utf8(path)}});
    return;
  }
  const auto id = file_identity(path, Links::refuse);
  if (!id) return;
  schedule_.skip(path, handoff_id, *id);
  export_observations_.erase(path);
  activity_.event(EventLevel::info, "export_skip", {{"path", path_to_utf8(path)}});
  note_export(path, handoff_id, "skipped");
}

void ExportScanner::visit(const fs::path& path, std::vector<fs::path>& returned) {
  // A job held while returns are paused is replaced by what this look finds.
  std::erase_if(ready_, [&path](const UploadJob& job) { return job.path == path; });
  // A link in an export folder could point anywhere: only real files are returned.
  const auto id = file_identity(path, Links::refuse);
  if (!id) {
    forget(path);
    return;
  }
  tracker_.settled(path);
  if (!id->regular || !has_export_extension(path) || pool_.busy(path)) return;
  const auto file_name = path_to_utf8(path.filename());
  if (!is_valid_utf8(file_name)) {
    // Its name could be neither recorded nor sent as the platform expects.
    export_observations_.erase(path);
    note_export(path, "", "failed", kNameNotUtf8);
    return;
  }
  fs::path manifest_path;
  const auto known_digest = digests_.known(path, *id);
  const ExportFacts facts{id->modified_ns, known_digest};
  const auto manifest = matcher_.manifest_for_export(path, &manifest_path, &facts);
  if (!manifest) {
    export_observations_.erase(path);
    known(path).manifest = 0;
    note_export(path, "", "unmatched");
    return;
  }
  known(path).manifest = fs::hash_value(manifest_path);
  const auto& handoff_id = manifest->handoff_id;
  activity_.handoff_names(handoff_id, names_of(*manifest));
  const auto recorded = returned_digest(*manifest, file_name);

  const auto entry = schedule_.entry(path, *id);
  if (entry && entry->skipped) {
    export_observations_.erase(path);
    note_export(path, handoff_id, "skipped");
    return;
  }
  const double now = clock_.wall_seconds();
  if (entry && entry->attempts > 0 && entry->next_attempt > now) {
    export_observations_.erase(path);
    note_failed(path, *entry);
    return;
  }
  // A file whose digest is known for this very identity has stood still since it was hashed.
  if (!known_digest.empty() && known_digest == recorded) {
    export_observations_.erase(path);
    note_export(path, handoff_id, "returned");
    return;
  }
  // A due retry that this run has seen stand still has waited already (its identity is the
  // one that failed); after a start it waits like every other export, so that all that were
  // due come up in one pass and the least recently tried goes first.
  auto& record = known(path);
  // One found unfinished that has not changed since has stood still already.
  const auto unfinished = unfinished_.find(path);
  const bool still_unfinished = unfinished != unfinished_.end() &&
                                unfinished->second.size == id->size &&
                                unfinished->second.modified_ns == id->modified_ns;
  if (!still_unfinished && (!entry || !record.stood_still)) {
    const auto previous = export_observations_.find(path);
    const bool changed = previous == export_observations_.end() ||
                         previous->second.size != id->size ||
                         previous->second.modified_ns != id->modified_ns;
    if (changed) {
      export_observations_[path] = {id->size, id->modified_ns, now};
      if (config_.export_stable_seconds > 0) {
        note_export(path, handoff_id, "waiting");
        return;
      }
    } else if (now - previous->second.first_seen < std::max(0.0, config_.export_stable_seconds)) {
      return;
    }
  }
  export_observations_.erase(path);
  record.stood_still = true;
  if (!finished_writing(path, *id, handoff_id, now)) return;

  const auto digest = digests_.digest(path, *id);
  if (digest == recorded) {
    note_export(path, handoff_id, "returned");
    return;
  }
  if (!uploading_) {
    if (record_return(*manifest, file_name, digest)) {
      note_export(path, handoff_id, "returned", {}, {{"sha256", digest}});
      returned.push_back(path);
    }
    return;
  }
  ready_.push_back({*manifest, path, *id, digest});
}

bool ExportScanner::finished_writing(const fs::path& path, const FileIdentity& id,
                                     const std::string& handoff_id, double now) {
  const auto known = unfinished_.find(path);
  if (known != unfinished_.end() && known->second.send_anyway && known->second.size == id.size &&
      known->second.modified_ns == id.modified_ns) {
    unfinished_.erase(known);
    return true;
  }
  const auto verdict = check_export_file(path);
  if (verdict.complete()) {
    if (known != unfinished_.end()) unfinished_.erase(known);
    return true;
  }
  // Not an attempt: nothing is scheduled, and it is looked at again when it changes, on the
  // safety walk, or when the hour since its last change is up.
  const double quiet_since = static_cast<double>(id.modified_ns) / 1e9;
  const bool incomplete = now - quiet_since >= kIncompleteAfterSeconds;
  double look_again = incomplete ? 0.0 : quiet_since + kIncompleteAfterSeconds;
  // Letting go of a file changes neither its size nor its time: nothing else would tell.
  if (verdict.state == ContainerState::held_open) look_again = now + kHeldOpenLookSeconds;
  unfinished_[path] = {id.size, id.modified_ns, look_again, incomplete, false};
  ExportDetails details;
  details.unfinished = std::string(container_state_name(verdict.state));
  note_export(path, handoff_id, incomplete ? "incomplete" : "writing", verdict.detail,
              {{"check", details.unfinished}}, std::move(details));
  return false;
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
      note_export(path, handoff_id, "failed", e.what());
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

std::size_t ExportScanner::visit_changed(std::vector<fs::path>& returned) {
  settle_outcomes(returned);
  for (const auto& [path, what] : schedule_.take_requests()) carry_out(path, what);

  const auto due = schedule_.due(clock_.wall_seconds());
  std::vector<fs::path> waiting = due;
  for (const auto& [path, observation] : export_observations_) waiting.push_back(path);
  for (auto& [path, unfinished] : unfinished_) {
    if (unfinished.look_again > 0 && unfinished.look_again <= clock_.wall_seconds()) {
      unfinished.look_again = 0;
      waiting.push_back(path);
    }
  }
  auto paths = tracker_.to_visit(waiting, clock_.steady_seconds());
  if (const auto manifests = tracker_.take_changed_manifests(); !manifests.empty()) {
    // A manifest that changed can give a home to an unmatched export, or take one away from
    // the exports it matched and those beside it; nothing else needs a look.
    // Compared by hash: a rare collision costs one export a needless look, nothing more.
    std::set<std::size_t> changed;
    for (const auto& manifest : manifests) changed.insert(fs::hash_value(manifest));
    for (const auto id : paths_.held_by(ExportPaths::kScanned)) {
      const auto& record = known_[id];
      if (record.manifest == 0 || changed.count(record.manifest) > 0) {
        paths.push_back(paths_.path(id));
      }
    }
    for (auto& path : tracker_.exports_beside(manifests)) paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end(), path_less);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  for (const auto& path : paths) {
    try {
      visit(path, returned);
    } catch (const std::exception& e) {
      // This export's trouble stays with it: shown, and looked at again when it changes.
      export_observations_.erase(path);
      tracker_.settled(path);
      note_export(path, "", "failed", e.what());
    }
  }
  // A due export that cannot be handed over (it matches no handoff now, cannot be read) and
  // does not wait to stand still is no longer due: it is looked at again when it changes, not
  // at every pass.
  std::set<fs::path> handed;
  for (const auto& job : ready_) handed.insert(job.path);
  for (const auto& path : due) {
    const bool standing = export_observations_.count(path) > 0;
    if (handed.count(path) == 0 && !standing && !pool_.busy(path)) schedule_.forget(path);
  }
  hand_over_ready();
  return paths.size();
}

void ExportScanner::hand_over_ready() {
  const bool paused = pause_ != nullptr && pause_->paused();
  paused_at_pass_ = paused;
  if (paused) {
    // Held until returns resume; a later look at the file replaces its job.
    for (const auto& job : ready_) {
      note_export(job.path, job.manifest.handoff_id, "waiting", "returns are paused");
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
    note_export(path, handoff_id, "uploading", {}, {{"sha256", digest}});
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
  for (const auto& [path, observation] : export_observations_) {
    const double ready = observation.first_seen + std::max(0.0, config_.export_stable_seconds);
    if (!earliest || ready < *earliest) earliest = ready;
  }
  for (const auto& [path, unfinished] : unfinished_) {
    if (unfinished.look_again > 0 && (!earliest || unfinished.look_again < *earliest)) {
      earliest = unfinished.look_again;
    }
  }
  return earliest;
}

}  // namespace bridge
