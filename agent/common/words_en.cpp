// The English table: for every browser and Windows that is not set to Chinese.
#include "agent/common/words_table.h"

namespace bridge {
namespace {

constexpr WordTable kWords = {{
    {Word::page_title, "TEVAK Jianying Bridge"},
    {Word::loading, "Loading…"},
    {Word::version, "version {1}"},
    {Word::workspace, "Workspace folder"},
    {Word::transfers_heading, "Files being transferred"},
    {Word::exports_heading, "Edited videos going back to the platform"},
    {Word::events_heading, "Recent activity"},
    {Word::no_transfers, "Nothing is being transferred."},
    {Word::no_exports, "No edited video in the export folders yet."},
    {Word::no_events, "Nothing has happened yet."},
    {Word::col_task, "Task"},
    {Word::col_file, "File"},
    {Word::col_state, "State"},
    {Word::col_details, "Details"},
    {Word::col_progress, "Progress"},
    {Word::col_time, "Time"},
    {Word::col_what, "What happened"},
    {Word::banner_ok, "All is well"},
    {Word::banner_ok_do,
     "Export your edit into the task's export folder: it goes back to the platform by itself."},
    {Word::banner_returns, "Some videos have not gone back to the platform yet"},
    {Word::banner_returns_do,
     "The bridge tries again by itself. If the platform's reply below does not change, press "
     "Retry later or show it to the platform's support."},
    {Word::banner_platform, "The platform cannot be reached"},
    {Word::banner_platform_do,
     "Check this computer's network connection (and proxy). Videos go back by themselves once "
     "the platform can be reached again."},
    {Word::banner_workspace, "The workspace folder cannot be written"},
    {Word::banner_workspace_do,
     "Free some disk space, or give your account the right to write there. The system said: {1}"},
    {Word::banner_watcher, "The export folders are not being watched"},
    {Word::banner_watcher_do,
     "Check that the export folder exists and can be opened; the bridge looks again by itself. "
     "The system said: {1}"},
    {Word::banner_silent, "The bridge does not answer"},
    {Word::banner_silent_do,
     "Start “TEVAK Jianying Bridge” again from the Start menu, then reload this page."},
    {Word::state_waiting, "Waiting for the export to finish"},
    {Word::state_sending, "Sending to the platform"},
    {Word::state_retrying, "Trying again"},
    {Word::state_returned, "Back on the platform"},
    {Word::state_failed, "Not sent yet"},
    {Word::state_paused, "Paused: will try again"},
    {Word::state_skipped, "Held back"},
    {Word::state_unmatched, "No task found for this file"},
    {Word::platform_replied, "The platform replied: {1}"},
    {Word::platform_unreached, "The platform could not be reached."},
    {Word::problem, "What went wrong: {1}"},
    {Word::attempts, "Attempts: {1}"},
    {Word::next_attempt, "next attempt {1}"},
    {Word::next_attempt_soon, "next attempt in a moment"},
    {Word::unmatched_hint,
     "Rename the file to the name suggested when the task was opened, or begin its name with "
     "the task's handoff number and two underscores: {1}"},
    {Word::id_placeholder, "<handoff number>"},
    {Word::skipped_hint, "It is not sent until you press “Send it” or the file changes."},
    {Word::no_task_names, "(task without a name)"},
    {Word::episode_scene, "episode {1} · scene {2}"},
    {Word::task_no, "task {1}"},
    {Word::retry, "Retry now"},
    {Word::skip, "Skip"},
    {Word::return_it, "Send it"},
    {Word::downloading, "Downloading"},
    {Word::uploading, "Sending"},
    {Word::awaiting_reply, "all sent, waiting for the platform's reply"},
    {Word::of_size, "{1} of {2}"},
    {Word::per_second, "{1}/s"},
    {Word::time_left, "{1} left"},
    {Word::seconds_short, "{1} s"},
    {Word::minutes_short, "{1} min"},
    {Word::hours_short, "{1} h"},
    {Word::event_handoff_created, "A task arrived from the platform: {1}"},
    {Word::event_returned, "Sent back to the platform: {1}"},
    {Word::event_return_failed, "Could not send {1}"},
    {Word::event_unmatched, "No task found for {1}"},
    {Word::event_retry, "You asked to send {1} again"},
    {Word::event_skip, "You held back {1}"},
    {Word::event_scan_failed, "Looking at the export folders failed"},
    {Word::event_download_failed, "A source could not be downloaded: {1}"},
    {Word::event_editor_failed, "Jianying could not be started: {1}"},
    {Word::event_start, "The bridge started (version {1})"},
}};
static_assert(is_complete(kWords), "every word once, in the order of Word");

}  // namespace

const WordTable& english_words() { return kWords; }

}  // namespace bridge
