// spdlog and fmt are used from their headers alone, so that every build, Windows included,
// gets the same logger without a compiled library.
#define SPDLOG_HEADER_ONLY
#define FMT_HEADER_ONLY
#include "agent/activity/activity.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <cctype>

#include "agent/common/text.h"
#include "agent/platform/clock.h"
#include "agent/platform/files.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t kLogFileBytes = 5u << 20;
constexpr std::size_t kOlderLogFiles = 4;

std::string_view level_name(EventLevel level) {
  switch (level) {
    case EventLevel::info:
      return "INFO";
    case EventLevel::warning:
      return "WARN";
    case EventLevel::error:
      return "ERROR";
  }
  return "INFO";
}

// A value as it stands after "key=": quoted when it holds spaces, quotes or line breaks, so
// that every line splits back into its fields.
std::string field_text(std::string_view value) {
  const bool plain = !value.empty() && value.find_first_of(" \t\r\n\"=") == std::string_view::npos;
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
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

bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ')' ||
         c == '<' || c == '>';
}

// Every URL inside `text` as `loggable_url` gives it: error texts quote the URL that failed.
std::string without_url_secrets(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (;;) {
    const auto marker = text.find("://", done);
    if (marker == std::string_view::npos) break;
    auto start = marker;
    while (start > done && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    auto end = marker + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out.append(text.substr(done, start - done));
    out += loggable_url(text.substr(start, end - start));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

class Activity::Sink {
 public:
  explicit Sink(const fs::path& file) {
    if (file.empty()) return;
    try {
      create_folders(file.parent_path());
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          spdlog::filename_t(file.native()), kLogFileBytes, kOlderLogFiles);
      logger_ = std::make_shared<spdlog::logger>("bridge", std::move(sink));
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
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }
  std::pmr::memory_resource& pool_;
};

Activity::Activity(const fs::path& log_file)
    : sink_(std::make_unique<Sink>(log_file)),
      json_pool_(std::make_unique<JsonPool>(pool_)),
      storage_(json_pool_.get()) {}
Activity::~Activity() = default;

void Activity::event(EventLevel level, std::string_view name, const EventFields& fields,
                     bool in_feed) {
  std::string line(level_name(level));
  line += ' ';
  line += name;
  json::object entry(storage_);
  entry["time"] = wall_clock_seconds();
  entry["level"] = level_name(level);
  entry["event"] = name;
  json::object values(storage_);
  for (const auto& field : fields) {
    const auto value = text_for_people(field.value);
    line += ' ';
    line += field.key;
    line += '=';
    line += field_text(value);
    values[field.key] = value;
  }
  entry["fields"] = std::move(values);
  sink_->write(line);
  if (!in_feed) return;
  std::lock_guard lock(mutex_);
  events_.push_front(std::move(entry));
  if (events_.size() > kEventsKept) events_.pop_back();
}

Activity::Transfer::Transfer(Activity& activity, std::shared_ptr<TransferCounter> counter)
    : activity_(activity), counter_(std::move(counter)) {}

Activity::Transfer::~Transfer() {
  std::lock_guard lock(activity_.mutex_);
  activity_.transfers_.remove_if(
      [this](const TransferEntry& entry) { return entry.counter == counter_; });
}

std::unique_ptr<Activity::Transfer> Activity::begin_transfer(std::string kind,
                                                             std::string handoff_id,
                                                             std::string file) {
  auto counter = std::make_shared<TransferCounter>();
  {
    std::lock_guard lock(mutex_);
    transfers_.push_back(
        {std::move(kind), std::move(handoff_id), std::move(file), wall_clock_seconds(), counter});
  }
  return std::make_unique<Transfer>(*this, std::move(counter));
}

bool Activity::knows_export(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return exports_.find(path_view(path)) != exports_.end();
}

bool Activity::export_state(const fs::path& path, std::string handoff_id, std::string state,
                            std::string reason, ExportDetails details) {
  reason = text_for_people(reason);
  details.platform_reply = text_for_people(details.platform_reply, 200);
  const double now = wall_clock_seconds();
  json::object item(storage_);
  item["path"] = path_to_utf8(path);
  item["handoffId"] = handoff_id;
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
  item["updated"] = now;

  std::lock_guard lock(mutex_);
  auto known = exports_.find(path_view(path));
  if (known != exports_.end()) {
    auto& shown = known->second.item;
    const bool same = shown.at("state") == state.c_str() && shown.at("reason") == reason.c_str() &&
                      shown.at("attempts") == details.attempts;
    if (same || (shown.at("state") == "failed" && state == "waiting")) {
      // The same news: its details (the next attempt, the platform's answer) are kept fresh.
      if (same) {
        item["updated"] = shown.at("updated");
        shown = std::move(item);
      }
      return false;
    }
    known->second = {std::move(item), now};
  } else {
    exports_.try_emplace(PathText(path_view(path), &pool_), ExportEntry{std::move(item), now});
  }
  if (exports_.size() > kExportsKept) {
    const auto oldest = std::min_element(
        exports_.begin(), exports_.end(),
        [](const auto& a, const auto& b) { return a.second.updated < b.second.updated; });
    exports_.erase(oldest);
  }
  return true;
}

void Activity::scan_finished(double started, double seconds, std::string error) {
  std::lock_guard lock(mutex_);
  last_scan_ = started;
  last_scan_seconds_ = seconds;
  last_scan_error_ = std::move(error);
}

json::object Activity::feed() const {
  const double now = wall_clock_seconds();
  std::lock_guard lock(mutex_);
  json::object watcher;
  watcher["lastScan"] = last_scan_;
  watcher["lastScanSeconds"] = last_scan_seconds_;
  watcher["lastError"] = last_scan_error_;
  json::array transfers;
  for (const auto& t : transfers_) {
    json::object item;
    item["kind"] = t.kind;
    item["handoffId"] = t.handoff_id;
    item["file"] = t.file;
    const auto done = t.counter->done.load();
    const auto total = t.counter->total.load();
    item["bytesDone"] = done;
    if (total >= 0) {
      item["bytesTotal"] = total;
    } else {
      item["bytesTotal"] = nullptr;
    }
    const double seconds = std::max(now - t.started, 1e-3);
    item["bytesPerSecond"] = static_cast<double>(done) / seconds;
    transfers.push_back(std::move(item));
  }
  json::array exports;
  for (const auto& [path, e] : exports_) exports.push_back(e.item);
  json::array events;
  for (const auto& e : events_) events.push_back(e);
  json::object out;
  out["watcher"] = std::move(watcher);
  out["transfers"] = std::move(transfers);
  out["exports"] = std::move(exports);
  out["events"] = std::move(events);
  return out;
}

std::string loggable_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme + 3;
  const auto authority_end = url.find('/', authority_start);
  const auto authority = url.substr(authority_start, authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(authority.substr(at + 1)) +
         std::string(authority_end == std::string_view::npos ? std::string_view()
                                                             : url.substr(authority_end));
}

std::string text_for_people(std::string_view text, std::size_t max_chars) {
  auto out = utf8_or_replacement(without_url_secrets(text));
  if (max_chars == 0) return out;
  // Cut at a character boundary: continuation bytes never begin a character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max_chars) {
      out.resize(i);
      break;
    }
  }
  return out;
}

}  // namespace bridge
