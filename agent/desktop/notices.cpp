#include "agent/desktop/notices.h"

#include <utility>

namespace bridge {
namespace {

std::string field(const EventFields& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return {};
}

// The last component of a Windows or POSIX path: a notification has little room.
std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Two lines, each as it may be shown to people (which escapes line breaks within them).
std::string two_lines(const std::string& first, const std::string& second) {
  auto out = text_for_people(first, 100);
  if (!second.empty()) out += "\n" + text_for_people(second, 150);
  return out;
}

}  // namespace

std::string DesktopNotices::failure_text(const EventFields& fields,
                                         std::string_view system_words) const {
  const auto kind = field(fields, "kind");
  if (kind.empty()) return field(fields, system_words);
  // The word the status page tells the same failure by.
  const auto wanted = "failure_" + kind;
  for (std::size_t i = 0; i < kWordCount; ++i) {
    const auto word = static_cast<Word>(i);
    if (word_name(word) == wanted) {
      return fill_words(words(language_, word), {field(fields, "status")});
    }
  }
  return std::string(words(language_, Word::failure_other));
}

DesktopNotices::DesktopNotices(Language language, bool enabled)
    : language_(language), enabled_(enabled) {}

bool DesktopNotices::allowed(double now, const std::string& key) {
  if (!enabled_) return false;
  const auto it = last_notice_.find(key);
  if (it != last_notice_.end() && now - it->second < kPerItemSeconds) return false;
  // Old entries go, so a studio's years of exports do not pile up here.
  std::erase_if(last_notice_,
                [now](const auto& entry) { return now - entry.second >= kPerItemSeconds; });
  last_notice_[key] = now;
  return true;
}

std::vector<DesktopNotice> DesktopNotices::pairing_asked(std::string_view origin,
                                                         std::string_view code) const {
  if (!enabled_) return {};
  // Only the origin is the page's to choose (and is an origin: no user information, no
  // query); the sentence around it, whose question mark is no URL's, is the bridge's own.
  const auto shown = text_for_people(origin, 100);
  return {{std::string(words(language_, Word::notice_pairing)),
           fill_words(words(language_, Word::pairing_ask), {shown, code}) + "\n" +
               std::string(words(language_, Word::pairing_compare)),
           false}};
}

std::vector<DesktopNotice> DesktopNotices::on_event(double now, std::string_view name,
                                                    const EventFields& fields) {
  MutexLock lock(mutex_);
  std::vector<DesktopNotice> out;
  const auto path = field(fields, "path");
  if (name == "export_returned") {
    failing_.erase(path);
    unreachable_since_.reset();
    unreachable_told_ = false;
    if (allowed(now, "export:" + path)) {
      out.push_back({std::string(words(language_, Word::notice_returned)),
                     two_lines(file_name_of(path), {}), false});
    }
  } else if (name == "export_failed") {
    failing_.insert(path);
    const auto attempts = field(fields, "attempts");
    // A failure of the transfer itself, without an answer, tells that the platform is away.
    if (!attempts.empty() && field(fields, "status").empty()) {
      if (!unreachable_since_) unreachable_since_ = now;
    } else if (!field(fields, "status").empty()) {
      unreachable_since_.reset();
      unreachable_told_ = false;
    }
    const bool first = attempts.empty() || attempts == "1";
    if (first && allowed(now, "export:" + path)) {
      out.push_back({std::string(words(language_, Word::notice_return_failed)),
                     two_lines(file_name_of(path), failure_text(fields, "reason")), true});
    }
  } else if (name == "export_skipped" || name == "export_unmatched" || name == "export_waiting" ||
             name == "export_uploading") {
    failing_.erase(path);
  } else if (name == "download_failed") {
    const auto handoff = field(fields, "handoff");
    if (allowed(now, "download:" + handoff)) {
      out.push_back({std::string(words(language_, Word::notice_download_failed)),
                     two_lines(handoff, failure_text(fields, "error")), true});
    }
  } else if (name == "config_unknown_member" || name == "platform_not_set") {
    // Told while the bridge runs so: the setting takes effect only at the next start.
    not_set_up_ = true;
    const auto member = field(fields, "name");
    if (!member.empty() && allowed(now, "member:" + member)) {
      const auto suggestion = field(fields, "suggestion");
      const auto kept_in = file_name_of(field(fields, "kept_in"));
      const auto text =
          suggestion.empty()
              ? fill_words(words(language_, Word::member_unknown_plain), {member, kept_in})
              : fill_words(words(language_, Word::member_unknown), {member, suggestion, kept_in});
      // Told at once: the icon keeps what it is to tell until it is there.
      out.push_back(
          {std::string(words(language_, Word::notice_member)), text_for_people(text, 250), true});
    }
  } else if (name == "download_finished") {
    unreachable_since_.reset();
    unreachable_told_ = false;
  }
  return out;
}

std::vector<DesktopNotice> DesktopNotices::tick(double now) {
  MutexLock lock(mutex_);
  if (!unreachable_since_ || unreachable_told_ || now - *unreachable_since_ < kUnreachableAfter)
    return {};
  unreachable_told_ = true;
  if (!enabled_) return {};
  return {{std::string(words(language_, Word::notice_unreachable)),
           std::string(words(language_, Word::notice_unreachable_text)), true}};
}

TrayState DesktopNotices::state(bool paused) const {
  if (paused) return TrayState::paused;
  MutexLock lock(mutex_);
  return failing_.empty() && !unreachable_since_ && !not_set_up_ ? TrayState::running
                                                                 : TrayState::trouble;
}

std::string DesktopNotices::tooltip(bool paused) const {
  std::string out(words(language_, Word::page_title));
  out += '\n';
  if (paused) return out += words(language_, Word::tray_paused);
  MutexLock lock(mutex_);
  if (unreachable_since_) return out += words(language_, Word::tray_unreachable);
  if (failing_.empty() && not_set_up_) return out += words(language_, Word::tray_not_set_up);
  return out += words(language_, failing_.empty() ? Word::tray_running : Word::tray_trouble);
}

}  // namespace bridge
