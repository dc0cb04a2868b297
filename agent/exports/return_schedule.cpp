#include "agent/exports/return_schedule.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <iterator>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {
// Attempts are counted up to this; a store claiming more was not written by the bridge.
constexpr int kMaxAttemptsCounted = 1000000;
// Room for many thousands of failing exports.
constexpr std::int64_t kMaxStoreBytes = std::int64_t{16} << 20;

double pause_after(int attempts, double stable_seconds) {
  // The first attempts follow one another at the stability wait's pace; once that many have
  // failed, the pauses begin.
  if (attempts < ReturnSchedule::kQuickAttempts) {
    return std::max(ReturnSchedule::kShortestPause, stable_seconds);
  }
  const auto count = static_cast<int>(std::size(ReturnSchedule::kPauses));
  const int step = std::min(attempts - ReturnSchedule::kQuickAttempts, count - 1);
  return ReturnSchedule::kPauses[step];
}
}  // namespace

ReturnSchedule::ReturnSchedule(fs::path store) : store_(std::move(store)) {
  if (store_.empty() || !file_identity(store_)) return;
  try {
    const auto value = parse_json(read_file(store_, kMaxStoreBytes));
    for (const auto& item : value.at("returns").as_array()) {
      const auto& e = item.as_object();
      ReturnEntry entry;
      entry.handoff_id = std::string(e.at("handoff").as_string());
      entry.identity.device = e.at("device").to_number<std::uint64_t>();
      entry.identity.inode = e.at("inode").to_number<std::uint64_t>();
      entry.identity.size = e.at("size").to_number<std::int64_t>();
      entry.identity.modified_ns = e.at("modified_ns").to_number<std::int64_t>();
      entry.identity.changed_ns = e.at("changed_ns").to_number<std::int64_t>();
      entry.identity.regular = true;
      entry.attempts = e.at("attempts").to_number<int>();
      if (entry.attempts < 0 || entry.attempts > kMaxAttemptsCounted) {
        throw JsonError("a return's attempts are out of range");
      }
      if (const auto* last = e.if_contains("last_attempt")) {
        entry.last_attempt = last->to_number<double>();
      }
      entry.next_attempt = e.at("next_attempt").to_number<double>();
      entry.skipped = e.at("skipped").as_bool();
      entry.last.reason = std::string(e.at("reason").as_string());
      entry.last.status = e.at("status").to_number<long>();
      entry.last.reply = std::string(e.at("reply").as_string());
      // Absent from the stores of bridges that did not tell failures by kind.
      if (const auto* kind = e.if_contains("kind"))
        entry.last.kind = std::string(kind->as_string());
      entries_[path_from_utf8(e.at("path").as_string())] = std::move(entry);
    }
  } catch (const std::exception& e) {
    // Only the pauses are lost: every failing export is offered again as after a first failure.
    load_error_ = e.what();
    entries_.clear();
  }
}

std::optional<ReturnEntry> ReturnSchedule::entry(const fs::path& path, const FileIdentity& id) {
  MutexLock lock(mutex_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.identity != id) {
    entries_.erase(it);
    changed_ = true;
    return std::nullopt;
  }
  return it->second;
}

void ReturnSchedule::attempting(const fs::path& path, const std::string& handoff_id,
                                const FileIdentity& id, double now, double stable_seconds) {
  MutexLock lock(mutex_);
  auto& entry = entries_[path];
  if (entry.identity != id || entry.handoff_id != handoff_id) entry = ReturnEntry{};
  entry.handoff_id = handoff_id;
  entry.identity = id;
  // Past the count, the pause is the last one whatever the count: it need not grow.
  entry.attempts = std::min(entry.attempts + 1, kMaxAttemptsCounted);
  entry.skipped = false;
  entry.last_attempt = now;
  // Kept from the beginning until the attempt ends, so that one cut short by a crash still
  // pauses after a restart.
  entry.next_attempt = now + pause_after(entry.attempts, stable_seconds);
  entry.pause = entry.next_attempt - now;
  changed_ = true;
}

ReturnEntry ReturnSchedule::failed(const fs::path& path, ReturnFailure failure, double now) {
  MutexLock lock(mutex_);
  auto& entry = entries_[path];
  entry.last = std::move(failure);
  entry.next_attempt = std::max(entry.next_attempt, now + entry.pause);
  changed_ = true;
  return entry;
}

double ReturnSchedule::last_attempt(const fs::path& path) const {
  MutexLock lock(mutex_);
  const auto it = entries_.find(path);
  return it == entries_.end() ? 0.0 : it->second.last_attempt;
}

void ReturnSchedule::skip(const fs::path& path, const std::string& handoff_id,
                          const FileIdentity& id) {
  MutexLock lock(mutex_);
  auto& entry = entries_[path];
  if (entry.identity != id) entry = ReturnEntry{};
  entry.handoff_id = handoff_id;
  entry.identity = id;
  entry.skipped = true;
  changed_ = true;
}

bool ReturnSchedule::make_due(const fs::path& path) {
  MutexLock lock(mutex_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  it->second.skipped = false;
  it->second.next_attempt = 0;
  changed_ = true;
  return true;
}

void ReturnSchedule::forget(const fs::path& path) {
  MutexLock lock(mutex_);
  if (entries_.erase(path) > 0) changed_ = true;
}

bool ReturnSchedule::knows(const fs::path& path) const {
  MutexLock lock(mutex_);
  return entries_.count(path) > 0;
}

void ReturnSchedule::request(const fs::path& path, ReturnRequest what) {
  std::function<void()> listener;
  {
    MutexLock lock(mutex_);
    requests_.emplace_back(path, what);
    listener = request_listener_;
  }
  if (listener) listener();
}

void ReturnSchedule::on_request(std::function<void()> listener) {
  MutexLock lock(mutex_);
  request_listener_ = std::move(listener);
}

std::vector<std::pair<fs::path, ReturnRequest>> ReturnSchedule::take_requests() {
  MutexLock lock(mutex_);
  return std::exchange(requests_, {});
}

bool ReturnSchedule::has_requests() const {
  MutexLock lock(mutex_);
  return !requests_.empty();
}

void ReturnSchedule::handoff_posted(const std::string& handoff_id) {
  MutexLock lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.handoff_id == handoff_id) {
      it = entries_.erase(it);
      changed_ = true;
    } else {
      ++it;
    }
  }
}

std::vector<fs::path> ReturnSchedule::due(double now) const {
  MutexLock lock(mutex_);
  std::vector<fs::path> out;
  for (const auto& [path, entry] : entries_) {
    if (!entry.skipped && entry.next_attempt <= now) out.push_back(path);
  }
  return out;
}

std::optional<double> ReturnSchedule::next_due() const {
  MutexLock lock(mutex_);
  std::optional<double> earliest;
  for (const auto& [path, entry] : entries_) {
    if (entry.skipped) continue;
    if (!earliest || entry.next_attempt < *earliest) earliest = entry.next_attempt;
  }
  return earliest;
}

void ReturnSchedule::save() {
  MutexLock saving(save_mutex_);
  json::object store;
  {
    MutexLock lock(mutex_);
    if (store_.empty() || !changed_) return;
    json::array entries;
    for (const auto& [path, entry] : entries_) {
      const auto name = path_to_utf8(path);
      // Only names that are valid UTF-8 are ever scheduled; this keeps the store readable.
      if (!is_valid_utf8(name)) continue;
      json::object e;
      e["path"] = name;
      e["handoff"] = entry.handoff_id;
      e["device"] = entry.identity.device;
      e["inode"] = entry.identity.inode;
      e["size"] = entry.identity.size;
      e["modified_ns"] = entry.identity.modified_ns;
      e["changed_ns"] = entry.identity.changed_ns;
      e["attempts"] = entry.attempts;
      e["last_attempt"] = entry.last_attempt;
      e["next_attempt"] = entry.next_attempt;
      e["skipped"] = entry.skipped;
      e["reason"] = entry.last.reason;
      e["status"] = entry.last.status;
      e["reply"] = entry.last.reply;
      e["kind"] = entry.last.kind;
      entries.push_back(std::move(e));
    }
    store["returns"] = std::move(entries);
    changed_ = false;
  }
  try {
    write_json_file(store_, store);
  } catch (...) {
    MutexLock lock(mutex_);
    changed_ = true;
    throw;
  }
}

}  // namespace bridge
