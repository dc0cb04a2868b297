#pragma once
// What the tests of export matching and scanning share: handoffs and manifest files written
// the way the bridge writes them, and services on workspaces of their own.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/exports/digest_store.h"
#include "agent/exports/return_schedule.h"
#include "agent/exports/upload_pool.h"
#include "agent/exports/uploader.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/inspect.h"
#include "agent/service/bridge_service.h"
#include "tests/unit/test_support.h"

namespace bridge::exports_test {

namespace fs = std::filesystem;
using test_support::media;
using test_support::read_bytes;
using test_support::write_bytes;
using test_support::write_export;

inline std::string digest_of(std::string_view bytes) {
  const auto dir = test_support::make_scratch_folder();
  write_bytes(dir / "f", bytes);
  auto digest = sha256_file(dir / "f");
  fs::remove_all(dir);
  return digest;
}

// The digest of the finished MP4 or MOV export whose media data is `payload`.
inline std::string export_digest(std::string_view payload) {
  return digest_of(media(payload, "cut.mp4"));
}

inline HandoffManifest handoff(const std::string& id) { return test_support::sample_handoff(id); }

// Writes a manifest file the way the bridge does.
inline void put_manifest(const fs::path& path, const HandoffManifest& m) {
  fs::create_directories(path.parent_path());
  write_json_file(path, m.to_json());
}

inline std::string id_of(const std::optional<HandoffManifest>& m) {
  return m ? m->handoff_id : std::string("(nothing)");
}

// How often the feed's events name `event` with `path`.
inline int events_naming(const Activity& activity, const std::string& event, const fs::path& path) {
  int count = 0;
  const auto feed = activity.feed();
  for (const auto& e : feed.at("events").as_array()) {
    const auto& o = e.as_object();
    const auto* named = o.at("fields").as_object().if_contains("path");
    count +=
        o.at("event") == event.c_str() && named != nullptr && *named == path_to_utf8(path).c_str();
  }
  return count;
}

// Services on workspaces of their own within the test's scratch folder.
class ExportsTest : public test_support::ScratchTest {
 protected:
  struct Call {
    std::string handoff_id;
    fs::path path;
  };

  std::unique_ptr<BridgeService> new_service(double stable_seconds = 0.0, bool with_callback = true,
                                             Env env = Env::system()) {
    BridgeConfig config;
    config.workspace_dir = path_to_utf8(dir_ / ("workspace" + std::to_string(++workspaces_)));
    config.export_stable_seconds = stable_seconds;
    return std::make_unique<BridgeService>(config, with_callback ? callback() : UploadCallback{},
                                           env);
  }

  // Stands in for the platform: records each hand-over, and takes it unless `refuse_`.
  UploadCallback callback() {
    return [this](const UploadJob& job) {
      std::lock_guard lock(calls_mutex_);
      calls_.push_back({job.manifest.handoff_id, job.path});
      if (refuse_) throw TransferError("refused", 503, R"({"error": "storage unavailable"})");
      if (drop_on_wake_ > 0) {
        --drop_on_wake_;
        throw TransferError("request to http://127.0.0.1/return failed: dropped on wake",
                            TransferError::Cause::dropped_on_wake);
      }
      return job.sha256;
    };
  }

  // Upload threads call in; the test reads once the scan has waited for them.
  std::mutex calls_mutex_;
  std::vector<Call> calls_;
  bool refuse_ = false;
  // How many of the next hand-overs the computer's waking cuts short.
  int drop_on_wake_ = 0;
  int workspaces_ = 0;
};

class ScanTest : public ExportsTest {
 protected:
  // A service with one handoff in an id folder, whose exports go to the shared exports folder.
  void start(double stable_seconds, bool with_callback = true, Env env = Env::system()) {
    service_ = new_service(stable_seconds, with_callback, env);
    manifest_path_ = service_->workspace.handoffs_dir / "h1" / "manifest.json";
    put_manifest(manifest_path_, handoff("h1"));
  }

  fs::path put_export(const std::string& name, std::string_view bytes) {
    const auto path = service_->workspace.exports_dir / name;
    write_export(path, bytes);
    return path;
  }

  HandoffManifest on_disk() const { return read_manifest(manifest_path_); }

  std::unique_ptr<BridgeService> service_;
  fs::path manifest_path_;
};

using Paths = std::vector<fs::path>;

}  // namespace bridge::exports_test
