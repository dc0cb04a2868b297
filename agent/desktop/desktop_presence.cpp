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
        PauseSwitch& pause_in, const Clock& clock_in, std::function<void()> support_file,
        Pairing* pairing_in)
      : url(status_page_url(config)),
        workspace_root(workspace.root),
        logs_dir(workspace.logs_dir),
        save_support_file(std::move(support_file)),
        activity(activity_in),
        pause(pause_in),
        pairing(pairing_in),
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
  Pairing* const pairing;
  const Clock& clock;
  const Language language;
  DesktopNotices notices;
  Mutex mutex;
  // Goes before the presence does.
  std::optional<TrayIcon> tray GUARDED_BY(mutex);
  // The pairing requests the menu showed when it last opened, by their place in it; a lock
  // of their own, as the shell asks for the menu while a notification may hold `mutex`.
  Mutex menu_mutex;
  std::vector<std::string> menu_requests GUARDED_BY(menu_mutex);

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

  // The pages asking to be paired, with Allow and Deny each: the first group, while there
  // are any.
  std::vector<TrayMenuItem> pairing_group() {
    const auto pending = pairing != nullptr ? pairing->pending() : std::vector<PairingRequest>{};
    std::vector<TrayMenuItem> group;
    std::vector<std::string> shown;
    for (const auto& request : pending) {
      if (shown.size() == kMenuRequests) break;
      const auto slot = static_cast<int>(shown.size());
      group.push_back(
          {pairing_command(true, slot),
           fill_words(words(language, Word::menu_pairing_allow), {request.origin, request.code})});
      group.push_back({pairing_command(false, slot),
                       fill_words(words(language, Word::menu_pairing_deny), {request.origin})});
      shown.push_back(request.id);
    }
    MutexLock lock(menu_mutex);
    menu_requests = std::move(shown);
    return group;
  }

  static constexpr std::size_t kMenuRequests = 3;
  static TrayCommand pairing_command(bool allow, int slot) {
    const auto first = allow ? TrayCommand::allow_pairing_1 : TrayCommand::deny_pairing_1;
    return static_cast<TrayCommand>(static_cast<int>(first) + slot);
  }

  // The person's Allow or Deny of the request shown at `slot` when the menu opened.
  void decide_pairing(bool allow, int slot) {
    std::string id;
    {
      MutexLock lock(menu_mutex);
      if (slot >= static_cast<int>(menu_requests.size())) return;
      id = menu_requests[static_cast<std::size_t>(slot)];
    }
    if (pairing == nullptr) return;
    // Decided on the page meanwhile, or expired: the pairing keeps what happened first.
    const auto decided = pairing->decide(id, allow);
    if (decided.outcome != PairingDecided::Outcome::decided) {
      log(std::string("pairing not decided: ") +
          std::string(decided.outcome == PairingDecided::Outcome::unknown
                          ? "unknown"
                          : pairing_state_name(decided.request.state)));
    }
  }

  TrayMenu menu() {
    const auto text = [this](Word word) { return std::string(words(language, word)); };
    TrayMenu shown;
    if (auto asking = pairing_group(); !asking.empty()) shown.groups.push_back(std::move(asking));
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
        case TrayCommand::allow_pairing_1:
        case TrayCommand::allow_pairing_2:
        case TrayCommand::allow_pairing_3:
          decide_pairing(true,
                         static_cast<int>(what) - static_cast<int>(TrayCommand::allow_pairing_1));
          return;
        case TrayCommand::deny_pairing_1:
        case TrayCommand::deny_pairing_2:
        case TrayCommand::deny_pairing_3:
          decide_pairing(false,
                         static_cast<int>(what) - static_cast<int>(TrayCommand::deny_pairing_1));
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
                                 std::function<void()> save_support_file, Pairing* pairing)
    : activity_(activity) {
  if (!has_desktop()) return;
  state_ = std::make_shared<State>(config, workspace, activity, pause, clock,
                                   std::move(save_support_file), pairing);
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
  // How often a page's request is told is the pairing's rule; whether at all, the notices'.
  if (pairing != nullptr) {
    pairing->on_notice([weak = std::weak_ptr<State>(state_)](const PairingRequest& request) {
      if (const auto alive = weak.lock()) {
        alive->raise(alive->notices.pairing_asked(request.origin, request.code));
      }
    });
  }
}

DesktopPresence::~DesktopPresence() {
  if (!state_) return;
  activity_.set_listener({});
  MutexLock lock(state_->mutex);
  state_->tray.reset();
}

}  // namespace bridge
