// The two store files the watcher keeps beside the workspace, the export digests and the return
// schedule, whatever a crash, a disk or a person left in them: opening either never fails (a
// store that cannot be used is started afresh and the reason kept), saving never fails but for
// the file system, and what a store saves opens again without complaint, holding what it held.
// The input is written as both files.

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "agent/common/errors.h"
#include "agent/exports/digest_store.h"
#include "agent/exports/export_paths.h"
#include "agent/exports/return_schedule.h"
#include "agent/platform/files/files.h"
#include "fuzz_files.h"

namespace fs = std::filesystem;

namespace {

// An export that exists, so that a save keeps it; written once per process.
struct Export {
  fs::path path;
  bridge::FileIdentity identity;
  std::string sha256;
};

const Export& an_export(const fs::path& root) {
  static const Export kept = [&] {
    Export e;
    fs::create_directories(root / "exports");
    e.path = root / "exports" / "第1集 终剪.mp4";
    static const std::uint8_t bytes[] = "not really a film";
    fuzz::write_bytes(e.path, bytes, sizeof bytes - 1);
    e.identity = *bridge::file_identity(e.path);
    e.sha256 = bridge::sha256_file(e.path);
    return e;
  }();
  return kept;
}

void digests(const fs::path& root, const std::uint8_t* data, std::size_t size) {
  const auto store = root / ".export-digests.json";
  fuzz::write_bytes(store, data, size);
  const auto& clip = an_export(root);
  try {
    bridge::ExportPaths paths;
    bridge::DigestStore opened(paths, store);
    // Nothing changed: nothing is written.
    opened.save();
    fuzz::require(fuzz::read_bytes(store) == std::string(reinterpret_cast<const char*>(data), size),
                  "DigestStore::save rewrote a store it did not change");
    opened.remember(clip.path, clip.identity, clip.sha256);
    fuzz::require(opened.known(clip.path, clip.identity) == clip.sha256,
                  "DigestStore forgets a digest it was just given");
    opened.save();

    bridge::ExportPaths reopened_paths;
    const bridge::DigestStore reopened(reopened_paths, store);
    if (!reopened.load_error().empty()) {
      fuzz::fail("DigestStore cannot open the store it saved", reopened.load_error());
    }
    fuzz::require(reopened.known(clip.path, clip.identity) == clip.sha256,
                  "saved digest store lost a digest");
  } catch (const std::exception& e) {
    fuzz::fail("DigestStore threw", e.what());
  }
}

// What the watcher does to an export that the platform refused again: the identity is the one
// of the paused export in the seed "paused", so that inputs near it reach the counting.
const bridge::FileIdentity kRefused = [] {
  bridge::FileIdentity id;
  id.device = 2049;
  id.inode = 1835123;
  id.size = 734003200;
  id.modified_ns = 1717400000123456789;
  id.changed_ns = 1717400000123456789;
  id.regular = true;
  return id;
}();

bool same(const bridge::ReturnEntry& a, const bridge::ReturnEntry& b) {
  return a.handoff_id == b.handoff_id && a.identity == b.identity && a.attempts == b.attempts &&
         a.last_attempt == b.last_attempt && a.next_attempt == b.next_attempt &&
         a.skipped == b.skipped && a.last.reason == b.last.reason &&
         a.last.status == b.last.status && a.last.reply == b.last.reply;
}

void schedule(const fs::path& root, const std::uint8_t* data, std::size_t size) {
  const auto store = root / ".export-returns.json";
  fuzz::write_bytes(store, data, size);
  constexpr double kAlways = std::numeric_limits<double>::infinity();
  try {
    bridge::ReturnSchedule opened(store);
    try {
      opened.save();
      fuzz::require(
          fuzz::read_bytes(store) == std::string(reinterpret_cast<const char*>(data), size),
          "ReturnSchedule::save rewrote a store it did not change");
      // Each export due is refused once more (at most a few, to keep runs quick).
      auto due = opened.due(kAlways);
      if (due.size() > 8) due.resize(8);
      for (const auto& path : due) {
        opened.attempting(path, "h-0001", kRefused, 1717400000.0, 2.0);
        opened.failed(path, {"The platform answered 503", 503, "busy"}, 1717400002.0);
      }
      opened.skip(root / "skipped.mp4", "h-0002", kRefused);
      opened.save();
    } catch (const bridge::IoError&) {
      return;
    }

    bridge::ReturnSchedule reopened(store);
    if (!reopened.load_error().empty()) {
      fuzz::fail("ReturnSchedule cannot open the store it saved", reopened.load_error());
    }
    fuzz::require(
        reopened.due(kAlways) == opened.due(kAlways) && reopened.next_due() == opened.next_due(),
        "saved return schedule reopens with other exports due");
    auto refused = opened.due(kAlways);
    refused.push_back(root / "skipped.mp4");
    for (const auto& path : refused) {
      const auto before = opened.entry(path, kRefused);
      const auto after = reopened.entry(path, kRefused);
      fuzz::require(reopened.last_attempt(path) == opened.last_attempt(path) &&
                        before.has_value() == after.has_value() &&
                        (!before || same(*before, *after)),
                    "saved return schedule reopens with another entry");
    }
  } catch (const std::exception& e) {
    fuzz::fail("ReturnSchedule threw", e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzz::scratch("stores");
  digests(root, data, size);
  schedule(root, data, size);
  return 0;
}
