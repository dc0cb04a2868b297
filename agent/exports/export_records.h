#pragma once
// What the export scan keeps about each export file, one record per export by its id among
// the tracker's paths (a studio keeps tens of thousands): the state last shown and for whom,
// the manifest file that matched it, and what its readiness remembers between looks. Showing
// a state goes through here, so that a state that stays ("returned", "unmatched", "skipped")
// is shown and logged once however often the export is seen. Belongs to the watcher thread;
// not thread-safe.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/exports/export_paths.h"
#include "agent/exports/readiness.h"
#include "agent/exports/return_schedule.h"
#include "agent/platform/system/clock.h"

namespace bridge {

struct ExportRecord {
  // One of the fixed state words, as last shown.
  const char* state = "";
  // The hash of the matching manifest file's path; 0: none matched.
  std::size_t manifest = 0;
  std::string handoff_id;
  ExportStanding standing;
};

class ExportRecords final {
 public:
  ExportRecords(ExportPaths& paths, Activity& activity, const Clock& clock)
      : paths_(paths), activity_(activity), clock_(clock) {}

  // The record of the export at `path`, made when there is none.
  ExportRecord& of(const std::filesystem::path& path);
  // The record of the export at `path`, or null when there is none.
  const ExportRecord* find(const std::filesystem::path& path) const;
  // Forgets the export at `path` (gone, or renamed: its new name is another export).
  void forget(const std::filesystem::path& path);

  // Tells the records that `record` (of the export at `path`) may have begun or ended a wait;
  // called after each change to its standing.
  void standing_changed(const std::filesystem::path& path, const ExportRecord& record);
  // Calls `each(path, record)` for every export whose readiness waits for something (to stand
  // still, or for its writer).
  template <typename Each>
  void for_each_waiting(const Each& each) {
    for (const auto id : waiting_) each(paths_.path(id), records_[id]);
  }
  template <typename Each>
  void for_each_waiting(const Each& each) const {
    for (const auto id : waiting_) each(records_[id]);
  }
  // The exports that matched no manifest, or one of the manifest files whose paths hash to
  // `changed` (a rare collision costs one export a needless look, nothing more).
  std::vector<std::filesystem::path> matched_none_or(const std::set<std::size_t>& changed) const;

  // Shows an export's state in the feed, and logs it when it changed.
  void note(const std::filesystem::path& path, const std::string& handoff_id, const char* state,
            const std::string& reason = {}, EventFields extra = {}, ExportDetails details = {});
  // Shows a return that failed and when it is tried again.
  void note_failed(const std::filesystem::path& path, const ReturnEntry& entry);

 private:
  ExportPaths& paths_;
  Activity& activity_;
  const Clock& clock_;
  std::vector<ExportRecord> records_;
  // The ids of the records whose standing waits: few, so that a pass looks at them alone.
  std::set<ExportPaths::Id> waiting_;
};

}  // namespace bridge
