/*
 * Keeps what the scanner knows of each export in `records_`, under the id shared through `paths_`,
 * and reports changes of state to `activity_`. `of` creates a record by holding the path as
 * kScanned, and lookups answer only while that hold lasts. `waiting_` repeats part of a record's
 * standing by id, so `standing_changed` has to be called after the standing changes. `note_failed`
 * adds the details of a failed return and goes through `note`, which stores the state and drops
 * some repeats.
 */
#include "agent/exports/export_records.h"

#include <algorithm>

#include "agent/common/path_text.h"
#include "agent/common/text.h"

namespace bridge {
namespace fs = std::filesystem;

ExportRecord& ExportRecords::of(const fs::path& path) {
  const auto id = paths_.hold(path_view(path), ExportPaths::kScanned);
  if (id >= records_.size()) records_.resize(id + 1);
  return records_[id];
}

const ExportRecord* ExportRecords::find(const fs::path& path) const {
  const auto id = paths_.find(path_view(path));
  return paths_.held(id, ExportPaths::kScanned) ? &records_[id] : nullptr;
}

void ExportRecords::forget(const fs::path& path) {
  if (const auto id = paths_.find(path_view(path)); paths_.held(id, ExportPaths::kScanned)) {
    // Cleared while the id is still held: once released it may name another path, which would
    // otherwise start with this record and its waiting mark.
    records_[id] = ExportRecord{};
    waiting_.erase(id);
    paths_.release(id, ExportPaths::kScanned);
  }
}

void ExportRecords::standing_changed(const fs::path& path, const ExportRecord& record) {
  const auto id = paths_.find(path_view(path));
  if (!paths_.held(id, ExportPaths::kScanned)) return;
  if (record.standing.waiting()) {
    waiting_.insert(id);
  } else {
    waiting_.erase(id);
  }
}

std::vector<fs::path> ExportRecords::matched_none_or(const std::set<std::size_t>& changed) const {
  std::vector<fs::path> out;
  for (const auto id : paths_.held_by(ExportPaths::kScanned)) {
    const auto& record = records_[id];
    // A `manifest` of 0 is listed whatever changed: with `changed` holding 3, records with 0 and 3
    // are returned and one with 5 is not.
    if (record.manifest == 0 || changed.count(record.manifest) > 0) out.push_back(paths_.path(id));
  }
  return out;
}

void ExportRecords::note(const fs::path& path, const std::string& handoff_id, const char* state,
                         const std::string& reason, EventFields extra, ExportDetails details) {
  auto& shown = of(path);
  const std::string_view word = state;
  const bool lasting = word == "returned" || word == "unmatched" || word == "skipped";
  // These states are told once in a row for the same handoff; others, such as "failed", go on to
  // `export_state` even when repeated.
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

void ExportRecords::note_failed(const fs::path& path, const ReturnEntry& entry) {
  // An attempt due at 1000 and noted at 940 has 60 seconds left; an overdue one shows 0 instead of
  // a negative time.
  EventFields extra = {
      {"attempts", std::to_string(entry.attempts)},
      {"next_attempt_in",
       format_fixed(std::max(0.0, entry.next_attempt - clock_.wall_seconds()), 0)}};
  if (entry.last.status != 0) extra.push_back({"status", std::to_string(entry.last.status)});
  if (!entry.last.reply.empty()) extra.push_back({"reply", entry.last.reply});
  if (!entry.last.kind.empty()) extra.push_back({"kind", entry.last.kind});
  // The details carry the absolute time of the next attempt, while the event's fields carry the
  // time left.
  note(path, entry.handoff_id, "failed", entry.last.reason, std::move(extra),
       {entry.attempts,
        entry.next_attempt,
        entry.last.status,
        entry.last.reply,
        {},
        entry.last.kind});
}

}  // namespace bridge
