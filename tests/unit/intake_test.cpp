// Handoff creation driven through the platform seam: transfers that fail or record on cue, and
// processes that only record what the editor would have started.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/handoff/source_fetch.h"
#include "agent/service/bridge_service.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Serves `body`, or ends after half of it when `fail` is set; remembers what it was asked.
class StandInTransport final : public HttpTransport {
 public:
  void perform(const OutgoingRequest& request, HttpExchange& exchange) override {
    if (request.method != "GET") throw TransferError("no uploads here");
    {
      std::lock_guard lock(mutex);
      std::string bearer;
      for (const auto& [name, value] : request.headers) {
        if (name == "Authorization" && value.starts_with("Bearer ")) bearer = value.substr(7);
      }
      requests.push_back({request.url, bearer});
    }
    ++started;
    HttpResponseHead head;
    head.status = 200;
    head.headers = {{"Content-Length", std::to_string(body.size())}};
    exchange.head(head);
    exchange.body(body.data(), fail || stall ? body.size() / 2 : body.size());
    if (fail) throw TransferError("connection reset by the stand-in");
    if (stall) {
      // A sender that stops sending: only the bridge giving the transfer up ends it.
      stalled = true;
      while (!exchange.check(0, static_cast<std::int64_t>(body.size() / 2))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      throw TransferError("abandoned", TransferError::Cause::given_up);
    }
  }

  struct Request {
    std::string url, bearer;
  };
  std::mutex mutex;  // guards `requests`, which parallel downloads add to
  std::vector<Request> requests;
  std::atomic<int> started{0};
  std::string body = "0123456789";
  bool fail = false;
  bool stall = false;
  std::atomic<bool> stalled{false};
};

class RecordingProcesses final : public Processes {
 public:
  bool is_running(const std::string&) override { return running; }
  void start(const fs::path& executable, const fs::path&) override {
    std::lock_guard lock(mutex);
    started.push_back(executable);
  }
  void show_folder(const fs::path& folder) override {
    std::lock_guard lock(mutex);
    shown.push_back(folder);
  }
  std::size_t started_count() {
    std::lock_guard lock(mutex);
    return started.size();
  }

  std::atomic<bool> running{false};
  std::mutex mutex;  // guards `started` and `shown`: the editor starts beside a download
  std::vector<fs::path> started, shown;
};

class IntakeTest : public test_support::ScratchTest {
 protected:
  BridgeService& service(const std::string& platform = "https://platform.example",
                         const std::string& executable = {}) {
    BridgeConfig config;
    config.workspace_dir = path_to_utf8(dir_ / "workspace");
    config.platform_base_url = platform;
    config.access_token = "platform-secret";
    config.jianying_executable = executable;
    service_ = std::make_unique<BridgeService>(
        config, UploadCallback{}, test_support::env_with(nullptr, &transport_, &processes_));
    return *service_;
  }

  static json::object payload(const std::string& id, const std::string& url) {
    return json::object{{"handoffId", id},     {"projectId", "p"},       {"taskId", "t"},
                        {"sourceNodeId", "n"}, {"sourceVersionId", "v"}, {"sourceMediaUrl", url},
                        {"createdBy", "u"}};
  }

  StandInTransport transport_;
  RecordingProcesses processes_;
  std::unique_ptr<BridgeService> service_;
};

TEST_F(IntakeTest, FailedDownloadLeavesNeitherFileNorManifest) {
  auto& bridge = service();
  transport_.fail = true;
  EXPECT_THROW(bridge.creation().create_handoff(payload("h1", "/media/clip.mp4")), TransferError);
  const auto folder = bridge.workspace.handoffs_dir / "h1";
  EXPECT_FALSE(fs::exists(folder)) << "no partial file, hidden or not, and no folder it made";

  transport_.fail = false;
  const auto created = bridge.creation().create_handoff(payload("h1", "/media/clip.mp4"));
  EXPECT_EQ(created.source_path, folder / "source" / "clip.mp4");
  EXPECT_EQ(test_support::read_bytes(folder / "source" / "clip.mp4"), transport_.body);
  EXPECT_EQ(read_manifest(folder / "manifest.json"), created.manifest);
}

TEST_F(IntakeTest, ManifestThatCannotBeWrittenTakesTheDownloadedSourceWithIt) {
  auto& bridge = service();
  const auto folder = bridge.workspace.handoffs_dir / "h1";
  // A folder where the manifest must go: its write fails after the download.
  fs::create_directories(folder / "manifest.json");
  EXPECT_THROW(bridge.creation().create_handoff(payload("h1", "/media/clip.mp4")), IoError);
  EXPECT_EQ(transport_.requests.size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "source"))
      << "a source without its manifest would block a retry";
  EXPECT_TRUE(fs::exists(folder / "manifest.json")) << "what stood there before stays";
}

TEST_F(IntakeTest, StalledDownloadEndsWhenTheBridgeStops) {
  auto& bridge = service();
  transport_.stall = true;
  auto creation = std::async(std::launch::async, [&] {
    return bridge.creation().create_handoff(payload("h1", "/media/clip.mp4"));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!transport_.stalled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  bridge.abandon_downloads();
  EXPECT_THROW(creation.get(), TransferError);
  EXPECT_FALSE(fs::exists(bridge.workspace.handoffs_dir / "h1"));
  EXPECT_THROW(bridge.creation().create_handoff(payload("h2", "/media/clip.mp4")), TransferError)
      << "later downloads are given up at once";
}

TEST_F(IntakeTest, PlatformTokenGoesOnlyToThePlatformsOrigin) {
  static const struct {
    const char* label;
    const char* platform;
    const char* source;
    const char* url;
    const char* bearer;
  } cases[] = {
      {"relative", "https://platform.example/", "/m/a.mp4", "https://platform.example/m/a.mp4",
       "platform-secret"},
      {"same origin, other case", "https://platform.example", "https://Platform.Example/a.mp4",
       "https://Platform.Example/a.mp4", "platform-secret"},
      {"other host", "https://platform.example", "https://cdn.example/a.mp4",
       "https://cdn.example/a.mp4", ""},
      {"other port", "https://platform.example", "https://platform.example:8443/a.mp4",
       "https://platform.example:8443/a.mp4", ""},
      {"other scheme", "https://platform.example", "http://platform.example/a.mp4",
       "http://platform.example/a.mp4", ""},
      {"user information names another host", "https://platform.example",
       "https://platform.example@evil.example/a.mp4", "https://evil.example/a.mp4", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    transport_.requests.clear();
    auto& bridge = service(c.platform);
    bridge.creation().create_handoff(payload("h" + std::to_string(++n), c.source));
    ASSERT_EQ(transport_.requests.size(), 1u) << c.label;
    EXPECT_EQ(transport_.requests[0].url, c.url) << c.label;
    EXPECT_EQ(transport_.requests[0].bearer, c.bearer) << c.label;
    service_.reset();
  }
}

TEST_F(IntakeTest, EditorIsStartedAndShownTheSourceFolder) {
  const auto editor = dir_ / "editor.exe";
  test_support::write_bytes(editor, "");
  auto& bridge = service("https://platform.example", path_to_utf8(editor));
  const auto created = bridge.creation().create_handoff(payload("h1", "/media/clip.mp4"));
  EXPECT_EQ(created.editor_status, "launched");
  EXPECT_EQ(processes_.started, std::vector<fs::path>{editor});
  EXPECT_EQ(processes_.shown,
            std::vector<fs::path>{bridge.workspace.handoffs_dir / "h1" / "source"});

  processes_.running = true;
  const auto again = bridge.creation().create_handoff(payload("h2", "D:/media/clip.mp4"));
  EXPECT_EQ(again.editor_status, "already_running");
  EXPECT_EQ(again.source_path, std::nullopt) << "nothing downloaded, nothing to show";
  EXPECT_EQ(processes_.started.size(), 1u);
  EXPECT_EQ(processes_.shown.size(), 1u);
}

// Handoffs of a project and task: `extra` members over the usual payload.
json::object readable_payload(const std::string& id, const std::string& project_id,
                              const std::string& task_id, const std::string& source = "D:/x.mp4") {
  json::object p{{"handoffId", id},       {"projectId", project_id}, {"taskId", task_id},
                 {"sourceNodeId", "n"},   {"sourceVersionId", "v"},  {"sourceMediaUrl", source},
                 {"createdBy", "u"},      {"projectName", "Demo"},   {"taskNo", "1"},
                 {"episodeCode", "EP01"}, {"sceneCode", "SC01"}};
  return p;
}

TEST_F(IntakeTest, AReadableFolderHoldsOneProjectAndTask) {
  auto& bridge = service();
  const auto folder = [&](const char* project, const char* task) {
    return bridge.workspace.handoffs_dir / project / "EP01" / "SC01" / task;
  };
  static const struct {
    const char* label;
    const char* id;
    const char* project_id;
    const char* task_id;
    const char* project_folder;
    const char* task_folder;
  } steps[] = {
      {"first of its project", "a1", "proj-2024-A", "t1", "Demo__proj-202", "1"},
      {"another project, same first 8 characters", "b1", "proj-2024-B", "t1", "Demo__proj-2024-B",
       "1"},
      {"the first project again: its own folder", "a2", "proj-2024-A", "t1", "Demo__proj-202", "1"},
      {"the second project again", "b2", "proj-2024-B", "t1", "Demo__proj-2024-B", "1"},
      {"same project, another task of the same number", "a3", "proj-2024-A", "t2",
       "Demo__proj-2024-A", "1"},
      {"and a third task of that number", "a4", "proj-2024-A", "t3", "Demo__proj-2024-A", "1__t3"},
  };
  for (const auto& step : steps) {
    const auto created =
        bridge.creation().create_handoff(readable_payload(step.id, step.project_id, step.task_id));
    const auto expected = folder(step.project_folder, step.task_folder);
    EXPECT_EQ(created.handoff_dir, expected) << step.label;
    EXPECT_EQ(created.export_dir, expected / "exports") << step.label;
    EXPECT_EQ(read_manifest(expected / "manifest.json").handoff_id, step.id) << step.label;
  }
  // Each project's folder still holds its own project's latest handoff.
  EXPECT_EQ(read_manifest(folder("Demo__proj-202", "1") / "manifest.json").project_id,
            "proj-2024-A");
  EXPECT_EQ(read_manifest(folder("Demo__proj-2024-B", "1") / "manifest.json").project_id,
            "proj-2024-B");
}

// A task sent again: the latest created is the folder's "manifest.json", every other handoff
// keeps its own file in "manifests", one file per handoff whatever order they come in.
TEST_F(IntakeTest, ATaskSentAgainKeepsEveryHandoffsManifest) {
  auto& bridge = service();
  const auto folder = bridge.workspace.handoffs_dir / "Demo__p" / "EP01" / "SC01" / "1";
  static const struct {
    const char* label;
    const char* id;
    double created_at;
    const char* latest;
    std::vector<std::string> earlier;
  } steps[] = {
      {"the first", "a1", 100.0, "a1", {}},
      {"a newer one takes manifest.json", "a2", 200.0, "a2", {"a1"}},
      {"an older one arriving late stays aside", "a0", 50.0, "a2", {"a0", "a1"}},
      {"an earlier id posted again anew", "a1", 300.0, "a1", {"a0", "a2"}},
      {"the latest posted again", "a1", 300.0, "a1", {"a0", "a2"}},
  };
  for (const auto& step : steps) {
    auto p = readable_payload(step.id, "p", "t");
    p["createdAt"] = step.created_at;
    p["handoffToken"] = std::string("tok-") + step.id;
    bridge.creation().create_handoff(p);
    EXPECT_EQ(read_manifest(folder / "manifest.json").handoff_id, step.latest) << step.label;
    std::vector<std::string> aside;
    std::error_code none_yet;
    for (const auto& entry : fs::directory_iterator(folder / "manifests", none_yet)) {
      const auto m = read_manifest(entry.path());
      EXPECT_EQ(path_to_utf8(entry.path().filename()), m.handoff_id + ".json") << step.label;
      EXPECT_EQ(m.handoff_token, "tok-" + m.handoff_id) << step.label;
      aside.push_back(m.handoff_id);
    }
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(aside, step.earlier) << step.label;
    // The catalog knows where each one is now.
    for (const auto& id : step.earlier) {
      EXPECT_EQ(bridge.catalog().manifest_of(id), folder / "manifests" / (id + ".json"))
          << step.label;
    }
    EXPECT_EQ(bridge.catalog().manifest_of(step.latest), folder / "manifest.json") << step.label;
  }
}

TEST_F(IntakeTest, AnIdTheFileSystemCannotTellFromAnotherIsRefused) {
  auto& bridge = service();
  const bool fold = bridge.catalog().names_fold_case();
  bridge.creation().create_handoff(payload("Case1", "D:/x.mp4"));
  bridge.creation().create_handoff(payload("caf\u00E9", "D:/x.mp4"));
  static const struct {
    const char* label;
    const char* id;
    bool refused;
  } cases[] = {
      {"the same id again", "Case1", false},
      {"composed and decomposed", "cafe\u0301", true},
      {"another id", "Case2", false},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      try {
        bridge.creation().create_handoff(payload(c.id, "D:/x.mp4"));
        ADD_FAILURE() << c.label;
      } catch (const NameConflict& e) {
        EXPECT_EQ(e.code(), "handoff_id_conflict") << c.label;
      }
    } else {
      EXPECT_NO_THROW(bridge.creation().create_handoff(payload(c.id, "D:/x.mp4"))) << c.label;
    }
  }
  // Letter case: one name where the file system ignores it (Windows), two elsewhere.
  if (fold) {
    EXPECT_THROW(bridge.creation().create_handoff(payload("case1", "D:/x.mp4")), NameConflict);
  } else {
    EXPECT_NO_THROW(bridge.creation().create_handoff(payload("case1", "D:/x.mp4")));
  }
  // A canvas handoff's id is compared with the ids in every layout.
  auto canvas = payload(fold ? "CASE2" : "cafe\u0301", "D:/x.mp4");
  canvas["canvasKey"] = "Scene 1";
  EXPECT_THROW(bridge.creation().create_handoff(canvas), NameConflict);
}

TEST_F(IntakeTest, EveryRefusalComesBeforeTheDownload) {
  auto& bridge = service();
  bridge.creation().create_handoff(payload("h1", "/media/clip.mp4"));
  ASSERT_EQ(transport_.requests.size(), 1u);
  // Posted again: its source is there already.
  EXPECT_THROW(bridge.creation().create_handoff(payload("h1", "/media/clip.mp4")), NameConflict);
  auto canvas = payload("h2", "/media/clip.mp4");
  canvas["canvasKey"] = "c";
  bridge.creation().create_handoff(canvas);
  canvas["handoffId"] = "h3";
  EXPECT_THROW(bridge.creation().create_handoff(canvas), NameConflict);
  EXPECT_EQ(transport_.requests.size(), 2u) << "no source fetched for a creation that is refused";
}

TEST_F(IntakeTest, SourcePathIsTheFileThisCreationDownloaded) {
  auto& bridge = service();
  const auto create = [&](const char* id, const char* source) {
    auto p = payload(id, source);
    p["canvasKey"] = "shared";
    return bridge.creation().create_handoff(p);
  };
  const auto source = bridge.workspace.handoffs_dir / "shared" / "source";
  EXPECT_EQ(create("h1", "/m/zz.mp4").source_path, source / "zz.mp4");
  EXPECT_EQ(create("h2", "/m/aa.mp4").source_path, source / "aa.mp4");
  EXPECT_EQ(create("h3", "/m/mm.mp4").source_path, source / "mm.mp4");
  EXPECT_EQ(create("h4", "D:/local.mp4").source_path, source / "aa.mp4")
      << "nothing downloaded: the folder's first entry";
}

TEST_F(IntakeTest, NamesThatWindowsReservesAreCleanedBeforeAnything) {
  auto& bridge = service();
  auto p = payload("h1", "/media/con.mp4");
  p["canvasKey"] = "NUL";
  p["projectName"] = "Demo";
  p["taskNo"] = "AUX";
  p["episodeCode"] = "COM1";
  p["sceneCode"] = "lpt2.";
  const auto created = bridge.creation().create_handoff(p);
  const auto folder = bridge.workspace.handoffs_dir / "Demo__p" / "COM1_" / "lpt2_" / "AUX_";
  EXPECT_EQ(created.handoff_dir, folder);
  EXPECT_EQ(created.source_path, folder / "source" / "con_.mp4");
  EXPECT_TRUE(fs::exists(folder / "manifests" / "h1.json"));

  auto canvas = payload("h2", "/media/prn");
  canvas["canvasKey"] = "Con";
  EXPECT_EQ(bridge.creation().create_handoff(canvas).source_path,
            bridge.workspace.handoffs_dir / "Con_" / "source" / "prn_.mp4");
}

TEST_F(IntakeTest, OnlyThisNamesStalePartialFilesAreCleared) {
  auto& bridge = service();
  const auto source = bridge.workspace.handoffs_dir / "h1" / "source";
  const auto longer = source / ".clip.mp4.v2.mp4.123-4.part";
  const auto own = source / ".clip.mp4.55-6.part";
  test_support::write_bytes(longer, "running download of another name");
  test_support::write_bytes(own, "what a killed download left");
  bridge.creation().create_handoff(payload("h1", "/media/clip.mp4"));
  EXPECT_TRUE(fs::exists(longer));
  EXPECT_FALSE(fs::exists(own));
}

TEST_F(IntakeTest, DownloadsBeyondTheLimitAreAnsweredBusyBeforeFetching) {
  auto& bridge = service();
  transport_.stall = true;
  std::vector<std::future<CreatedHandoff>> running;
  for (int n = 0; n < Intake::kMaxDownloads; ++n) {
    running.push_back(std::async(std::launch::async, [&bridge, n] {
      return bridge.creation().create_handoff(
          payload("slow-" + std::to_string(n), "/media/slow-" + std::to_string(n) + ".mp4"));
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (transport_.started < Intake::kMaxDownloads &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(transport_.started.load(), Intake::kMaxDownloads);
  try {
    bridge.creation().create_handoff(payload("one-more", "/media/more.mp4"));
    ADD_FAILURE() << "a ninth download ran";
  } catch (const Busy& e) {
    EXPECT_GT(e.retry_after_seconds(), 0);
  }
  EXPECT_FALSE(fs::exists(bridge.workspace.handoffs_dir / "one-more")) << "nothing made";
  EXPECT_NO_THROW(bridge.creation().create_handoff(payload("local", "D:/clip.mp4")))
      << "a creation that fetches nothing is not held up";
  bridge.abandon_downloads();
  for (auto& creation : running) EXPECT_THROW(creation.get(), TransferError);
  EXPECT_EQ(transport_.started.load(), Intake::kMaxDownloads);
}

TEST_F(IntakeTest, TheEditorStartsWhileTheSourceDownloads) {
  const auto editor = dir_ / "editor.exe";
  test_support::write_bytes(editor, "");
  auto& bridge = service("https://platform.example", path_to_utf8(editor));
  transport_.stall = true;
  auto creation = std::async(std::launch::async, [&] {
    return bridge.creation().create_handoff(payload("h1", "/media/clip.mp4"));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (processes_.started_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(processes_.started_count(), 1u) << "started while the download runs";
  EXPECT_EQ(creation.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the download holds until the bridge gives it up";
  bridge.abandon_downloads();
  EXPECT_THROW(creation.get(), TransferError);
}

TEST_F(IntakeTest, AnAbandonedCreationEndsItsClaimsAndTakesItsFoldersAway) {
  auto& bridge = service();
  const auto folder = bridge.workspace.handoffs_dir / "h1";
  {
    // Its checks passed and its folders stand; neither downloaded nor finished.
    const PendingHandoff pending(bridge.intake(), payload("h1", "/media/clip.mp4"));
    EXPECT_TRUE(pending.downloads());
    EXPECT_EQ(pending.source(), folder / "source" / "clip.mp4");
    EXPECT_TRUE(fs::is_directory(folder / "source"));
    EXPECT_THROW(PendingHandoff(bridge.intake(), payload("h1", "/media/clip.mp4")), NameConflict)
        << "its source's name is claimed while it is under way";
  }
  EXPECT_FALSE(fs::exists(folder)) << "the folders it made go with it";
  EXPECT_TRUE(transport_.requests.empty());
  EXPECT_NO_THROW(bridge.creation().create_handoff(payload("h1", "/media/clip.mp4")))
      << "and so do its claims";
}

// Serves "0123456789" with a strong validator; the first request ends after five bytes, and a
// request for the rest gets it.
class ResumableTransport final : public HttpTransport {
 public:
  void perform(const OutgoingRequest& request, HttpExchange& exchange) override {
    HttpResponseHead head;
    head.headers = {{"ETag", "\"v1\""}};
    const bool rest = std::any_of(request.headers.begin(), request.headers.end(),
                                  [](const auto& header) { return header.first == "Range"; });
    ranges.push_back(rest);
    if (rest) {
      head.status = 206;
      head.headers.push_back({"Content-Range", "bytes 5-9/10"});
      head.headers.push_back({"Content-Length", "5"});
      exchange.head(head);
      exchange.body(body.data() + 5, 5);
      return;
    }
    head.status = 200;
    head.headers.push_back({"Content-Length", "10"});
    exchange.head(head);
    exchange.body(body.data(), ranges.size() == 1 ? 5 : 10);
    if (ranges.size() == 1) throw TransferError("cut short by the stand-in");
  }

  std::string body = "0123456789";
  std::vector<bool> ranges;
};

TEST_F(IntakeTest, APartialDownloadIsTakenUpOnlyWithinItsLifetime) {
  static const struct {
    const char* label;
    double age;  // of the partial file by the clock, when the next fetch starts
    bool taken_up;
  } cases[] = {
      {"a day old", 24 * 3600.0, true},
      {"just within its lifetime", SourceFetch::kPartialLifetime - 3600, true},
      {"past its lifetime", SourceFetch::kPartialLifetime + 3600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto folder = dir_ / c.label;
    fs::create_directories(folder);
    ResumableTransport transport;
    test_support::ManualClock clock;
    Activity activity(folder / "bridge.log");
    const SourceFetch fetch(transport, activity, clock);
    const SourceRequest request{"h1", "https://platform.example/clip.mp4", "", folder / "clip.mp4"};
    const TransferLimits limits{120, 1024, nullptr, nullptr};
    EXPECT_THROW(fetch.fetch(
                     request, [](auto) {}, limits),
                 TransferError);
    const auto partials = NewFile::partials(request.target);
    ASSERT_EQ(partials.size(), 1u) << "kept, since the server named a validator";

    clock.advance(partials.front().modified + c.age - clock.wall_seconds());
    // As a creation does before it fetches: a part too old to take up goes.
    fetch.clear_partials(request);
    EXPECT_EQ(NewFile::partials(request.target).size(), c.taken_up ? 1u : 0u);
    auto file = fetch.fetch(
        request, [](auto) {}, limits);
    file->commit();
    EXPECT_EQ(test_support::read_bytes(request.target), transport.body);
    EXPECT_EQ(transport.ranges, (std::vector<bool>{false, c.taken_up}));
    EXPECT_TRUE(NewFile::partials(request.target).empty());
  }
}

}  // namespace
}  // namespace bridge
