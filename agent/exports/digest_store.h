#pragma once
// The SHA-256 digests of export files, kept while each file's identity (device, inode, size,
// modification and status-change times) is the one it was hashed with, and kept between runs
// in a small store file, so that a restart reads no export again whose identity is unchanged.
// A store that is missing or broken is rebuilt as exports are hashed. Belongs to the watcher
// thread; not thread-safe.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/exports/export_paths.h"
#include "agent/platform/files/files.h"
#include "agent/platform/files/sha256.h"

namespace bridge {

class DigestStore final {
 public:
  // `store`: the file the digests are kept in between runs; none when empty. The exports'
  // paths are kept in `paths`, shared with the others who keep something about them.
  explicit DigestStore(ExportPaths& paths, std::filesystem::path store = {});

  // The SHA-256 hex digest of the export file at `path` with identity `id`. Fails with IoError.
  std::string digest(const std::filesystem::path& path, const FileIdentity& id);

  // The digest kept for the file at `path` with identity `id`, without reading it; empty
  // when none is kept.
  std::string known(const std::filesystem::path& path, const FileIdentity& id) const;

  // Keeps `hex` as the digest of the file at `path` with identity `id` (hashed elsewhere).
  void remember(const std::filesystem::path& path, const FileIdentity& id, std::string hex);

  // What went wrong reading the store at construction, if anything (it is then rebuilt).
  const std::string& load_error() const { return load_error_; }

  // Writes the digests to the store when they changed since it was read or last written,
  // leaving out files that are gone. Fails with IoError.
  void save();

 private:
  // The digest as its bytes: half the room of its text, for every export a studio keeps.
  struct Entry {
    FileIdentity identity;
    std::array<char, 32> bytes{};
    std::string text() const;
  };
  // The entry kept for `path`, or null.
  const Entry* find(const std::filesystem::path& path) const;
  // Keeps `hex` (64 hexadecimal characters) for `path` with `id`; false when it was kept so.
  bool keep(const std::filesystem::path& path, const FileIdentity& id, std::string_view hex);
  ExportPaths& paths_;
  std::filesystem::path store_;
  std::string load_error_;
  // By the export's id among `paths_`.
  std::vector<Entry> digests_;
  bool changed_ = false;
};

}  // namespace bridge
