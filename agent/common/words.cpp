#include "agent/common/words.h"

#include <algorithm>

#include "agent/common/text.h"
#include "agent/common/words_table.h"

namespace bridge {
namespace {

// The names the status page's script knows the words by: a table like the languages', so
// that the build checks it the same way.
constexpr WordTable kNames = {{
    {Word::page_title, "page_title"},
    {Word::loading, "loading"},
    {Word::version, "version"},
    {Word::workspace, "workspace"},
    {Word::transfers_heading, "transfers_heading"},
    {Word::exports_heading, "exports_heading"},
    {Word::events_heading, "events_heading"},
    {Word::no_transfers, "no_transfers"},
    {Word::no_exports, "no_exports"},
    {Word::no_events, "no_events"},
    {Word::col_task, "col_task"},
    {Word::col_handoff, "col_handoff"},
    {Word::col_file, "col_file"},
    {Word::col_state, "col_state"},
    {Word::col_details, "col_details"},
    {Word::col_progress, "col_progress"},
    {Word::col_time, "col_time"},
    {Word::col_what, "col_what"},
    {Word::handoffs_heading, "handoffs_heading"},
    {Word::no_handoffs, "no_handoffs"},
    {Word::col_export_folder, "col_export_folder"},
    {Word::col_export_name, "col_export_name"},
    {Word::copy, "copy"},
    {Word::copied, "copied"},
    {Word::open_folder, "open_folder"},
    {Word::open_folder_failed, "open_folder_failed"},
    {Word::banner_ok, "banner_ok"},
    {Word::banner_ok_do, "banner_ok_do"},
    {Word::banner_returns, "banner_returns"},
    {Word::banner_returns_do, "banner_returns_do"},
    {Word::banner_platform, "banner_platform"},
    {Word::banner_platform_do, "banner_platform_do"},
    {Word::banner_workspace, "banner_workspace"},
    {Word::banner_workspace_do, "banner_workspace_do"},
    {Word::banner_watcher, "banner_watcher"},
    {Word::banner_watcher_do, "banner_watcher_do"},
    {Word::banner_silent, "banner_silent"},
    {Word::banner_silent_do, "banner_silent_do"},
    {Word::banner_paused, "banner_paused"},
    {Word::banner_paused_do, "banner_paused_do"},
    {Word::banner_platform_at, "banner_platform_at"},
    {Word::banner_platform_at_do, "banner_platform_at_do"},
    {Word::banner_no_platform, "banner_no_platform"},
    {Word::banner_no_platform_do, "banner_no_platform_do"},
    {Word::banner_member, "banner_member"},
    {Word::banner_member_do, "banner_member_do"},
    {Word::member_unknown, "member_unknown"},
    {Word::member_unknown_plain, "member_unknown_plain"},
    {Word::use_it, "use_it"},
    {Word::use_it_refused, "use_it_refused"},
    {Word::restarting, "restarting"},
    {Word::show_details, "show_details"},
    {Word::state_waiting, "state_waiting"},
    {Word::state_sending, "state_sending"},
    {Word::state_retrying, "state_retrying"},
    {Word::state_returned, "state_returned"},
    {Word::state_failed, "state_failed"},
    {Word::state_paused, "state_paused"},
    {Word::state_skipped, "state_skipped"},
    {Word::state_unmatched, "state_unmatched"},
    {Word::state_writing, "state_writing"},
    {Word::state_incomplete, "state_incomplete"},
    {Word::unfinished_ends_inside, "unfinished_ends_inside"},
    {Word::unfinished_no_index, "unfinished_no_index"},
    {Word::unfinished_size_open, "unfinished_size_open"},
    {Word::unfinished_no_footer, "unfinished_no_footer"},
    {Word::unfinished_malformed, "unfinished_malformed"},
    {Word::unfinished_held_open, "unfinished_held_open"},
    {Word::incomplete_hint, "incomplete_hint"},
    {Word::platform_replied, "platform_replied"},
    {Word::platform_unreached, "platform_unreached"},
    {Word::problem, "problem"},
    {Word::attempts, "attempts"},
    {Word::next_attempt, "next_attempt"},
    {Word::next_attempt_soon, "next_attempt_soon"},
    {Word::unmatched_hint, "unmatched_hint"},
    {Word::id_placeholder, "id_placeholder"},
    {Word::skipped_hint, "skipped_hint"},
    {Word::no_task_names, "no_task_names"},
    {Word::episode_scene, "episode_scene"},
    {Word::task_no, "task_no"},
    {Word::handoff_current, "handoff_current"},
    {Word::handoff_earlier, "handoff_earlier"},
    {Word::retry, "retry"},
    {Word::skip, "skip"},
    {Word::return_it, "return_it"},
    {Word::downloading, "downloading"},
    {Word::uploading, "uploading"},
    {Word::awaiting_reply, "awaiting_reply"},
    {Word::of_size, "of_size"},
    {Word::per_second, "per_second"},
    {Word::time_left, "time_left"},
    {Word::seconds_short, "seconds_short"},
    {Word::minutes_short, "minutes_short"},
    {Word::hours_short, "hours_short"},
    {Word::event_handoff_created, "event_handoff_created"},
    {Word::event_returned, "event_returned"},
    {Word::event_file_in_use, "event_file_in_use"},
    {Word::event_workspace_in_cloud, "event_workspace_in_cloud"},
    {Word::event_return_failed, "event_return_failed"},
    {Word::event_unmatched, "event_unmatched"},
    {Word::event_retry, "event_retry"},
    {Word::event_skip, "event_skip"},
    {Word::event_scan_failed, "event_scan_failed"},
    {Word::event_download_failed, "event_download_failed"},
    {Word::event_editor_failed, "event_editor_failed"},
    {Word::event_start, "event_start"},
    {Word::event_return_failed_times, "event_return_failed_times"},
    {Word::failure_cannot_connect, "failure_cannot_connect"},
    {Word::failure_name_not_found, "failure_name_not_found"},
    {Word::failure_timed_out, "failure_timed_out"},
    {Word::failure_certificate, "failure_certificate"},
    {Word::failure_proxy_refused, "failure_proxy_refused"},
    {Word::failure_refused, "failure_refused"},
    {Word::failure_other, "failure_other"},
    {Word::tray_running, "tray_running"},
    {Word::tray_trouble, "tray_trouble"},
    {Word::tray_unreachable, "tray_unreachable"},
    {Word::tray_paused, "tray_paused"},
    {Word::tray_not_set_up, "tray_not_set_up"},
    {Word::menu_open_page, "menu_open_page"},
    {Word::menu_open_workspace, "menu_open_workspace"},
    {Word::menu_pause, "menu_pause"},
    {Word::menu_resume, "menu_resume"},
    {Word::menu_start_at_login, "menu_start_at_login"},
    {Word::menu_quit, "menu_quit"},
    {Word::menu_version, "menu_version"},
    {Word::menu_open_log_folder, "menu_open_log_folder"},
    {Word::menu_save_support_file, "menu_save_support_file"},
    {Word::notice_returned, "notice_returned"},
    {Word::notice_return_failed, "notice_return_failed"},
    {Word::notice_download_failed, "notice_download_failed"},
    {Word::notice_unreachable, "notice_unreachable"},
    {Word::notice_unreachable_text, "notice_unreachable_text"},
    {Word::notice_member, "notice_member"},
    {Word::start_failed_title, "start_failed_title"},
    {Word::start_failed_text, "start_failed_text"},
    {Word::start_failed_file, "start_failed_file"},
    {Word::start_failed_log, "start_failed_log"},
    {Word::support_file, "support_file"},
    {Word::support_file_hint, "support_file_hint"},
    {Word::bandwidth_heading, "bandwidth_heading"},
    {Word::bandwidth_download, "bandwidth_download"},
    {Word::bandwidth_upload, "bandwidth_upload"},
    {Word::bandwidth_apply, "bandwidth_apply"},
    {Word::bandwidth_applied, "bandwidth_applied"},
    {Word::bandwidth_refused, "bandwidth_refused"},
    {Word::state_online_only, "state_online_only"},
    {Word::online_only_hint, "online_only_hint"},
    {Word::state_conflict_copy, "state_conflict_copy"},
    {Word::conflict_copy_hint, "conflict_copy_hint"},
    {Word::event_workspace_on_network, "event_workspace_on_network"},
    {Word::gate_heading, "gate_heading"},
    {Word::gate_allowed, "gate_allowed"},
    {Word::gate_blocked, "gate_blocked"},
    {Word::gate_asks, "gate_asks"},
    {Word::gate_asks_firefox, "gate_asks_firefox"},
    {Word::gate_none, "gate_none"},
    {Word::gate_no_platform, "gate_no_platform"},
    {Word::pairing_heading, "pairing_heading"},
    {Word::pairing_ask, "pairing_ask"},
    {Word::pairing_compare, "pairing_compare"},
    {Word::pairing_allow, "pairing_allow"},
    {Word::pairing_deny, "pairing_deny"},
    {Word::pairing_left, "pairing_left"},
    {Word::pairing_failed, "pairing_failed"},
    {Word::origins_heading, "origins_heading"},
    {Word::origin_built_in, "origin_built_in"},
    {Word::origin_platform, "origin_platform"},
    {Word::origin_configured, "origin_configured"},
    {Word::origin_paired, "origin_paired"},
    {Word::origin_remove, "origin_remove"},
    {Word::event_pairing_requested, "event_pairing_requested"},
    {Word::event_pairing_allowed, "event_pairing_allowed"},
    {Word::event_pairing_denied, "event_pairing_denied"},
    {Word::event_pairing_expired, "event_pairing_expired"},
    {Word::event_origin_removed, "event_origin_removed"},
    {Word::notice_pairing, "notice_pairing"},
    {Word::menu_pairing_allow, "menu_pairing_allow"},
    {Word::menu_pairing_deny, "menu_pairing_deny"},
}};
static_assert(is_complete(kNames), "every word once, in the order of Word");

std::size_t index_of(Word word) { return std::min(static_cast<std::size_t>(word), kWordCount - 1); }

// The weight a language range of Accept-Language carries: its "q" parameter, 1 without one,
// 0 for one that cannot be read (a range the browser sends malformed counts for nothing).
double weight_of(std::string_view parameters) {
  while (!parameters.empty()) {
    const auto semicolon = parameters.find(';');
    auto parameter = trim_ascii_space(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(trim_ascii_space(parameter.substr(0, equals)), "q")) continue;
    const auto value = trim_ascii_space(parameter.substr(equals + 1));
    // "0", "0.5", "1", "1.000": at most three decimals, never above 1.
    if (value.empty() || (value[0] != '0' && value[0] != '1') || value.size() > 5) return 0;
    double weight = value[0] == '1' ? 1 : 0;
    if (value.size() > 1) {
      if (value[1] != '.') return 0;
      double unit = 0.1;
      for (const char c : value.substr(2)) {
        if (c < '0' || c > '9') return 0;
        weight += unit * (c - '0');
        unit /= 10;
      }
    }
    return std::min(weight, 1.0);
  }
  return 1;
}

}  // namespace

std::string_view words(Language language, Word word) {
  const auto& table = language == Language::chinese ? chinese_words() : english_words();
  return table[index_of(word)].text;
}

std::string_view word_name(Word word) { return kNames[index_of(word)].text; }

std::string fill_words(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size());
  std::size_t i = 0;
  while (i < pattern.size()) {
    const auto close = pattern.find('}', i);
    const bool place = pattern[i] == '{' && close != std::string_view::npos && close > i + 1 &&
                       std::all_of(pattern.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   pattern.begin() + static_cast<std::ptrdiff_t>(close),
                                   [](char c) { return c >= '0' && c <= '9'; });
    if (place && close - i <= 3) {
      const auto number =
          static_cast<std::size_t>(std::stoi(std::string(pattern.substr(i + 1, close - i - 1))));
      if (number >= 1 && number <= values.size()) {
        out += *(values.begin() + static_cast<std::ptrdiff_t>(number - 1));
        i = close + 1;
        continue;
      }
    }
    out += pattern[i++];
  }
  return out;
}

Language language_from_accept_language(std::string_view header) {
  // The most preferred of the two; on a tie the one named first, as the browser lists them
  // in the person's order.
  Language best = Language::english;
  double best_weight = 0;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const auto range = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semicolon = range.find(';');
    const auto tag = trim_ascii_space(range.substr(0, semicolon));
    const auto primary = ascii_lower(tag.substr(0, tag.find('-')));
    if (primary != "zh" && primary != "en") continue;
    const double weight =
        semicolon == std::string_view::npos ? 1 : weight_of(range.substr(semicolon + 1));
    if (weight > best_weight) {
      best_weight = weight;
      best = primary == "zh" ? Language::chinese : Language::english;
    }
  }
  return best;
}

Language language_from_windows_ui(std::uint16_t langid) {
  // The primary language is the low 10 bits; LANG_CHINESE covers every Chinese.
  constexpr std::uint16_t kLangChinese = 0x04;
  return (langid & 0x3FF) == kLangChinese ? Language::chinese : Language::english;
}

std::string_view language_tag(Language language) {
  return language == Language::chinese ? "zh-CN" : "en";
}

}  // namespace bridge
