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

#include "agent/platform/app.h"
#include "agent/platform/env.h"
#include "agent/platform/files.h"
#include "agent/platform/system.h"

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

// `payload` as the media data of the smallest complete container of the kind `file`'s extension
// names (".mp4" and ".mov": ftyp, a 64-bit mdat, moov; ".webm": an EBML header and a Segment of
// known size; ".mxf": header partition, payload, footer partition where the header says); the
// payload itself for any other kind. The bridge returns only finished containers, so a test
// that means "a finished export" writes one of these.
inline std::string media(std::string_view payload, const std::filesystem::path& file) {
  const auto be = [](std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  };
  std::string kind = file.extension().string();
  for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string data(payload);
  if (kind == ".mp4" || kind == ".mov") {
    const std::string ftyp = be(24, 4) + "ftypisom" + std::string("\0\0\2\0", 4) + "isommp41";
    const std::string moov = be(116, 4) + "moov" + be(108, 4) + "mvhd" + std::string(100, '\0');
    return ftyp + be(1, 4) + "mdat" + be(16 + data.size(), 8) + data + moov;
  }
  if (kind == ".webm") {
    return std::string("\x1A\x45\xDF\xA3\x87\x42\x82\x84webm") + "\x18\x53\x80\x67" + "\x01" +
           be(data.size(), 7) + data;
  }
  if (kind == ".mxf") {
    const auto pack = [&be](unsigned char partition, std::uint64_t footer_at) {
      // MajorVersion, MinorVersion, KAGSize, ThisPartition, PreviousPartition,
      // FooterPartition, HeaderByteCount, IndexByteCount, IndexSID, BodyOffset, BodySID,
      // OperationalPattern, an empty batch of essence containers.
      const std::string value = be(1, 2) + be(3, 2) + be(1, 4) + be(0, 8) + be(0, 8) +
                                be(footer_at, 8) + be(0, 8) + be(0, 8) + be(0, 4) + be(0, 8) +
                                be(1, 4) + std::string(16, 'o') + be(0, 4) + be(16, 4);
      return std::string("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01", 13) +
             std::string(1, static_cast<char>(partition)) + "\x04" + std::string(1, '\0') + "\x83" +
             be(value.size(), 3) + value;
    };
    const std::uint64_t footer_at = pack(0x02, 0).size() + data.size();
    return pack(0x02, footer_at) + data + pack(0x04, footer_at);
  }
  return data;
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
inline Env env_with(const Clock* clock, HttpTransport* http = nullptr,
                    Processes* processes = nullptr) {
  auto env = Env::system();
  if (clock != nullptr) env.clock = clock;
  if (http != nullptr) env.http = http;
  if (processes != nullptr) env.processes = processes;
  return env;
}

}  // namespace bridge::test_support
