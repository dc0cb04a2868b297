// spdlog and fmt are used from their headers alone, so that every build, Windows included,
// gets the same logger without a compiled library.
#define SPDLOG_HEADER_ONLY
#define FMT_HEADER_ONLY
#include "agent/activity/activity.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <set>
#include <utility>

#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/clock.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The live file and four older ones make five files of 5,242,880 bytes, so the log takes about 25
// MiB of disk at most.
constexpr std::size_t kLogFileBytes = 5u << 20;
constexpr std::size_t kOlderLogFiles = 4;

// Gives the level's text both for the log line and for "level" in the feed, so a changed word here
// changes both.
std::string_view level_name(EventLevel level) {
  switch (level) {
    case EventLevel::info:
      return "INFO";
    case EventLevel::warning:
      return "WARN";
    case EventLevel::error:
      return "ERROR";
  }
  // Reached by a value outside the three enumerators. The switch has no default, so a compiler can
  // warn when a new level is left out.
  return "INFO";
}

// A value as it stands after "key=": quoted when it holds spaces, quotes or line breaks, so
// that every line splits back into its fields.
std::string field_text(std::string_view value) {
  // An empty value counts as not plain and is written as key="", so the field still shows that it
  // has a value.
  const bool plain = !value.empty() && value.find_first_of(" \t\r\n\"=") == std::string_view::npos;
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    // Escapes exist only inside quotes: C:\a is plain and stays as it is, while C:\a b becomes
    // "C:\\a b". A reader of the log unescapes quoted values alone.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The handoff's names beside an item of the feed that names its handoff; empty texts when
// they are not known.
void add_names(json::object& item, const std::map<std::string, HandoffNames, std::less<>>& names,
               std::string_view handoff_id) {
  static const HandoffNames kNone;
  // The lookup comes before the first insertion: exports_feed passes a view of the item's own
  // "handoffId", and adding members may move that string.
  const auto found = names.find(handoff_id);
  const auto& n = found != names.end() ? found->second : kNone;
  item["projectName"] = n.project_name;
  item["episodeCode"] = n.episode_code;
  item["sceneCode"] = n.scene_code;
  item["taskNo"] = n.task_no;
  item["suggestedName"] = n.suggested_name;
}

// Activity keeps a reference to its clock, so the default one is a static, built on first use and
// alive until the program ends.
const Clock& system_clocks() {
  static const SystemClock clock;
  return clock;
}

}  // namespace

// Holds the way to the log file. A null logger_ stands for "no log": opening leaves it null on
// failure, and write then returns at once, so callers need not ask whether there is a file.
class Activity::Sink {
 public:
  explicit Sink(const fs::path& file) {
    if (file.empty()) return;
    try {
      create_folders(file.parent_path());
      // The _mt sink takes a lock of its own. That is needed because Activity::event writes its
      // line before it holds mutex_, so several threads may write at once.
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          spdlog::filename_t(file.native()), kLogFileBytes, kOlderLogFiles);
      logger_ = std::make_shared<spdlog::logger>("bridge", std::move(sink));
      // The pattern puts only the time and its offset before the line; the level is already part
      // of the text that event builds.
      logger_->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %v");
      // Each line reaches the file at once: the log is read when something went wrong.
      logger_->flush_on(spdlog::level::trace);
    } catch (const std::exception&) {
      logger_.reset();  // the bridge works on without a log file
    }
  }
  void write(const std::string& line) {
    if (!logger_) return;
    try {
      // Every line goes out at spdlog's info level, errors too, as the real level is in the text.
      // Passed as a single argument, the line is not read as a format string, so braces in it stay
      // as they are.
      logger_->info(line);
    } catch (const std::exception&) {
    }
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

// boost::json's allocations, taken from the feed's pool.
class Activity::JsonPool final : public boost::json::memory_resource {
 public:
  explicit JsonPool(std::pmr::memory_resource& pool) : pool_(pool) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    return pool_.allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    pool_.deallocate(p, bytes, alignment);
  }
  // Two resources are equal only when they are the same object. boost::json hands memory over on a
  // move when the resources are equal and copies otherwise, so values built on storage_ move into
  // one another without copying.
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }
  std::pmr::memory_resource& pool_;
};

// storage_ points to the JSON pool without owning it, and the JSON pool refers to pool_. The
// members are therefore declared in that order, before events_ and exports_: these are destroyed
// first, while the memory they give back still has its pool.
Activity::Activity(const fs::path& log_file, const Clock& clock)
    : clock_(clock),
      sink_(std::make_unique<Sink>(log_file)),
      json_pool_(std::make_unique<JsonPool>(pool_)),
      storage_(json_pool_.get()) {}
Activity::Activity(const fs::path& log_file) : Activity(log_file, system_clocks()) {}
// Defined here because Sink and JsonPool are complete types only in this file, which the
// unique_ptr members need to delete them.
Activity::~Activity() = default;

// Works in three steps: the line is logged without mutex_, the entry is added to the history under
// it, and the listener is called after it is released. Only field values are cleaned for display;
// the name and the keys are written as given.
void Activity::event(EventLevel level, std::string_view name, const EventFields& fields,
                     bool in_feed) {
  std::string line(level_name(level));
  line += ' ';
  line += name;
  // The cleaned values are kept for the feed's entry, so text_for_people runs once for each field.
  // The log gets them quoted where needed, the feed without quotes.
  std::vector<std::string> values;
  values.reserve(fields.size());
  for (const auto& field : fields) {
    const auto& value = values.emplace_back(text_for_people(field.value));
    line += ' ';
    line += field.key;
    line += '=';
    line += field_text(value);
  }
  sink_->write(line);
  // An event for the log alone ends here, so the listener does not hear of it either.
  if (!in_feed) return;
  const double now = clock_.wall_seconds();
  std::shared_ptr<const Listener> listener;
  {
    // Built under the lock, where the pool is taken at each allocation without waiting: built
    // outside it, the entries of a stream of requests had their threads queue for the pool
    // one allocation after another.
    MutexLock lock(mutex_);
    json::object entry(storage_);
    entry["time"] = now;
    entry["level"] = level_name(level);
    entry["event"] = name;
    json::object shown(storage_);
    // When a key comes twice the feed keeps the last value, while the log line shows both.
    for (std::size_t i = 0; i < fields.size(); ++i) shown[fields[i].key] = std::move(values[i]);
    entry["fields"] = std::move(shown);
    // The older failures go before the new entry is added; the other way round, the new one would
    // match its own path and be removed too.
    if (name == "export_failed")
      drop_failures_of(entry.at("fields").as_object().if_contains("path"));
    events_.push_front(std::move(entry));
    // Each call adds one entry, so taking one off the back is enough: the 201st pushes out the
    // oldest.
    if (events_.size() > kEventsKept) events_.pop_back();
    // The shared pointer keeps the listener alive through the call below, even if set_listener
    // replaces it meanwhile. Calling it without mutex_ lets it use this object's methods without
    // waiting for itself.
    listener = listener_;
  }
  if (listener) (*listener)(level, name, fields);
}

void Activity::drop_failures_of(const json::value* path) {
  if (path == nullptr) return;
  // `path` points into the entry that event is still building, which is not in events_ yet, so
  // erasing here cannot invalidate it. Failures logged without a "path" field are left in place.
  std::erase_if(events_, [path](const json::object& e) {
    if (e.at("event") != "export_failed") return false;
    const auto* other = e.at("fields").as_object().if_contains("path");
    return other != nullptr && *other == *path;
  });
}

void Activity::set_listener(Listener listener) {
  MutexLock lock(mutex_);
  // An empty function is stored as null, so event needs to test the pointer only.
  listener_ = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
}

Activity::Transfer::Transfer(Activity& activity, std::shared_ptr<TransferCounter> counter)
    : activity_(activity), counter_(std::move(counter)) {}

// The entry is found by its counter, which is unique to one transfer: two transfers of the same
// file end separately. The handle refers to the Activity, which must therefore outlive it.
Activity::Transfer::~Transfer() {
  MutexLock lock(activity_.mutex_);
  activity_.transfers_.remove_if(
      [this](const TransferEntry& entry) { return entry.counter == counter_; });
}

std::unique_ptr<Activity::Transfer> Activity::begin_transfer(std::string kind,
                                                             std::string handoff_id,
                                                             std::string file) {
  // The counter is shared by the list's entry and the handle. Its numbers are atomic, so progress
  // can be reported without mutex_ while the feed reads them.
  auto counter = std::make_shared<TransferCounter>();
  {
    MutexLock lock(mutex_);
    transfers_.push_back({std::move(kind), text_for_people(handoff_id), text_for_people(file),
                          clock_.wall_seconds(), counter});
  }
  return std::make_unique<Transfer>(*this, std::move(counter));
}

bool Activity::knows_export(const fs::path& path) const {
  MutexLock lock(mutex_);
  return exports_.find(path_view(path)) != exports_.end();
}

void Activity::forget_export(const fs::path& path) {
  MutexLock lock(mutex_);
  // Removed through the iterator, since the lookup by view needs no key to be built. A path that
  // is not known is no error.
  if (const auto known = exports_.find(path_view(path)); known != exports_.end()) {
    exports_.erase(known);
  }
}

void Activity::handoff_names(const std::string& handoff_id, HandoffNames names) {
  // An export without a handoff may carry an empty id; names stored under it would appear beside
  // all such exports.
  if (handoff_id.empty()) return;
  for (auto* text : {&names.project_name, &names.episode_code, &names.scene_code, &names.task_no,
                     &names.suggested_name}) {
    *text = text_for_people(*text, 200);
  }
  MutexLock lock(mutex_);
  names_.insert_or_assign(handoff_id, std::move(names));
  // Names of handoffs that nothing shown refers to any more are let go now and then.
  if (names_.size() <= 2 * kExportsKept) return;
  // The set holds views into exports_ and transfers_. They stay valid because mutex_ is held and
  // neither container changes before the set is gone.
  std::set<std::string_view> used;
  for (const auto& [path, e] : exports_) used.insert(e.item.at("handoffId").as_string());
  for (const auto& t : transfers_) used.insert(t.handoff_id);
  std::erase_if(names_, [&](const auto& entry) { return used.count(entry.first) == 0; });
}

void Activity::platform_contact(bool reached, std::string error) {
  MutexLock lock(mutex_);
  platform_reached_ = reached;
  platform_checked_ = clock_.wall_seconds();
  // Success clears the old error, whatever text was passed, so attention and the feed do not show
  // a reason that no longer holds.
  platform_error_ = reached ? std::string() : text_for_people(error, 300);
}

void Activity::setup(std::string platform_address, std::vector<KeptMember> kept) {
  for (auto& member : kept) {
    member.name = text_for_people(member.name, 200);
    member.kept_in = text_for_people(member.kept_in);
  }
  MutexLock lock(mutex_);
  // Even an empty address sets the optional. This is how attention tells "no platform configured"
  // from "setup not called yet".
  platform_address_ = text_for_people(platform_address);
  kept_ = std::move(kept);
}

void Activity::workspace_problem(std::string problem) {
  MutexLock lock(mutex_);
  // An empty text clears the problem, and the feed's "writable" follows from it.
  workspace_problem_ = text_for_people(problem, 300);
}

// Runs without mutex_: it touches only its arguments and storage_, whose pool has its own lock.
// The members are present in every state, with null where there is nothing to tell.
json::object Activity::export_item(const fs::path& path, std::string_view handoff_id,
                                   const std::string& state, const std::string& reason,
                                   const ExportDetails& details, double now) const {
  json::object item(storage_);
  // The path names the export for the page's actions; what the page shows is `shownPath`.
  item["path"] = path_to_utf8(path);
  item["shownPath"] = text_for_people(path_to_utf8(path));
  item["handoffId"] = text_for_people(handoff_id);
  item["state"] = state;
  item["reason"] = reason;
  item["attempts"] = details.attempts;
  if (details.next_attempt > 0) {
    item["nextAttempt"] = details.next_attempt;
  } else {
    item["nextAttempt"] = nullptr;
  }
  if (details.platform_status != 0) {
    item["platformStatus"] = details.platform_status;
  } else {
    item["platformStatus"] = nullptr;
  }
  item["platformReply"] = details.platform_reply;
  if (details.unfinished.empty()) {
    item["unfinished"] = nullptr;
  } else {
    item["unfinished"] = details.unfinished;
  }
  item["updated"] = now;
  item["fileName"] = text_for_people(path_to_utf8(path.filename()));
  // The look starts out equal to the state; show_export changes it when an export that failed is
  // being tried again.
  item["look"] = state;
  item["retrying"] = false;
  // The failure is a copy of its own, so that show_export can carry it over to later items whose
  // reason and attempts are different.
  if (state == "failed") {
    json::object failure(storage_);
    failure["reason"] = reason;
    failure["platformStatus"] = item["platformStatus"];
    failure["platformReply"] = details.platform_reply;
    failure["attempts"] = details.attempts;
    failure["nextAttempt"] = item["nextAttempt"];
    if (details.failure_kind.empty()) {
      failure["kind"] = nullptr;
    } else {
      failure["kind"] = details.failure_kind;
    }
    item["lastFailure"] = std::move(failure);
  } else {
    item["lastFailure"] = nullptr;
  }
  return item;
}

bool Activity::show_export(const fs::path& path, json::object item, const std::string& state,
                           const std::string& reason, int attempts, double now) {
  // Compares the new item with the one shown and decides whether it is news. For example, "failed"
  // after 2 attempts, then "uploading", is news and is shown with look "failed" and retrying true;
  // "failed" after 3 attempts is news again.
  auto known = exports_.find(path_view(path));
  if (known != exports_.end()) {
    auto& shown = known->second.item;
    // A failing export that is tried again stays failed to people until an attempt ends
    // otherwise: its row does not flip to "sending" and back at every attempt.
    if ((state == "uploading" || state == "waiting") && shown.at("look") == "failed") {
      item["look"] = "failed";
      item["retrying"] = state == "uploading";
      item["lastFailure"] = shown.at("lastFailure");
    }
    // The number of attempts counts as well, so a second failure for the same reason is still
    // reported.
    const bool same = shown.at("state") == state.c_str() && shown.at("reason") == reason.c_str() &&
                      shown.at("attempts") == attempts;
    // "waiting" right after "failed" is dropped whole: the shown item keeps its state, reason and
    // next attempt.
    if (same || (shown.at("state") == "failed" && state == "waiting")) {
      // The same news: its details (the next attempt, the platform's answer) are kept fresh.
      if (same) {
        // The old time is kept, so "updated" tells when the state was reached and not when it was
        // last reported. The entry's own `updated`, which decides what is evicted, stays as well.
        item["updated"] = shown.at("updated");
        shown = std::move(item);
      }
      return false;
    }
    known->second = {std::move(item), now};
  } else {
    exports_.try_emplace(PathText(path_view(path), &pool_), ExportEntry{std::move(item), now});
  }
  // At most one export was added, so removing one restores the limit: 501 become 500. The one
  // whose last news is oldest goes.
  if (exports_.size() > kExportsKept) {
    const auto oldest = std::min_element(
        exports_.begin(), exports_.end(),
        [](const auto& a, const auto& b) { return a.second.updated < b.second.updated; });
    exports_.erase(oldest);
  }
  return true;
}

bool Activity::export_state(const fs::path& path, std::string handoff_id, std::string state,
                            std::string reason, ExportDetails details) {
  // Cleaned before the comparison in show_export, which sets it against the cleaned text shown
  // before. A raw reason holding a URL with a query would differ at every report and always count
  // as news.
  reason = text_for_people(reason);
  details.platform_reply = text_for_people(details.platform_reply, 200);
  const double now = clock_.wall_seconds();
  auto item = export_item(path, handoff_id, state, reason, details, now);
  MutexLock lock(mutex_);
  return show_export(path, std::move(item), state, reason, details.attempts, now);
}

void Activity::scan_finished(double started, double seconds, std::string error) {
  MutexLock lock(mutex_);
  last_scan_ = started;
  last_scan_seconds_ = seconds;
  // A pass without an error empties this text, which ends the "watcher" warning in attention.
  last_scan_error_ = text_for_people(error);
}

json::array Activity::transfers_feed(double now) const {
  json::array transfers;
  for (const auto& t : transfers_) {
    json::object item;
    item["kind"] = t.kind;
    item["handoffId"] = t.handoff_id;
    item["file"] = t.file;
    const auto done = t.counter->done.load();
    const auto total = t.counter->total.load();
    item["bytesDone"] = done;
    // A negative total means that the size is not known; the size and the time left are then null.
    if (total >= 0) {
      item["bytesTotal"] = total;
    } else {
      item["bytesTotal"] = nullptr;
    }
    // At least a millisecond, so that a transfer just begun, or a clock set back, gives no
    // division by zero or negative rate. The rate is the average since the start: 1000 of 5000
    // bytes after 2 seconds make 500 a second, with 8 seconds left.
    const double seconds = std::max(now - t.started, 1e-3);
    const double rate = static_cast<double>(done) / seconds;
    item["bytesPerSecond"] = rate;
    // With nothing transferred yet the rate is 0 and the time left would be infinite, which JSON
    // cannot express.
    if (total >= 0 && rate > 0) {
      item["secondsLeft"] = static_cast<double>(std::max<std::int64_t>(0, total - done)) / rate;
    } else {
      item["secondsLeft"] = nullptr;
    }
    // Names are looked up for each feed, so those learned after the transfer began appear in the
    // next one.
    add_names(item, names_, t.handoff_id);
    transfers.push_back(std::move(item));
  }
  return transfers;
}

json::array Activity::exports_feed(bool& troubled) const {
  json::array exports;
  for (const auto& [path, e] : exports_) {
    json::object item = e.item;
    add_names(item, names_, item.at("handoffId").as_string());
    // Goes by the look, not the state, so a failed export counts as trouble during its next
    // attempt too. The flag is only ever raised here; the caller starts it at false.
    troubled = troubled || item.at("look") == "failed" || item.at("look") == "incomplete";
    exports.push_back(std::move(item));
  }
  return exports;
}

json::object Activity::platform_feed() const {
  json::object platform;
  // Null until the first contact, so a page can tell "not tried yet" from "not reached".
  if (platform_reached_) {
    platform["reached"] = *platform_reached_;
  } else {
    platform["reached"] = nullptr;
  }
  platform["checked"] = platform_checked_;
  platform["error"] = platform_error_;
  platform["address"] = platform_address_.value_or(std::string());
  return platform;
}

json::array Activity::kept_feed() const {
  json::array kept;
  for (const auto& member : kept_) {
    json::object item;
    item["name"] = member.name;
    item["suggestion"] = member.suggestion;
    item["keptIn"] = member.kept_in;
    kept.push_back(std::move(item));
  }
  return kept;
}

// What a person should know first, worst first.
json::object Activity::attention(bool troubled) const {
  json::object attention;
  // Sets all three members together. One branch below calls it, so the order of the tests is the
  // order of importance: with an unwritable workspace and a failed return, only the workspace is
  // told.
  const auto attend = [&](const char* level, const char* reason, const std::string& detail) {
    attention["level"] = level;
    attention["reason"] = reason;
    attention["detail"] = detail;
  };
  if (!workspace_problem_.empty()) {
    attend("bad", "workspace", workspace_problem_);
  } else if (!last_scan_error_.empty()) {
    attend("bad", "watcher", last_scan_error_);
  } else if (platform_reached_ == false) {
    // An optional without a value does not equal false, so nothing is reported before the first
    // request.
    attend("bad", "platform", platform_error_);
  } else if (!kept_.empty()) {
    // Names the first member only; the feed's "keptMembers" lists them all.
    attend("warn", "member", kept_.front().name);
  } else if (platform_address_ && platform_address_->empty()) {
    attend("warn", "no_platform", {});
  } else if (paused_.load()) {
    attend("warn", "paused", {});
  } else if (troubled) {
    attend("warn", "returns", {});
  } else {
    attend("ok", "ok", {});
  }
  return attention;
}

json::object Activity::feed() const {
  const double now = clock_.wall_seconds();
  // One lock covers all the parts, so exports, events and attention describe the same moment.
  // Transfer counters and the pause flag are atomics and may move on meanwhile.
  MutexLock lock(mutex_);
  json::object watcher;
  watcher["lastScan"] = last_scan_;
  watcher["lastScanSeconds"] = last_scan_seconds_;
  watcher["lastError"] = last_scan_error_;
  bool troubled = false;
  json::object out;
  out["watcher"] = std::move(watcher);
  out["transfers"] = transfers_feed(now);
  // Must come before attention, which needs the `troubled` found here.
  out["exports"] = exports_feed(troubled);
  json::array events;
  for (const auto& e : events_) events.push_back(e);
  out["events"] = std::move(events);
  out["platform"] = platform_feed();
  json::object workspace;
  workspace["writable"] = workspace_problem_.empty();
  workspace["problem"] = workspace_problem_;
  out["workspace"] = std::move(workspace);
  out["keptMembers"] = kept_feed();
  out["attention"] = attention(troubled);
  out["paused"] = paused_.load();
  return out;
}

}  // namespace bridge
