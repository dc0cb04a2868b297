#include "agent/desktop/desktop_presence.h"

#include <optional>
#include <utility>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/mutex.h"
#include "agent/common/product.h"
#include "agent/common/text.h"
#include "agent/desktop/notices.h"
#include "agent/platform/desktop/desktop.h"
#include "agent/platform/system/process.h"
#include "agent/platform/system/system.h"

namespace bridge {

std::string status_page_url(const BridgeConfig& config) {
  std::string host = config.listen_host;
  // A bridge listening on every address is reached on this machine through loopback.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(config.listen_port) + "/";
}

Language desktop_language() { return language_from_windows_ui(desktop_ui_language()); }

struct DesktopPresence::State {
  State(const BridgeConfig& config, const Workspace& workspace, Activity& activity_in,
        PauseSwitch& pause_in, const Clock& clock_in, std::function<void()> support_file)
      : url(status_page_url(config)),
        workspace_root(workspace.root),
        logs_dir(workspace.logs_dir),
        save_support_file(std::move(support_file)),
        activity(activity_in),
        pause(pause_in),
        clock(clock_in),
        language(desktop_language()),
        notices(language, config.desktop_notifications) {}

  const std::string url;
  const std::filesystem::path workspace_root;
  const std::filesystem::path logs_dir;
  // Empty while the bridge cannot make one: the menu then has no such line.
  const std::function<void()> save_support_file;
  Activity& activity;
  PauseSwitch& pause;
  const Clock& clock;
  const Language language;
  DesktopNotices notices;
  Mutex mutex;
  // Goes before the presence does.
  std::optional<TrayIcon> tray GUARDED_BY(mutex);

  void log(const std::string& call) {
    activity.event(EventLevel::info, "desktop", {{"call", call}});
  }

  void refresh() {
    const bool paused = pause.paused();
    MutexLock lock(mutex);
    if (tray) tray->show(notices.state(paused), notices.tooltip(paused));
  }

  void raise(const std::vector<DesktopNotice>& raised) {
    if (raised.empty()) return;
    MutexLock lock(mutex);
    if (!tray) return;
    for (const auto& notice : raised) tray->notify(notice.title, notice.text, notice.error);
  }

  TrayMenu menu() const {
    const auto text = [this](Word word) { return std::string(words(language, word)); };
    TrayMenu shown;
    shown.groups.push_back({{TrayCommand::open_page, text(Word::menu_open_page), false, true},
                            {TrayCommand::open_workspace, text(Word::menu_open_workspace)}});
    shown.groups.push_back(
        {{TrayCommand::toggle_pause, text(pause.paused() ? Word::menu_resume : Word::menu_pause)},
         {TrayCommand::toggle_start_at_login, text(Word::menu_start_at_login), starts_at_login()}});
    // What support asks for first: which version, the log, and everything in one file.
    std::vector<TrayMenuItem> help = {
        {std::nullopt, fill_words(words(language, Word::menu_version), {BRIDGE_VERSION})},
        {TrayCommand::open_log_folder, text(Word::menu_open_log_folder)}};
    if (save_support_file) {
      help.push_back({TrayCommand::save_support_file, text(Word::menu_save_support_file)});
    }
    shown.groups.push_back(std::move(help));
    shown.groups.push_back({{TrayCommand::quit, text(Word::menu_quit)}});
    return shown;
  }

  void command(TrayCommand what, const std::function<void()>& quit) {
    try {
      switch (what) {
        case TrayCommand::open_page:
          if (!open_in_browser(url)) log("open_page failed url=" + url);
          return;
        case TrayCommand::open_workspace:
          open_folder(workspace_root);
          return;
        case TrayCommand::open_log_folder:
          open_folder(logs_dir);
          return;
        case TrayCommand::save_support_file:
          if (save_support_file) save_support_file();
          return;
        case TrayCommand::toggle_pause:
          pause.set_paused(!pause.paused());
          refresh();
          return;
        case TrayCommand::toggle_start_at_login:
          if (!set_start_at_login(!starts_at_login())) log("start_at_login failed");
          return;
        case TrayCommand::quit:
          quit();
          return;
      }
    } catch (const std::exception& e) {
      activity.event(EventLevel::error, "desktop_failed", {{"error", e.what()}});
    }
  }
};

DesktopPresence::DesktopPresence(const BridgeConfig& config, const Workspace& workspace,
                                 Activity& activity, PauseSwitch& pause, StopRequests& window,
                                 const Clock& clock, std::function<void()> quit,
                                 std::function<void()> save_support_file)
    : activity_(activity) {
  if (!has_desktop()) return;
  state_ = std::make_shared<State>(config, workspace, activity, pause, clock,
                                   std::move(save_support_file));
  auto* state = state_.get();
  {
    MutexLock lock(state->mutex);
    state->tray.emplace(
        window, [state] { return state->menu(); },
        [state, quit = std::move(quit)](TrayCommand what) { state->command(what, quit); },
        [state] {
          state->raise(state->notices.tick(state->clock.wall_seconds()));
          state->refresh();
        },
        [state](const std::string& call) { state->log(call); });
  }
  state->refresh();
  activity.set_listener(
      [state = state_](EventLevel, std::string_view name, const EventFields& fields) {
        // Its own record of what it asked of the shell says nothing new.
        if (name == "desktop") return;
        state->raise(state->notices.on_event(state->clock.wall_seconds(), name, fields));
        state->refresh();
      });
  pause.on_change([weak = std::weak_ptr<State>(state_)](bool) {
    if (const auto alive = weak.lock()) alive->refresh();
  });
}

DesktopPresence::~DesktopPresence() {
  if (!state_) return;
  activity_.set_listener({});
  MutexLock lock(state_->mutex);
  state_->tray.reset();
}

}  // namespace bridge
