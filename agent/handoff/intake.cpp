#include "agent/handoff/intake.h"

#include <algorithm>

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/text.h"
#include "agent/handoff/source_fetch.h"
#include "agent/handoff/source_versions.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/clock.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Inside `folder` (strictly) once "." and ".." are resolved.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  const auto normal = path.lexically_normal();
  const auto base = folder.lexically_normal();
  auto p = normal.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == normal.end() || *p != *b) return false;
  }
  for (; p != normal.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

// A download that cannot fit is refused before its first byte fills the disk.
void refuse_beyond_free_space(const fs::path& folder, std::optional<std::int64_t> length) {
  if (!length) return;
  const auto available = free_space(folder);
  if (!available || *length <= 0 || static_cast<std::uintmax_t>(*length) <= *available) return;
  throw IoError("The source is " + std::to_string(*length) +
                " bytes but the workspace's disk has only " + std::to_string(*available) +
                " bytes free");
}

// The first entry of `folder` in path order, if any.
std::optional<fs::path> first_source_in(const fs::path& folder) {
  auto sources = list_folder(folder);
  if (sources.empty()) return std::nullopt;
  return std::min_element(
             sources.begin(), sources.end(),
             [](const auto& a, const auto& b) { return path_less(a.path(), b.path()); })
      ->path();
}

}  // namespace

Intake::Intake(const BridgeConfig& config, const Layout& layout, HandoffCatalog& catalog,
               HttpTransport& http, Activity& activity, const Clock& clock,
               StripedLocks& manifest_locks, const PauseSwitch* pause)
    : config_(config),
      layout_(layout),
      catalog_(catalog),
      http_(http),
      activity_(activity),
      clock_(clock),
      manifest_locks_(manifest_locks),
      pause_(pause) {}

bool Intake::is_download(const HandoffManifest& manifest) const {
  const auto& url = manifest.source_media_url;
  return starts_with(url, "http://") || starts_with(url, "https://") ||
         (!config_.platform_base_url.empty() && starts_with(url, "/"));
}

std::string Intake::source_url(const HandoffManifest& manifest) const {
  if (!starts_with(manifest.source_media_url, "/")) return manifest.source_media_url;
  return std::string(without_trailing_slashes(config_.platform_base_url)) +
         manifest.source_media_url;
}

bool Intake::folder_is_free_for(const fs::path& folder, const HandoffManifest& m) const {
  if (const auto claim = folder_claims_.find(folder); claim != folder_claims_.end()) {
    if (claim->second.project_id != m.project_id || claim->second.task_id != m.task_id)
      return false;
  }
  for (const auto& path : HandoffCatalog::manifests_in(folder)) {
    try {
      const auto other = read_manifest(path);
      if (other.project_id != m.project_id || other.task_id != m.task_id) return false;
    } catch (const BridgeError&) {
      // A manifest that cannot be read may still be someone's: the folder is not taken over.
      return false;
    }
  }
  return true;
}

HandoffPlaces Intake::choose_places(const HandoffManifest& m, std::string_view url_name) const {
  const auto readable = layout_.readable_handoff_dirs(m);
  if (readable.empty()) return layout_.places_in(m, layout_.handoff_dir(m), url_name);
  for (const auto& folder : readable) {
    if (folder_is_free_for(folder, m)) return layout_.places_in(m, folder, url_name);
  }
  throw NameConflict(
      "Every folder this handoff's project, episode, scene and task could use "
      "holds another project's or task's handoff: " +
          path_to_utf8(readable.front()),
      "folder_conflict");
}

PendingHandoff::PendingHandoff(Intake& intake, const json::object& payload) : intake_(intake) {
  intake_.begin(*this, payload);
}

PendingHandoff::~PendingHandoff() {
  // A downloaded copy not kept goes first, so that the folders it lies in can go after it.
  fetched_.reset();
  intake_.release(*this);
}

void Intake::begin(PendingHandoff& pending, const json::object& payload) {
  pending.manifest_ = HandoffManifest::from_payload(payload, clock_.wall_seconds());
  pending.download_ = is_download(pending.manifest_);
  pending.id_key_ = catalog_.name_key(pending.manifest_.handoff_id);
  MutexLock lock(handoff_lock_);
  check_identifiers(pending);
  check_source_is_free(pending);
  make_folders(pending);
  claim(pending);
}

void Intake::check_identifiers(PendingHandoff& pending) {
  const auto& manifest = pending.manifest_;
  const bool download = pending.download_;
  const auto url = url_name(download ? source_url(manifest) : manifest.source_media_url);
  // The task id names the task's folder when the task number cleans to nothing.
  const bool task_id_is_folder = layout_.readable_handoff_dir(manifest).has_value() &&
                                 Layout::safe_directory_name(manifest.task_no, "").empty();
  if (!is_portable_name(manifest.handoff_id) ||
      (task_id_is_folder && !is_portable_name(manifest.task_id))) {
    throw BadValue("Handoff identifiers cannot be used as folder names");
  }
  const auto places = choose_places(manifest, download && url.empty() ? "source.mp4" : url);
  const auto& handoffs_dir = layout_.workspace().handoffs_dir;
  if (!lies_inside(places.handoff_dir, handoffs_dir) || !lies_inside(places.source, handoffs_dir) ||
      !lies_inside(places.manifest, handoffs_dir)) {
    throw BadValue("Handoff identifiers cannot be used as folder names");
  }
  // The file system would take two spellings of one id for one name.
  auto other = catalog_.other_spelling_of(manifest.handoff_id);
  if (const auto in_flight = creations_in_flight_.find(pending.id_key_);
      !other && in_flight != creations_in_flight_.end() &&
      in_flight->second.id != manifest.handoff_id) {
    other = in_flight->second.id;
  }
  if (other) throw NameConflict::id_spelled_otherwise(manifest.handoff_id, *other);
  // Every refusal comes before the first byte is fetched.
  if (download && creations_downloading_ >= kMaxDownloads) {
    throw Busy(std::to_string(kMaxDownloads) + " source downloads are running already", 5);
  }
  pending.places_ = places;
}

void Intake::check_source_is_free(PendingHandoff& pending) {
  const auto& manifest = pending.manifest_;
  const bool download = pending.download_;
  auto& places = pending.places_;
  const bool shared_source = !manifest.canvas_key.empty() || download;
  if (!shared_source || (!file_identity(places.source, Links::refuse) &&
                         !(download && downloads_in_flight_.contains(places.source)))) {
    return;
  }
  // A task sent again under a new id may bring the same source: it is fetched beside the
  // one there and kept only when its bytes differ. The same id again keeps its refusal.
  const bool sent_again = download && manifest.canvas_key.empty() &&
                          layout_.readable_handoff_dir(manifest).has_value() &&
                          !creations_in_flight_.contains(pending.id_key_) &&
                          !catalog_.manifest_of(manifest.handoff_id);
  if (!sent_again) throw NameConflict::source_exists(path_to_utf8(places.source));
  pending.sent_before_ = places.source;
  places.source = free_name_beside(places.source);
}

void Intake::make_folders(PendingHandoff& pending) {
  const auto& places = pending.places_;
  try {
    for (const auto& folder : {places.handoff_dir, places.source.parent_path(),
                               places.manifest.parent_path(), places.export_dir}) {
      const auto missing = create_folders(folder);
      pending.made_.insert(pending.made_.end(), missing.begin(), missing.end());
    }
  } catch (...) {
    remove_made_folders(places.handoff_dir, pending.made_);
    throw;
  }
}

void Intake::claim(PendingHandoff& pending) {
  const auto& manifest = pending.manifest_;
  const auto& places = pending.places_;
  auto& claim = folder_claims_[places.handoff_dir];
  claim.project_id = manifest.project_id;
  claim.task_id = manifest.task_id;
  ++claim.count;
  auto& flight = creations_in_flight_[pending.id_key_];
  flight.id = manifest.handoff_id;
  ++flight.count;
  if (!pending.download_) return;
  // Claimed now, so that a creation of the same name that comes meanwhile is refused at
  // once; what a killed download left of it goes, unless this download can take it up.
  if (downloads_in_flight_[places.source]++ == 0) {
    SourceFetch(http_, activity_, clock_)
        .clear_partials({manifest.handoff_id, source_url(manifest), "", places.source});
  }
  ++creations_downloading_;
}

void Intake::release(PendingHandoff& pending) {
  const auto& places = pending.places_;
  MutexLock lock(handoff_lock_);
  if (const auto it = folder_claims_.find(places.handoff_dir);
      it != folder_claims_.end() && --it->second.count == 0) {
    folder_claims_.erase(it);
  }
  if (const auto it = creations_in_flight_.find(pending.id_key_);
      it != creations_in_flight_.end() && --it->second.count == 0) {
    creations_in_flight_.erase(it);
  }
  if (const auto it = downloads_in_flight_.find(places.source);
      pending.download_ && it != downloads_in_flight_.end() && --it->second == 0) {
    downloads_in_flight_.erase(it);
  }
  if (pending.download_) --creations_downloading_;
  if (!pending.finished_) remove_made_folders(places.handoff_dir, pending.made_);
}

void Intake::download(PendingHandoff& pending) {
  // The transfer runs outside the lock, so other creations go on meanwhile; the name rules
  // are applied again when the downloaded file takes its name.
  if (!pending.download_) return;
  pending.fetched_ = download_source(pending.manifest_, pending.places_.source);
  // The same bytes as a version the task has already: that file is the source.
  if (!pending.sent_before_.empty()) {
    pending.reused_ = same_source_among(pending.sent_before_, *pending.fetched_);
  }
  // A copy not needed goes with its note, which a download with a validator leaves for a
  // resume.
  if (pending.reused_) pending.fetched_->discard_partial();
}

CreatedHandoff Intake::finish(PendingHandoff& pending) {
  const auto& manifest = pending.manifest_;
  const auto& places = pending.places_;
  const bool keeps_fetched = pending.fetched_ && !pending.reused_;
  {
    MutexLock lock(handoff_lock_);
    if (keeps_fetched) pending.fetched_->commit();
    try {
      // Known at once, so that an id spelled otherwise is refused before the watcher hears
      // of it, and a return on its way finds a manifest that moved aside.
      for (const auto& path : write_keeping_earlier(places, manifest)) catalog_.update(path);
    } catch (...) {
      // A source without its manifest would only block a retry with a name conflict.
      if (keeps_fetched) remove_file(pending.fetched_->path());
      throw;
    }
  }
  pending.finished_ = true;

  CreatedHandoff created;
  created.manifest = manifest;
  created.handoff_dir = places.handoff_dir;
  if (pending.reused_) {
    created.source_path = *pending.reused_;
  } else if (pending.fetched_) {
    created.source_path = pending.fetched_->path();
  } else {
    created.source_path = first_source_in(created.handoff_dir / "source");
  }
  created.export_dir = places.export_dir;
  created.export_file_prefix = Layout::export_filename_prefix(manifest);
  created.export_file_name = Layout::export_filename(manifest);
  return created;
}

fs::path Intake::free_name_beside(const fs::path& taken) const {
  for (int n = 2;; ++n) {
    auto candidate = numbered_version(taken, n);
    if (!file_identity(candidate, Links::refuse) && !downloads_in_flight_.contains(candidate)) {
      return candidate;
    }
  }
}

std::vector<fs::path> Intake::write_keeping_earlier(const HandoffPlaces& places,
                                                    const HandoffManifest& manifest) {
  if (!manifest.canvas_key.empty()) {
    MutexLock manifest_lock(manifest_locks_.of(places.manifest));
    write_manifest(places.manifest, manifest);
    return {places.manifest};
  }
  // The folder's "manifest.json" is its latest handoff's; an earlier handoff of the task keeps
  // its own file in "manifests", with its token, return address and returns.
  const auto own_aside =
      HandoffCatalog::earlier_manifest_file(places.handoff_dir, manifest.handoff_id);
  StripedLocks::PairHold held(manifest_locks_, places.manifest, own_aside);

  std::optional<HandoffManifest> current;
  if (const auto id = file_identity(places.manifest); id && id->regular) {
    try {
      current = read_manifest(places.manifest);
    } catch (const BridgeError&) {
      // Not a handoff's record: replaced, as a manifest of this place always was.
    }
  }
  std::vector<fs::path> touched{places.manifest};
  auto target = places.manifest;
  std::optional<fs::path> moved;
  if (current && catalog_.name_key(current->handoff_id) != catalog_.name_key(manifest.handoff_id)) {
    if (manifest.created_at >= current->created_at) {
      moved = HandoffCatalog::earlier_manifest_file(places.handoff_dir, current->handoff_id);
      create_folders(moved->parent_path());
      write_manifest(*moved, *current);
      touched.push_back(*moved);
    } else {
      target = own_aside;
      create_folders(target.parent_path());
      touched.push_back(target);
    }
  }
  try {
    write_manifest(target, manifest);
  } catch (...) {
    if (moved) remove_file(*moved);
    throw;
  }
  // One file per handoff: a copy of this one kept aside before goes once it is written here.
  if (target != own_aside && file_identity(own_aside, Links::refuse)) {
    remove_file(own_aside);
    touched.push_back(own_aside);
  }
  return touched;
}

void Intake::remove_made_folders(const fs::path& handoff_dir, std::vector<fs::path>& made) {
  if (folder_claims_.contains(handoff_dir)) return;
  // Deepest first; a folder that holds anything by now stays.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    remove_file(*it);
  }
  made.clear();
}

std::string Intake::bearer_for(const std::string& url) const {
  if (!config_.access_token.empty() && http_origin(url) == platform_origin(config_) &&
      !http_origin(url).empty()) {
    return config_.access_token;
  }
  return {};
}

void Intake::wait_while_paused(const HandoffManifest& manifest) {
  if (pause_ == nullptr || !pause_->paused()) return;
  activity_.event(EventLevel::info, "download_paused", {{"handoff", manifest.handoff_id}});
  if (!pause_->wait_while_paused(abandon_downloads_)) {
    throw TransferError("the bridge stopped while downloads were paused");
  }
}

void Intake::tell_downloaded(const HandoffManifest& manifest, std::int64_t bytes, double seconds) {
  activity_.event(
      EventLevel::info, "download_finished",
      {{"handoff", manifest.handoff_id},
       {"bytes", std::to_string(bytes)},
       {"seconds", format_fixed(seconds, 3)},
       {"mib_per_s",
        format_fixed(static_cast<double>(bytes) / (1 << 20) / std::max(seconds, 1e-6), 1)}});
}

std::unique_ptr<NewFile> Intake::download_source(const HandoffManifest& manifest,
                                                 const fs::path& target) {
  const auto source_url = this->source_url(manifest);
  create_folders(target.parent_path());
  const SourceRequest request{manifest.handoff_id, source_url, bearer_for(source_url), target};
  const SourceFetch fetch(http_, activity_, clock_);
  {
    // What a killed download left behind must not stand in the way of this one, unless this
    // one takes it up; a download of the same name still running here keeps its file.
    MutexLock lock(handoff_lock_);
    if (downloads_in_flight_[target]++ == 0) fetch.clear_partials(request);
  }
  struct InFlight {
    Intake& intake;
    const fs::path& target;
    ~InFlight() {
      MutexLock lock(intake.handoff_lock_);
      if (--intake.downloads_in_flight_[target] == 0) intake.downloads_in_flight_.erase(target);
    }
  } in_flight{*this, target};

  const auto before_writing = [&](std::optional<std::int64_t> remaining) {
    if (file_identity(target, Links::refuse)) {
      throw NameConflict::source_exists(path_to_utf8(target));
    }
    refuse_beyond_free_space(target.parent_path(), remaining);
  };
  const auto shown_url = loggable_url(source_url);
  activity_.handoff_names(manifest.handoff_id, names_of(manifest));
  wait_while_paused(manifest);
  activity_.event(EventLevel::info, "download_started",
                  {{"handoff", manifest.handoff_id}, {"url", shown_url}});
  const auto transfer =
      activity_.begin_transfer("download", manifest.handoff_id, path_to_utf8(target.filename()));
  const double started = clock_.steady_seconds();
  try {
    // A trickle below 1 KiB/s would hold its request's thread for as long as the sender likes.
    auto fetched = fetch.fetch(request, before_writing,
                               TransferLimits{120, 1024, &abandon_downloads_, transfer->counter()});
    tell_downloaded(manifest, transfer->counter()->done.load(), clock_.steady_seconds() - started);
    return fetched;
  } catch (const TransferError& e) {
    activity_.event(EventLevel::error, "download_failed",
                    {{"handoff", manifest.handoff_id},
                     {"url", shown_url},
                     {"error", e.what()},
                     {"kind", std::string(kind_name(e.kind()))},
                     {"status", e.status() != 0 ? std::to_string(e.status()) : std::string()}});
    throw;
  } catch (const std::exception& e) {
    activity_.event(EventLevel::error, "download_failed",
                    {{"handoff", manifest.handoff_id}, {"url", shown_url}, {"error", e.what()}});
    throw;
  }
}

json::object Intake::check_source_name(const json::object& payload) const {
  refuse_nul_characters(payload);
  const auto text = [&](std::string_view name) {
    const auto* value = member(payload, name);
    if (is_empty_value(value)) return std::string();
    return value->is_string() ? std::string(value->get_string()) : payload_text(value, name);
  };
  json::object out;
  const auto canvas = Layout::safe_canvas_key(text("canvasKey"));
  if (canvas.empty()) {
    out["available"] = true;
    out["sourcePath"] = "";
    return out;
  }
  const auto name = Layout::safe_source_name(text("sourceFileName"));
  const auto target =
      layout_.workspace().handoffs_dir / path_from_utf8(canvas) / "source" / path_from_utf8(name);
  std::error_code ec;
  out["available"] = !fs::exists(fs::symlink_status(target, ec));
  out["sourcePath"] = path_to_utf8(target);
  out["sourceFileName"] = name;
  return out;
}

}  // namespace bridge
