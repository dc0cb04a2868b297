#pragma once
// Shared pieces of the unit tests: a fresh scratch folder under the system's temporary folder
// for each test, small file helpers, and environment variables set for one test only.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/handoff/manifest.h"
#include "agent/platform/env.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/app.h"
#include "agent/platform/system/system.h"
#include "tests/unit/containers.h"

namespace bridge::test_support {

// A new, empty folder under the temporary folder, symbolic links resolved so that it compares
// equal to the folders the bridge derives from it.
inline std::filesystem::path make_scratch_folder() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    const auto candidate =
        base / ("bridge-unit-" + std::to_string(random()) + "-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) return std::filesystem::canonical(candidate);
  }
}

// A test with its own scratch folder, removed with everything in it afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_scratch_folder(); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
};

// Writes `bytes` as the whole file, creating its folder.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Writes `payload` at `path` as a finished export of the kind its extension names.
inline void write_export(const std::filesystem::path& path, std::string_view payload) {
  write_bytes(path, media(payload, path));
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines joined as the bridge writes its JSON files: each ends in the platform's separator.
inline std::string file_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const auto line : lines) {
    out += line;
    out += line_separator();
  }
  return out;
}

// Sets (or, given nothing, unsets) an environment variable until the end of the scope, then
// restores what was there before.
class ScopedEnv final {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    saved_ = get_env(name_);
    apply(value);
  }
  ~ScopedEnv() { apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) const { apply(value); }

 private:
  void apply(const std::optional<std::string>& value) const { set_env(name_, value); }

  std::string name_;
  std::optional<std::string> saved_;
};

// A clock that moves only when told to, so that waits of seconds take none.
class ManualClock final : public Clock {
 public:
  double wall_seconds() const override { return wall_; }
  double steady_seconds() const override { return steady_; }
  void advance(double seconds) {
    wall_ += seconds;
    steady_ += seconds;
  }

 private:
  double wall_ = 1765432100.0;
  double steady_ = 1000.0;
};

// The system's environment with some of its parts replaced.
// A handoff's manifest with every required member set (the tests set what they look at).
inline HandoffManifest sample_handoff(const std::string& id, double created_at = 100.0) {
  HandoffManifest m;
  m.handoff_id = id;
  m.project_id = "p1";
  m.task_id = "t1";
  m.source_node_id = "n1";
  m.source_version_id = "v1";
  m.source_media_url = "/media/clip.mp4";
  m.created_by = "u1";
  m.created_at = created_at;
  return m;
}

inline Env env_with(const Clock* clock, HttpTransport* http = nullptr,
                    Processes* processes = nullptr) {
  auto env = Env::system();
  if (clock != nullptr) env.clock = clock;
  if (http != nullptr) env.http = http;
  if (processes != nullptr) env.processes = processes;
  return env;
}

}  // namespace bridge::test_support
