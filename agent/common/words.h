#pragma once
// Text for people, in the two languages the bridge speaks: Simplified Chinese and English.
// Every text a person reads (the status page, the notification-area icon, its menu and its
// notifications) is a `Word` looked up in one table per language (words_zh.cpp,
// words_en.cpp); machine-readable JSON (error codes, event names, feed members) stays English
// and never comes from here. A text may hold numbered places, {1}, {2} ..., filled by
// `fill_words` here or by the status page's script.
// Adding a text: a name in `Word` (before `count_`), then its line in both tables, in the
// same order; the build refuses a table that misses or misplaces one.
// Pure functions over constant tables; thread-safe.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace bridge {

enum class Language { english, chinese };

enum class Word : std::uint16_t {
  // The status page: its frame.
  page_title,
  loading,
  version,
  workspace,
  transfers_heading,
  exports_heading,
  events_heading,
  no_transfers,
  no_exports,
  no_events,
  col_task,
  col_handoff,
  col_file,
  col_state,
  col_details,
  col_progress,
  col_time,
  col_what,
  handoffs_heading,
  no_handoffs,
  col_export_folder,
  col_export_name,
  copy,
  copied,
  open_folder,
  open_folder_failed,
  // The banner: a title and one sentence of what to do.
  banner_ok,
  banner_ok_do,
  banner_returns,
  banner_returns_do,
  banner_platform,
  banner_platform_do,
  banner_workspace,
  banner_workspace_do,
  banner_watcher,
  banner_watcher_do,
  banner_silent,
  banner_silent_do,
  banner_paused,
  banner_paused_do,
  banner_platform_at,
  banner_platform_at_do,
  banner_no_platform,
  banner_no_platform_do,
  banner_member,
  banner_member_do,
  member_unknown,
  member_unknown_plain,
  use_it,
  use_it_refused,
  restarting,
  show_details,
  // An export's state, in plain words.
  state_waiting,
  state_sending,
  state_retrying,
  state_returned,
  state_failed,
  state_paused,
  state_skipped,
  state_unmatched,
  state_writing,
  state_incomplete,
  unfinished_ends_inside,
  unfinished_no_index,
  unfinished_size_open,
  unfinished_no_footer,
  unfinished_malformed,
  unfinished_held_open,
  incomplete_hint,
  // An export's details.
  platform_replied,
  platform_unreached,
  problem,
  attempts,
  next_attempt,
  next_attempt_soon,
  unmatched_hint,
  id_placeholder,
  skipped_hint,
  no_task_names,
  episode_scene,
  task_no,
  // Which handoff of its task an export went to.
  handoff_current,
  handoff_earlier,
  // The actions on an export.
  retry,
  skip,
  return_it,
  // Transfers.
  downloading,
  uploading,
  awaiting_reply,
  of_size,
  per_second,
  time_left,
  // Times.
  seconds_short,
  minutes_short,
  hours_short,
  // The recent activity, as people read it.
  event_handoff_created,
  event_returned,
  event_file_in_use,
  event_workspace_in_cloud,
  event_return_failed,
  event_unmatched,
  event_retry,
  event_skip,
  event_scan_failed,
  event_download_failed,
  event_editor_failed,
  event_start,
  event_return_failed_times,
  failure_cannot_connect,
  failure_name_not_found,
  failure_timed_out,
  failure_certificate,
  failure_proxy_refused,
  failure_refused,
  failure_other,
  // The notification-area icon (Windows): its tooltip's state, its menu, its notifications,
  // and the message box of a start that failed.
  tray_running,
  tray_trouble,
  tray_unreachable,
  tray_paused,
  tray_not_set_up,
  menu_open_page,
  menu_open_workspace,
  menu_pause,
  menu_resume,
  menu_start_at_login,
  menu_quit,
  menu_version,
  menu_open_log_folder,
  menu_save_support_file,
  notice_returned,
  notice_return_failed,
  notice_download_failed,
  notice_unreachable,
  notice_unreachable_text,
  notice_member,
  start_failed_title,
  start_failed_text,
  start_failed_file,
  start_failed_log,
  // The status page's support file.
  support_file,
  support_file_hint,
  bandwidth_heading,
  bandwidth_download,
  bandwidth_upload,
  bandwidth_apply,
  bandwidth_applied,
  bandwidth_refused,
  // An export that is not on the disk, or a sync client's copy; a workspace on a share.
  state_online_only,
  online_only_hint,
  state_conflict_copy,
  conflict_copy_hint,
  event_workspace_on_network,
  // The help on what browsers' policies decide for the platform's page.
  gate_heading,
  gate_allowed,
  gate_blocked,
  gate_asks,
  gate_asks_firefox,
  gate_none,
  gate_no_platform,
  // Pairing: a page of a new origin asks to send work; the allowed origins.
  pairing_heading,
  pairing_ask,
  pairing_compare,
  pairing_allow,
  pairing_deny,
  pairing_left,
  pairing_failed,
  origins_heading,
  origin_built_in,
  origin_platform,
  origin_configured,
  origin_paired,
  origin_remove,
  event_pairing_requested,
  event_pairing_allowed,
  event_pairing_denied,
  event_pairing_expired,
  event_origin_removed,
  notice_pairing,
  menu_pairing_allow,
  menu_pairing_deny,
  count_
};

inline constexpr std::size_t kWordCount = static_cast<std::size_t>(Word::count_);

// One line of a language's table.
struct WordText {
  Word word;
  std::string_view text;
};

// The text of `word` in `language`.
std::string_view words(Language language, Word word);

// The name the status page's script knows `word` by ("banner_ok").
std::string_view word_name(Word word);

// `pattern` with {1}, {2} ... replaced by the values in order; a place without a value is
// left as it stands.
std::string fill_words(std::string_view pattern, std::initializer_list<std::string_view> values);

// The language for a browser's Accept-Language header: Chinese when the most preferred of
// the languages the bridge speaks is Chinese ("zh", any region or script), English otherwise
// (also without a header, or when it names neither).
Language language_from_accept_language(std::string_view header);

// The language for a Windows UI language (a LANGID, as GetUserDefaultUILanguage gives it):
// Chinese for every Chinese one, English otherwise.
Language language_from_windows_ui(std::uint16_t langid);

// The language's tag for HTML's lang attribute and Content-Language: "zh-CN" or "en".
std::string_view language_tag(Language language);

}  // namespace bridge
