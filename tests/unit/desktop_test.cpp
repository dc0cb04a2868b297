// The desktop's rules that hold on every system: the pause setting, which events become
// notifications and what the icon shows, and the settings an installer writes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/config/bridge_config.h"
#include "agent/config/deployment.h"
#include "agent/config/pause_switch.h"
#include "agent/desktop/desktop_presence.h"
#include "agent/desktop/notices.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/inspect.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::read_bytes;
using test_support::write_bytes;

class PauseSwitchTest : public test_support::ScratchTest {};

TEST_F(PauseSwitchTest, IsKeptInItsFileAndToldToListeners) {
  const auto file = dir_ / ".returns-paused.json";
  std::vector<bool> told;
  {
    PauseSwitch pause(file);
    EXPECT_FALSE(pause.paused());
    EXPECT_TRUE(pause.load_error().empty());
    pause.on_change([&told](bool paused) { told.push_back(paused); });
    pause.set_paused(true);
    pause.set_paused(true);  // no change: nothing told
    EXPECT_TRUE(is_owner_only(file));
  }
  EXPECT_EQ(told, std::vector<bool>{true});
  EXPECT_TRUE(PauseSwitch(file).paused());
  PauseSwitch(file).set_paused(false);
  EXPECT_FALSE(PauseSwitch(file).paused());
}

TEST_F(PauseSwitchTest, UnreadableFileMeansRunningAndSaysWhy) {
  static const struct {
    const char* label;
    const char* content;
  } cases[] = {
      {"not JSON", "{paused"},
      {"not an object", "[true]"},
      {"not a boolean", R"({"paused": "yes"})"},
      {"missing", R"({})"},
  };
  for (const auto& c : cases) {
    write_bytes(dir_ / "p.json", c.content);
    PauseSwitch pause(dir_ / "p.json");
    EXPECT_FALSE(pause.paused()) << c.label;
    EXPECT_FALSE(pause.load_error().empty()) << c.label;
  }
}

TEST_F(PauseSwitchTest, WaitEndsOnResumeOrAbandon) {
  PauseSwitch pause(dir_ / "p.json");
  std::atomic<bool> abandon{false};
  EXPECT_TRUE(pause.wait_while_paused(abandon));  // not paused: at once

  pause.set_paused(true);
  std::thread resume([&pause] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pause.set_paused(false);
  });
  EXPECT_TRUE(pause.wait_while_paused(abandon));
  resume.join();

  pause.set_paused(true);
  std::thread stop([&abandon] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    abandon = true;
  });
  EXPECT_FALSE(pause.wait_while_paused(abandon));
  stop.join();
  EXPECT_TRUE(pause.paused());
}

// Feeds events to the notices at given times and returns the titles raised.
struct Step {
  double at;
  const char* event;  // nullptr: a tick
  EventFields fields;
};

std::vector<std::string> titles(DesktopNotices& notices, const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) {
    const auto raised = step.event != nullptr ? notices.on_event(step.at, step.event, step.fields)
                                              : notices.tick(step.at);
    for (const auto& notice : raised) out.push_back(notice.title);
  }
  return out;
}

TEST(DesktopNoticesTest, RaiseWhatThePersonShouldKnowOnceAnHour) {
  const EventFields a_returned = {{"path", "C:\\ws\\exports\\a.mp4"}, {"handoff", "h1"}};
  const EventFields a_refused = {{"path", "C:\\ws\\exports\\a.mp4"},
                                 {"attempts", "1"},
                                 {"status", "503"},
                                 {"reason", "refused"}};
  const EventFields a_refused_again = {
      {"path", "C:\\ws\\exports\\a.mp4"}, {"attempts", "2"}, {"status", "503"}};
  const EventFields b_refused = {
      {"path", "/ws/exports/b.mp4"}, {"attempts", "1"}, {"status", "500"}};
  const EventFields c_unanswered = {{"path", "/ws/exports/c.mp4"}, {"attempts", "1"}};
  const EventFields d_bad_name = {{"path", "/ws/exports/d.mp4"}, {"reason", "rename the file"}};
  const EventFields download = {{"handoff", "h9"}, {"error", "HTTP 404"}};
  static const struct {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  } cases[] = {
      {"a return", {{0, "export_returned", a_returned}}, {"Export returned"}},
      {"first failure only, not each retry",
       {{0, "export_failed", a_refused}, {60, "export_failed", a_refused_again}},
       {"Return failed"}},
      {"one per export per hour",
       {{0, "export_failed", a_refused}, {10, "export_returned", a_returned}},
       {"Return failed"}},
      {"after an hour again",
       {{0, "export_failed", a_refused}, {3601, "export_returned", a_returned}},
       {"Return failed", "Export returned"}},
      {"each export its own",
       {{0, "export_failed", a_refused}, {1, "export_failed", b_refused}},
       {"Return failed", "Return failed"}},
      {"a failure that is no upload", {{0, "export_failed", d_bad_name}}, {"Return failed"}},
      {"a download",
       {{0, "download_failed", download}, {5, "download_failed", download}},
       {"Download failed"}},
      {"platform away for minutes, told once",
       {{0, "export_failed", c_unanswered},
        {100, nullptr, {}},
        {200, nullptr, {}},
        {300, nullptr, {}}},
       {"Return failed", "Platform unreachable"}},
      {"platform back before the minutes are up",
       {{0, "export_failed", c_unanswered}, {60, "export_failed", b_refused}, {400, nullptr, {}}},
       {"Return failed", "Return failed"}},
      {"other events raise nothing",
       {{0, "export_waiting", a_returned}, {1, "export_uploading", a_returned}, {2, "start", {}}},
       {}},
  };
  for (const auto& c : cases) {
    DesktopNotices notices(Language::english, true);
    EXPECT_EQ(titles(notices, c.steps), c.expected) << c.label;
    DesktopNotices off(Language::english, false);
    EXPECT_TRUE(titles(off, c.steps).empty()) << c.label << " (notifications off)";
  }
}

TEST(DesktopNoticesTest, IconStateFollowsFailuresAndThePause) {
  DesktopNotices notices(Language::chinese, true);
  const EventFields failed = {{"path", "/ws/a.mp4"}, {"attempts", "1"}, {"status", "503"}};
  const EventFields unanswered = {{"path", "/ws/a.mp4"}, {"attempts", "2"}};
  EXPECT_EQ(notices.state(false), TrayState::running);
  EXPECT_EQ(notices.tooltip(false), "TEVAK 剪映桥接\n运行中");
  notices.on_event(0, "export_failed", failed);
  EXPECT_EQ(notices.state(false), TrayState::trouble);
  EXPECT_EQ(notices.tooltip(false), "TEVAK 剪映桥接\n回传失败");
  EXPECT_EQ(notices.state(true), TrayState::paused);
  EXPECT_EQ(notices.tooltip(true), "TEVAK 剪映桥接\n回传已暂停");
  notices.on_event(1, "export_failed", unanswered);
  EXPECT_EQ(notices.tooltip(false), "TEVAK 剪映桥接\n无法连接平台");
  notices.on_event(2, "export_returned", {{"path", "/ws/a.mp4"}});
  EXPECT_EQ(notices.state(false), TrayState::running);
}

TEST(DesktopNoticesTest, AConfigurationThatCannotWorkIsToldOnceAndKeepsTheIconInTrouble) {
  const EventFields misspelled = {{"name", "platform_base_ur"},
                                  {"suggestion", "platform_base_url"},
                                  {"kept_in", "C:\\Users\\ana\\config.json.bak"}};
  DesktopNotices notices(Language::english, true);
  // Told at once (the icon keeps it until it is there), and not again at the tick.
  const auto raised = notices.on_event(0, "config_unknown_member", misspelled);
  EXPECT_TRUE(notices.tick(0.5).empty());
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].title, "A setting is misspelled");
  EXPECT_EQ(raised[0].text,
            "platform_base_ur is not a setting; did you mean platform_base_url? Its value was "
            "kept in config.json.bak");
  EXPECT_TRUE(notices.on_event(1, "config_unknown_member", misspelled).empty()) << "once";
  EXPECT_TRUE(notices.tick(1.5).empty()) << "once";
  EXPECT_EQ(notices.state(false), TrayState::trouble);
  EXPECT_EQ(notices.tooltip(false), "TEVAK Jianying Bridge\nNot set up yet: see the status page");
  // A returned export does not make a configuration that cannot work a running one.
  notices.on_event(2, "export_returned", {{"path", "/ws/a.mp4"}});
  EXPECT_EQ(notices.state(false), TrayState::trouble);

  DesktopNotices chinese(Language::chinese, true);
  const auto plain = chinese.on_event(
      0, "config_unknown_member", {{"name", "colour"}, {"kept_in", "/home/ana/config.json.bak"}});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].text, "colour 不是设置项。它的值保存在 config.json.bak");

  DesktopNotices no_platform(Language::english, true);
  EXPECT_TRUE(no_platform.on_event(0, "platform_not_set", {}).empty());
  EXPECT_TRUE(no_platform.tick(0.5).empty());
  EXPECT_EQ(no_platform.state(false), TrayState::trouble);
  EXPECT_EQ(no_platform.state(true), TrayState::paused);
}

TEST(DesktopNoticesTest, TextsNameTheFileWithoutSecrets) {
  DesktopNotices notices(Language::english, true);
  const auto raised =
      notices.on_event(0, "export_failed",
                       {{"path", "C:\\ws\\exports\\a.mp4"},
                        {"attempts", "1"},
                        {"status", "403"},
                        {"reason", "refused by https://user:pw@platform.example/r?sig=secret"}});
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_TRUE(raised[0].error);
  EXPECT_EQ(raised[0].text, "a.mp4\nrefused by https://platform.example/r");
}

// A failed transfer is told in the desktop's language by its kind, as the status page tells it;
// a failure that is no transfer's keeps its own words.
TEST(DesktopNoticesTest, FailuresAreToldByTheirKind) {
  static const struct {
    Language language;
    const char* event;
    EventFields fields;
    const char* expected;
  } cases[] = {
      {Language::english,
       "export_failed",
       {{"path", "/ws/exports/a.mp4"}, {"kind", "timed_out"}, {"reason", "Timeout was reached"}},
       "a.mp4\nthe server did not answer in time"},
      {Language::chinese,
       "export_failed",
       {{"path", "/ws/exports/a.mp4"}, {"kind", "refused"}, {"status", "503"}},
       "a.mp4\n平台拒绝了请求（状态 503）"},
      {Language::chinese,
       "export_failed",
       {{"path", "/ws/exports/a.mp4"}, {"kind", "cannot_connect"}, {"reason", "Couldn't connect"}},
       "a.mp4\n该地址没有响应（请检查地址，以及服务器是否在运行）"},
      {Language::english,
       "export_failed",
       {{"path", "/ws/exports/a.mp4"}, {"kind", "other"}, {"reason", "Recv failure"}},
       "a.mp4\nthe transfer failed"},
      {Language::english,
       "export_failed",
       {{"path", "/ws/exports/a.mp4"}, {"reason", "the file name is not valid UTF-8"}},
       "a.mp4\nthe file name is not valid UTF-8"},
      {Language::english,
       "download_failed",
       {{"handoff", "h9"}, {"kind", "name_not_found"}, {"error", "Could not resolve host"}},
       "h9\nthe server's name was not found (check the address)"},
      {Language::english,
       "download_failed",
       {{"handoff", "h9"}, {"error", "the source is not a video"}},
       "h9\nthe source is not a video"},
  };
  for (const auto& c : cases) {
    DesktopNotices notices(c.language, true);
    const auto raised = notices.on_event(0, c.event, c.fields);
    ASSERT_EQ(raised.size(), 1u) << c.expected;
    EXPECT_EQ(raised[0].text, c.expected);
  }
}

TEST(DesktopNoticesTest, APairingRequestNamesItsOriginAndCodeUnlessNoticesAreOff) {
  static const struct {
    Language language;
    bool enabled;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {Language::english,
       true,
       {{"A page asks to send work",
         "Allow https://new.example to send work to this bridge? Code 042917\n"
         "Allow only if the page shows the same code."}}},
      {Language::chinese,
       true,
       {{"有网页请求发送工作",
         "允许 https://new.example 向此桥接程序发送工作吗？验证码 042917\n"
         "仅当该网页显示相同的验证码时才允许。"}}},
      {Language::english, false, {}},
  };
  for (const auto& c : cases) {
    const DesktopNotices notices(c.language, c.enabled);
    std::vector<std::pair<std::string, std::string>> raised;
    for (const auto& notice : notices.pairing_asked("https://new.example", "042917")) {
      EXPECT_FALSE(notice.error);
      raised.emplace_back(notice.title, notice.text);
    }
    EXPECT_EQ(raised, c.expected) << c.enabled;
  }
}

TEST(StatusPageUrlTest, IsReachedOnThisMachine) {
  static const struct {
    const char* host;
    int port;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", 18787, "http://127.0.0.1:18787/"},
      {"0.0.0.0", 19000, "http://127.0.0.1:19000/"},
      {"", 19000, "http://127.0.0.1:19000/"},
      {"::", 18787, "http://[::1]:18787/"},
      {"::1", 18787, "http://[::1]:18787/"},
      {"localhost", 18787, "http://localhost:18787/"},
  };
  for (const auto& c : cases) {
    BridgeConfig config;
    config.listen_host = c.host;
    config.listen_port = c.port;
    EXPECT_EQ(status_page_url(config), c.expected) << c.host;
  }
}

class DeploymentTest : public test_support::ScratchTest {};

TEST(DeploymentArgumentsTest, AreTakenFromTheInstallersCommandLine) {
  using Opt = std::optional<std::string>;
  static const struct {
    const char* label;
    const char* arguments;
    Opt platform, token, origins;
  } cases[] = {
      {"nothing", "/S", {}, {}, {}},
      {"a URL's slashes stay in its value",
       "/S /PLATFORM=https://p.example/api /TOKEN=t-1",
       "https://p.example/api",
       "t-1",
       {}},
      {"letter case of the option", "/platform=http://p /Token=x", "http://p", "x", {}},
      {"quoted", R"(/S "/ORIGINS=https://a, https://b" /D=C:\x)", {}, {}, "https://a, https://b"},
      {"quoted value", R"(/ORIGINS="https://a, https://b")", {}, {}, "https://a, https://b"},
      {"unquoted blanks go on to the next option",
       "/ORIGINS=https://a, https://b /S",
       {},
       {},
       "https://a, https://b"},
      {"empty", "/TOKEN= /S", {}, "", {}},
      {"other options", "/S /D=C:\\Program Files\\x /NCRC", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto got = DeploymentSettings::from_installer_arguments(c.arguments);
    EXPECT_EQ(got.platform_base_url, c.platform) << c.label;
    EXPECT_EQ(got.access_token, c.token) << c.label;
    EXPECT_EQ(got.allowed_origins, c.origins) << c.label;
  }
}

// Writing the browsers' policies is asked for with exactly "1", and ends the value before it.
TEST(DeploymentArgumentsTest, BrowserPoliciesOnlyWhenAskedWithOne) {
  static const struct {
    const char* arguments;
    bool policy;
    std::vector<std::string> origins;
  } cases[] = {
      {"/S /BROWSERPOLICY=1", true, {}},
      {"/ORIGINS=https://a, https://b /browserpolicy=1", true, {"https://a", "https://b"}},
      {"/BROWSERPOLICY=0 /ORIGINS=https://a", false, {"https://a"}},
      {"/BROWSERPOLICY /ORIGINS=,,", false, {}},
      {"/BROWSERPOLICY=yes", false, {}},
  };
  for (const auto& c : cases) {
    const auto got = DeploymentSettings::from_installer_arguments(c.arguments);
    EXPECT_EQ(got.browser_policy, c.policy) << c.arguments;
    EXPECT_EQ(got.origins(), c.origins) << c.arguments;
  }
}

TEST_F(DeploymentTest, ReplacesOnlyTheGivenMembers) {
  const auto file = dir_ / "data" / "config.json";
  fs::create_directories(file.parent_path());
  write_bytes(file,
              "\xEF\xBB\xBF"
              R"({"listen_port": 19001, "access_token": "old", "mine": [1]})");
  write_deployment_settings(
      file, {"https://platform.example", std::nullopt, " https://a.example , ,https://b.example"});
  const auto written = json::parse(read_bytes(file)).as_object();
  EXPECT_EQ(written.at("listen_port"), 19001);
  EXPECT_EQ(written.at("access_token"), "old");
  EXPECT_EQ(written.at("mine"), json::array{1});
  EXPECT_EQ(written.at("platform_base_url"), "https://platform.example");
  EXPECT_EQ(written.at("allowed_origins"), (json::array{"https://a.example", "https://b.example"}));
  EXPECT_TRUE(is_owner_only(file));
  // The bridge reads what was written.
  EXPECT_EQ(BridgeConfig::load(file).access_token, "old");
}

TEST_F(DeploymentTest, MissingFileIsCreatedAndABrokenOneLeftAlone) {
  const auto fresh = dir_ / "new" / "config.json";
  write_deployment_settings(fresh, {std::nullopt, "tok", std::nullopt});
  EXPECT_EQ(json::parse(read_bytes(fresh)), (json::object{{"access_token", "tok"}}));

  const auto broken = dir_ / "broken.json";
  write_bytes(broken, "{\"listen_port\": 1,");
  EXPECT_THROW(write_deployment_settings(broken, {std::nullopt, "tok", std::nullopt}), JsonError);
  EXPECT_EQ(read_bytes(broken), "{\"listen_port\": 1,");
}

}  // namespace
}  // namespace bridge
