#include "agent/config/bridge_config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/inspect.h"
#include "agent/service/check.h"
#include "agent/service/kept_settings.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::file_lines;
using test_support::read_bytes;
using test_support::ScopedEnv;
using test_support::write_bytes;

constexpr const char* kFieldNames[] = {
    "workspace_dir",
    "platform_base_url",
    "access_token",
    "listen_host",
    "listen_port",
    "export_poll_seconds",
    "max_upload_bytes",
    "export_stable_seconds",
    "jianying_export_dir",
    "jianying_executable",
    "allowed_origins",
    "desktop_notifications",
    "max_download_bytes_per_second",
    "max_upload_bytes_per_second",
};

// Every test runs with a home folder of its own and none of the editor's install places set,
// so that nothing of the machine running the tests leaks into the defaults.
class ConfigTest : public test_support::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    home_.set(path_to_utf8(dir_ / "home"));
    user_profile_.set(path_to_utf8(dir_ / "home"));
  }

  fs::path config_path() const { return dir_ / "data" / "config.json"; }

  // Puts an empty file at `path`, standing in for an installed editor.
  static void install(const fs::path& path) { write_bytes(path, ""); }

  ScopedEnv home_{"HOME", std::nullopt};
  ScopedEnv user_profile_{"USERPROFILE", std::nullopt};  // the home folder on Windows
  ScopedEnv local_app_data_{"LOCALAPPDATA", std::nullopt};
  ScopedEnv program_files_{"PROGRAMFILES", std::nullopt};
  ScopedEnv program_files_x86_{"PROGRAMFILES(X86)", std::nullopt};
};

json::object defaults_with(const std::string& workspace_dir) {
  BridgeConfig expected;
  expected.workspace_dir = workspace_dir;
  return expected.to_json();
}

TEST_F(ConfigTest, DataRootFollowsLocalAppDataOrTheHomeFolder) {
  const auto local = dir_ / "local";
  static const struct {
    const char* label;
    bool set_local;
    const char* local_value;  // used when set_local; nullptr: the scratch "local" folder
  } cases[] = {
      {"LOCALAPPDATA unset", false, nullptr},
      {"LOCALAPPDATA empty", true, ""},
      {"LOCALAPPDATA set", true, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> value;
    if (c.set_local) value = c.local_value ? std::string(c.local_value) : path_to_utf8(local);
    local_app_data_.set(value);
    const fs::path root = (value && !value->empty()) ? local / "TEVAK" / "JianyingBridge"
                                                     : dir_ / "home" / ".tevak" / "jianying-bridge";
    EXPECT_EQ(default_root(), root) << c.label;
    EXPECT_EQ(BridgeConfig::default_config().to_json(),
              defaults_with(path_to_utf8(root / "workspace")))
        << c.label;
    EXPECT_FALSE(fs::exists(root)) << c.label << ": the data root is not created";
  }
}

TEST_F(ConfigTest, EditorDetectionTakesTheFirstInstalledCandidate) {
  const auto local = dir_ / "local";
  const auto programs = dir_ / "programs";
  const auto programs_x86 = dir_ / "programs-x86";
  const fs::path candidates[] = {
      local / "JianyingPro" / "Apps" / "JianyingPro.exe",
      local / "JianyingPro" / "JianyingPro.exe",
      programs / "JianyingPro" / "JianyingPro.exe",
      programs_x86 / "JianyingPro" / "JianyingPro.exe",
  };
  program_files_.set(path_to_utf8(programs));
  program_files_x86_.set(path_to_utf8(programs_x86));

  static const struct {
    const char* label;
    bool installed[4];
    bool set_local;
    int expected;  // index into candidates, -1: none
  } cases[] = {
      {"all four installed", {true, true, true, true}, true, 0},
      {"per-user install without Apps", {false, true, true, true}, true, 1},
      {"program files first", {false, false, true, true}, true, 2},
      {"program files (x86) last", {false, false, false, true}, true, 3},
      {"nothing installed", {false, false, false, false}, true, -1},
      {"per-user places ignored without LOCALAPPDATA", {true, true, false, false}, false, -1},
      {"program files without LOCALAPPDATA", {true, true, false, true}, false, 3},
  };
  for (const auto& c : cases) {
    fs::remove_all(local);
    fs::remove_all(programs);
    fs::remove_all(programs_x86);
    for (int i = 0; i < 4; ++i) {
      if (c.installed[i]) install(candidates[i]);
    }
    local_app_data_.set(c.set_local ? std::optional(path_to_utf8(local)) : std::nullopt);
    const std::string expected = c.expected < 0 ? "" : path_to_utf8(candidates[c.expected]);
    EXPECT_EQ(detect_editor_executable(), expected) << c.label;
    EXPECT_EQ(BridgeConfig::default_config().jianying_executable, expected) << c.label;
  }
}

TEST_F(ConfigTest, EditorDetectionSkipsAFolderNamedLikeTheEditor) {
  const auto local = dir_ / "local";
  local_app_data_.set(path_to_utf8(local));
  fs::create_directories(local / "JianyingPro" / "Apps" / "JianyingPro.exe");
  install(local / "JianyingPro" / "JianyingPro.exe");
  EXPECT_EQ(detect_editor_executable(), path_to_utf8(local / "JianyingPro" / "JianyingPro.exe"));
}

TEST_F(ConfigTest, EmptyLocalAppDataIsNotTakenAsTheWorkingDirectory) {
  // An empty LOCALAPPDATA joined with the editor's folders would name a relative path.
  install(dir_ / "cwd" / "JianyingPro" / "Apps" / "JianyingPro.exe");
  install(dir_ / "cwd" / "JianyingPro" / "JianyingPro.exe");
  const auto previous = fs::current_path();
  fs::current_path(dir_ / "cwd");
  local_app_data_.set("");
  const auto detected = detect_editor_executable();
  fs::current_path(previous);
  EXPECT_EQ(detected, "");
}

TEST_F(ConfigTest, MissingFileGivesTheDefaults) {
  local_app_data_.set(path_to_utf8(dir_ / "local"));
  EXPECT_EQ(BridgeConfig::load(config_path()).to_json(), BridgeConfig::default_config().to_json());
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(ConfigTest, SaveWritesEveryMemberInFieldOrderAndLoadReadsItBack) {
  BridgeConfig config;
  config.workspace_dir = "/data/工作区";
  config.platform_base_url = "https://platform.tevak.example/";
  config.access_token = "tok\"en";
  config.listen_port = 18790;
  config.export_poll_seconds = 0.5;
  config.max_upload_bytes = 8589934592LL;
  config.export_stable_seconds = 10.0;
  config.jianying_executable = "C:\\Program Files\\JianyingPro\\JianyingPro.exe";
  config.allowed_origins = {"https://studio.example", "http://b.example:3000/"};
  config.max_upload_bytes_per_second = 8388608;
  config.save(config_path());

  EXPECT_EQ(
      read_bytes(config_path()),
      file_lines({
          "{",
          "  \"workspace_dir\": \"/data/工作区\",",
          "  \"platform_base_url\": \"https://platform.tevak.example/\",",
          "  \"access_token\": \"tok\\\"en\",",
          "  \"listen_host\": \"127.0.0.1\",",
          "  \"listen_port\": 18790,",
          "  \"export_poll_seconds\": 0.5,",
          "  \"max_upload_bytes\": 8589934592,",
          "  \"export_stable_seconds\": 10.0,",
          "  \"jianying_export_dir\": \"\",",
          "  \"jianying_executable\": \"C:\\\\Program Files\\\\JianyingPro\\\\JianyingPro.exe\",",
          "  \"allowed_origins\": [",
          "    \"https://studio.example\",",
          "    \"http://b.example:3000/\"",
          "  ],",
          "  \"desktop_notifications\": true,",
          "  \"max_download_bytes_per_second\": 0,",
          "  \"max_upload_bytes_per_second\": 8388608",
          "}",
      }));
  EXPECT_TRUE(is_owner_only(config_path()));
  EXPECT_EQ(BridgeConfig::load(config_path()).to_json(), config.to_json());
}

TEST_F(ConfigTest, DefaultsAreSavedWithRealsAsRealsAndAnEmptyList) {
  BridgeConfig config;
  config.workspace_dir = "ws";
  config.save(config_path());
  EXPECT_EQ(read_bytes(config_path()), file_lines({
                                           "{",
                                           "  \"workspace_dir\": \"ws\",",
                                           "  \"platform_base_url\": \"\",",
                                           "  \"access_token\": \"\",",
                                           "  \"listen_host\": \"127.0.0.1\",",
                                           "  \"listen_port\": 18787,",
                                           "  \"export_poll_seconds\": 2.0,",
                                           "  \"max_upload_bytes\": 4294967296,",
                                           "  \"export_stable_seconds\": 2.0,",
                                           "  \"jianying_export_dir\": \"\",",
                                           "  \"jianying_executable\": \"\",",
                                           "  \"allowed_origins\": [],",
                                           "  \"desktop_notifications\": true,",
                                           "  \"max_download_bytes_per_second\": 0,",
                                           "  \"max_upload_bytes_per_second\": 0",
                                           "}",
                                       }));
}

TEST_F(ConfigTest, PartialFileIsCompletedAndRewrittenWithoutUnknownMembers) {
  local_app_data_.set(path_to_utf8(dir_ / "local"));
  write_bytes(config_path(),
              R"({"listen_port": 18999, "foo": {"bar": 1}, "export_stable_seconds": 0})");
  const auto config = BridgeConfig::load(config_path());

  auto expected = BridgeConfig::default_config();
  expected.listen_port = 18999;
  expected.export_stable_seconds = 0.0;
  EXPECT_EQ(config.to_json(), expected.to_json());

  config.save(config_path());
  const auto saved = json::parse(read_bytes(config_path())).as_object();
  std::vector<std::string> names;
  for (const auto& member : saved) names.emplace_back(member.key());
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kFieldNames), std::end(kFieldNames)));
  EXPECT_NE(read_bytes(config_path()).find("\"export_stable_seconds\": 0.0,"), std::string::npos);
}

TEST_F(ConfigTest, PresentMemberWinsOverDetectionEvenWhenEmpty) {
  const auto programs = dir_ / "programs";
  install(programs / "JianyingPro" / "JianyingPro.exe");
  program_files_.set(path_to_utf8(programs));

  write_bytes(config_path(), R"({"jianying_executable": ""})");
  EXPECT_EQ(BridgeConfig::load(config_path()).jianying_executable, "");

  write_bytes(config_path(), R"({"listen_port": 18787})");
  EXPECT_EQ(BridgeConfig::load(config_path()).jianying_executable,
            path_to_utf8(programs / "JianyingPro" / "JianyingPro.exe"));
}

TEST_F(ConfigTest, UploadLimitAbove32BitsSurvivesLoadAndSave) {
  write_bytes(config_path(), R"({"max_upload_bytes": 9007199254740993})");
  const auto config = BridgeConfig::load(config_path());
  EXPECT_EQ(config.max_upload_bytes, 9007199254740993LL);
  config.save(config_path());
  EXPECT_NE(read_bytes(config_path()).find("\"max_upload_bytes\": 9007199254740993,"),
            std::string::npos);
}

TEST_F(ConfigTest, FileThatIsNotAJsonObjectIsRefusedAndLeftAsItWas) {
  static const struct {
    const char* label;
    std::string_view bytes;
  } cases[] = {
      {"empty file", ""},
      {"only whitespace", " \n"},
      {"cut short", "{\"listen_port\": 18787"},
      {"not JSON", "listen_port = 18787"},
      {"trailing garbage", "{} x"},
      {"not UTF-8", "{\"workspace_dir\": \"\xFF\"}"},
      {"array", "[]"},
      {"string", "\"config\""},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    write_bytes(config_path(), c.bytes);
    EXPECT_THROW(BridgeConfig::load(config_path()), JsonError) << c.label;
    EXPECT_EQ(read_bytes(config_path()), c.bytes) << c.label;
  }
}

// What a person who edits the file by hand is told, and what is forgiven.
TEST_F(ConfigTest, HandEditedFilesAreForgivenOrExplained) {
  // A byte-order mark, as older Notepad and PowerShell write, is passed over.
  write_bytes(config_path(), "\xEF\xBB\xBF{\"listen_port\": 18800}");
  EXPECT_EQ(BridgeConfig::load(config_path()).listen_port, 18800);

  static const struct {
    const char* label;
    std::string_view bytes;
    const char* said;
  } errors[] = {
      {"trailing comma", "{\n  \"listen_port\": 1,\n}", "line 3, column 1: "},
      {"Windows path as written", "{\n  \"workspace_dir\": \"C:\\Users\\ana\"\n}",
       "line 2, column 24: "},
      {"columns count characters", "{\"workspace_dir\": \"工作区\" x}", "line 1, column 25: "},
      {"cut short", "{\"listen_port\": 18787", "line 1, column 22: "},
  };
  for (const auto& c : errors) {
    write_bytes(config_path(), c.bytes);
    try {
      BridgeConfig::load(config_path());
      ADD_FAILURE() << c.label;
    } catch (const JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos)
          << c.label << ": " << e.what();
    }
  }
  write_bytes(config_path(), "{\"workspace_dir\": \"C:\\Users\"}");
  try {
    BridgeConfig::load(config_path());
    ADD_FAILURE() << "a lone backslash passed";
  } catch (const JsonError& e) {
    EXPECT_NE(std::string(e.what()).find("write \\\\ or / in a path"), std::string::npos)
        << e.what();
  }

  // Unknown members are named, with the setting meant when one is spelled nearly so.
  write_bytes(config_path(),
              R"({"acces_token": "secret", "Listen_Port": 1, "colour": "blue", "listen_port": 2})");
  std::vector<std::string> unknown;
  EXPECT_EQ(BridgeConfig::load(config_path(), &unknown).listen_port, 2);
  EXPECT_EQ(unknown, (std::vector<std::string>{"acces_token", "Listen_Port", "colour"}));
  EXPECT_EQ(unknown_member_text("acces_token"),
            "acces_token is not a setting; did you mean access_token?");
  EXPECT_EQ(unknown_member_text("Listen_Port"),
            "Listen_Port is not a setting; did you mean listen_port?");
  EXPECT_EQ(unknown_member_text("colour"), "colour is not a setting");
  EXPECT_EQ(suggested_setting("platform_base_ur"), "platform_base_url");
  EXPECT_EQ(suggested_setting("colour"), "");
}

TEST_F(ConfigTest, MemberOfTheWrongTypeIsABadValueNamingIt) {
  static const struct {
    const char* member;
    const char* file;
  } cases[] = {
      {"workspace_dir", R"({"workspace_dir": 5})"},
      {"platform_base_url", R"({"platform_base_url": ["https://a.example"]})"},
      {"listen_host", R"({"listen_host": false})"},
      {"listen_port", R"({"listen_port": "18787"})"},
      {"listen_port", R"({"listen_port": 18787.5})"},
      {"export_poll_seconds", R"({"export_poll_seconds": "2"})"},
      {"max_upload_bytes", R"({"max_upload_bytes": "4294967296"})"},
      {"export_stable_seconds", R"({"export_stable_seconds": {}})"},
      {"jianying_executable", R"({"jianying_executable": 1})"},
      {"max_download_bytes_per_second", R"({"max_download_bytes_per_second": -1})"},
      {"max_download_bytes_per_second", R"({"max_download_bytes_per_second": 1048576.5})"},
      {"max_download_bytes_per_second", R"({"max_download_bytes_per_second": -1e6})"},
      {"max_upload_bytes_per_second", R"({"max_upload_bytes_per_second": "8 MiB"})"},
      {"max_upload_bytes_per_second", R"({"max_upload_bytes_per_second": true})"},
      {"max_upload_bytes_per_second", R"({"max_upload_bytes_per_second": 1e30})"},
  };
  for (const auto& c : cases) {
    write_bytes(config_path(), c.file);
    try {
      BridgeConfig::load(config_path());
      ADD_FAILURE() << c.file << ": accepted";
    } catch (const BadValue& e) {
      EXPECT_NE(std::string(e.what()).find(c.member), std::string::npos)
          << c.file << ": " << e.what();
    }
    EXPECT_EQ(read_bytes(config_path()), c.file);
  }
}

// A bandwidth limit is a whole number of bytes a second; a whole number written with an
// exponent is one too.
TEST_F(ConfigTest, BandwidthLimitsAreWholeNonNegativeRates) {
  static const struct {
    const char* value;
    std::int64_t read;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"8388608", 8388608},
      {"1e6", 1000000},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    write_bytes(config_path(), std::string(R"({"max_download_bytes_per_second": )") + c.value +
                                   R"(, "max_upload_bytes_per_second": )" + c.value + "}");
    const auto config = BridgeConfig::load(config_path());
    EXPECT_EQ(config.max_download_bytes_per_second, c.read) << c.value;
    EXPECT_EQ(config.max_upload_bytes_per_second, c.read) << c.value;
  }
}

TEST_F(ConfigTest, AllowedOriginsThatIsNotAListCountsAsEmpty) {
  static const char* const files[] = {
      R"({"allowed_origins": "https://studio.example"})",
      R"({"allowed_origins": {"a": "https://studio.example"}})",
      R"({"allowed_origins": null})",
      R"({"allowed_origins": 3})",
  };
  for (const char* file : files) {
    write_bytes(config_path(), file);
    EXPECT_TRUE(BridgeConfig::load(config_path()).allowed_origins.empty()) << file;
  }
  write_bytes(config_path(), R"({"allowed_origins": ["https://studio.example"]})");
  EXPECT_EQ(BridgeConfig::load(config_path()).allowed_origins,
            std::vector<std::string>{"https://studio.example"});
}

// A value of the member's type that is not its default: a text, number, flag or list that
// the member's reader takes.
json::value other_value_than(const json::value& value) {
  if (value.is_string())
    return json::value("https://user:pw@other.example/" + std::string(value.get_string()));
  if (value.is_int64()) return json::value(value.get_int64() + 1);
  if (value.is_double()) return json::value(value.get_double() + 0.5);
  if (value.is_bool()) return json::value(!value.get_bool());
  return json::array{"https://user:pw@a.example", "https://b.example"};
}

// Everything about a member follows from its row: it is written back and read again, suggested
// for a near miss of its name, and never shown when it is a secret.
TEST_F(ConfigTest, EveryMemberFollowsFromItsRow) {
  const auto defaults = BridgeConfig().to_json();
  std::vector<std::string> names;
  for (const auto& member : config_members()) {
    SCOPED_TRACE(std::string(member.name));
    names.emplace_back(member.name);
    EXPECT_EQ(find_config_member(member.name), &member);

    // Written back and loaded again, the member keeps its value and leaves the others be.
    const auto value = other_value_than(member.write(BridgeConfig()));
    BridgeConfig config;
    member.read(config, value, member.name);
    EXPECT_EQ(member.write(config), value);
    EXPECT_TRUE(member.is_set(config));
    config.save(config_path());
    auto expected = defaults;
    expected[member.name] = value;
    EXPECT_EQ(BridgeConfig::load(config_path()).to_json(), expected);

    // What the HTTP interface shows: never a secret nor the credentials in an address.
    const auto shown = config.shown_json();
    const auto shown_text = json::serialize(shown);
    EXPECT_EQ(shown.contains(member.name), !member.secret());
    if (member.shown.kind != ConfigShown::plain) {
      EXPECT_EQ(shown_text.find("pw@"), std::string::npos) << shown_text;
    }
    if (member.secret()) {
      EXPECT_EQ(shown_text.find(json::serialize(value)), std::string::npos) << shown_text;
      EXPECT_FALSE(member.shown.when_unset.empty()) << "--check says what is missing";
      EXPECT_FALSE(member.is_set(BridgeConfig()));
    } else if (member.shown.kind == ConfigShown::plain) {
      EXPECT_EQ(shown.at(member.name), value);
    }

    // A letter dropped, doubled or of the other case is a typo of its name.
    const std::string name(member.name);
    for (const auto& typo :
         {name.substr(0, name.size() - 1), name.substr(1), name.substr(0, 3) + name.substr(2),
          static_cast<char>(name[0] - 'a' + 'A') + name.substr(1)}) {
      EXPECT_EQ(unknown_member_text(typo), typo + " is not a setting; did you mean " + name + "?");
    }
  }
  std::vector<std::string> written;
  for (const auto& [name, value] : defaults) written.emplace_back(name);
  EXPECT_EQ(written, names);
  EXPECT_EQ(find_config_member("Listen_Port"), nullptr) << "names are exact";

  // Besides the members that are no secrets, one "...Configured" for each secret.
  std::size_t secrets = 0;
  for (const auto& member : config_members()) secrets += member.secret() ? 1U : 0U;
  std::size_t configured = 0;
  for (const auto& [name, value] : BridgeConfig().shown_json()) {
    if (find_config_member(name) == nullptr) {
      EXPECT_TRUE(std::string_view(name).ends_with("Configured")) << name;
      EXPECT_EQ(value, false) << name;
      ++configured;
    }
  }
  EXPECT_EQ(configured, secrets);
}

// A secret is left out of what is shown; only whether it is set is told, under its name in
// camel case. The addresses lose their user information; their hosts and paths stay.
TEST_F(ConfigTest, WhatTheHttpInterfaceShows) {
  BridgeConfig config;
  config.workspace_dir = "/w";
  config.access_token = "platform-secret";
  config.platform_base_url = "https://ana:pw@platform.example/app/";
  config.allowed_origins = {"https://studio.example", "https://u:p@other.example"};
  EXPECT_EQ(to_json_reply_text(config.shown_json()),
            R"({"workspace_dir": "/w", "platform_base_url": "https://platform.example/app/", )"
            R"("listen_host": "127.0.0.1", "listen_port": 18787, "export_poll_seconds": 2.0, )"
            R"("max_upload_bytes": 4294967296, "export_stable_seconds": 2.0, )"
            R"("jianying_export_dir": "", "jianying_executable": "", )"
            R"("allowed_origins": ["https://studio.example", "https://other.example"], )"
            R"("desktop_notifications": true, "max_download_bytes_per_second": 0, )"
            R"("max_upload_bytes_per_second": 0, "accessTokenConfigured": true})");
  config.access_token.clear();
  EXPECT_EQ(config.shown_json().at("accessTokenConfigured"), false);
}

// The self-check says of each secret whether it is set, and never what it is.
TEST_F(ConfigTest, TheSelfCheckTellsWhetherASecretIsSetAndNeverShowsIt) {
  static const struct {
    const char* token;
    const char* line;
  } cases[] = {
      {"platform-secret", "ok    access token: set (not shown)\n"},
      {"",
       "warn  access token: access_token is not set: requests to the platform carry no "
       "bearer token\n"},
  };
  for (const auto& c : cases) {
    BridgeConfig config;
    config.workspace_dir = path_to_utf8(dir_ / "workspace");
    config.listen_port = 0;  // any free port: nothing else of the machine is asked
    config.access_token = c.token;
    config.save(config_path());
    std::ostringstream out;
    run_checks(config_path(), out);
    EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
    if (*c.token != '\0') {
      EXPECT_EQ(out.str().find(c.token), std::string::npos) << out.str();
    }
  }
}

TEST_F(ConfigTest, AKeptValueGoesIntoTheSettingItWasMeantFor) {
  const auto backup = backup_of(config_path());
  EXPECT_EQ(backup.filename(), "config.json.bak");
  // What the start leaves: the file rewritten without the member, the member in the backup.
  write_bytes(backup, R"({"platform_base_ur": "https://p.example", "colour": "blue",
                          "export_pol_seconds": "soon", "listen_port": 5})");
  BridgeConfig::default_config().save(config_path());
  // An edit made since the start stays.
  auto edited = BridgeConfig::load(config_path());
  edited.listen_port = 7;
  edited.save(config_path());

  // No setting is spelled nearly so; a setting's own name; a near spelling that was never
  // kept.
  for (const char* member : {"colour", "listen_port", "platform_base"}) {
    EXPECT_EQ(use_kept_member(config_path(), member), std::nullopt) << member;
  }
  const auto before = test_support::read_bytes(config_path());
  try {
    use_kept_member(config_path(), "export_pol_seconds");
    ADD_FAILURE() << "a value that does not fit its setting is refused";
  } catch (const BadValue& e) {
    EXPECT_NE(std::string(e.what()).find("export_poll_seconds"), std::string::npos) << e.what();
  }
  EXPECT_EQ(test_support::read_bytes(config_path()), before);

  EXPECT_EQ(use_kept_member(config_path(), "platform_base_ur"), "platform_base_url");
  const auto now = BridgeConfig::load(config_path());
  EXPECT_EQ(now.platform_base_url, "https://p.example");
  EXPECT_EQ(now.listen_port, 7);

  fs::remove(backup);
  EXPECT_EQ(use_kept_member(config_path(), "platform_base_ur"), std::nullopt) << "no backup";
}

}  // namespace
}  // namespace bridge
