#pragma once
// The one object on which the bridge's work hangs: it owns the configuration, the workspace
// folders, the lock that serialises handoff intake, and the export watcher with its
// bookkeeping.
//
// Threads: the configuration and the four folder paths are fixed at construction and may be
// read from any thread. Handoff operations run on connection threads and take
// `_handoff_lock` for creation. The export scan and everything it remembers belong to the
// watcher thread alone.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/stop_event.h"
#include "agent/config/bridge_config.h"
#include "agent/exports/export_cache.h"
#include "agent/exports/export_tracker.h"
#include "agent/handoff/handoff_manifest.h"
#include "agent/platform/files.h"

namespace bridge {

inline constexpr std::string_view BRIDGE_NAME = "TEVAK Jianying Bridge";
inline constexpr std::string_view BRIDGE_VERSION = "0.1.1";

// Hands a finished export to the platform. Returns the platform's reply, or nothing when the
// export cannot be returned; only that distinction matters to the scan.
using UploadCallback = std::function<std::optional<boost::json::value>(
    const HandoffManifest& manifest, const std::filesystem::path& path)>;

// What a scan remembers about an export file between scans.
struct ExportObservation {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  double first_seen = 0.0;
};

// A fixed set of locks shared out by path: two paths may share a lock, one path always
// gets the same one. Bounded however many handoffs the workspace holds.
class StripedLocks final {
 public:
  std::mutex& of(const std::filesystem::path& path) {
    return locks_[std::filesystem::hash_value(path) % locks_.size()];
  }

 private:
  std::array<std::mutex, 64> locks_;
};

class BridgeService final {
 public:
  // Computes the folders and creates "handoffs", "exports" and "logs". Fails with IoError
  // when a folder cannot be created.
  explicit BridgeService(BridgeConfig config, UploadCallback callback = {});
  ~BridgeService();
  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  const BridgeConfig config;
  const UploadCallback callback;
  const std::filesystem::path root;
  const std::filesystem::path handoffs_dir;
  const std::filesystem::path exports_dir;
  const std::filesystem::path logs_dir;

  // --- Status routes -------------------------------------------------------------------
  boost::json::object health() const;
  // Every configuration field but the access token, then the derived folders.
  boost::json::object public_config() const;

  // --- Handoff intake ------------------------------------------------------------------
  // Builds the manifest, lays out the folders, downloads the source and writes the manifest
  // file. The checks, the folders, the naming of the downloaded file and the manifest write
  // happen one creation at a time; transfers run side by side. Fails with BadValue,
  // NameConflict, TransferError (download) or IoError (disk); a failed download leaves no
  // partial file and no manifest.
  HandoffManifest create_handoff(const boost::json::object& payload);
  // Fetches the source media into a hidden file of the source folder and returns it complete
  // but not yet under its name (NewFile::commit gives it the name).
  std::unique_ptr<NewFile> download_source(const HandoffManifest& manifest);
  // {"available", "sourcePath", "sourceFileName"} for a source name in a canvas folder.
  boost::json::object check_source_name(const boost::json::object& payload) const;

  // --- Folder layout and names ---------------------------------------------------------
  static std::string _safe_source_name(std::string_view source_name,
                                       std::string_view url_name = {});
  static std::string _safe_canvas_key(std::string_view canvas_key);
  static std::string _safe_directory_name(std::string_view value, std::string_view fallback);
  std::optional<std::filesystem::path> _readable_handoff_dir(const HandoffManifest& m) const;
  std::filesystem::path _handoff_dir(const HandoffManifest& m) const;
  std::filesystem::path _manifest_path(const HandoffManifest& m) const;
  std::filesystem::path _export_dir(const HandoffManifest& m) const;
  std::filesystem::path _source_path(const HandoffManifest& m,
                                     std::string_view url_name = {}) const;
  static std::string export_filename_prefix(const HandoffManifest& m);
  static std::string export_filename(const HandoffManifest& m);

  // Reads a manifest file. Fails with IoError or JsonError.
  static HandoffManifest _load_manifest(const std::filesystem::path& path);

  // --- Editor --------------------------------------------------------------------------
  bool is_jianying_running() const;
  // "not_configured", "already_running", "launched" or "launch_failed".
  std::string launch_jianying(const std::optional<std::filesystem::path>& source_path) const;

  // --- Export return (watcher thread only) ---------------------------------------------
  // The manifest of the handoff an export file belongs to, or nothing.
  std::optional<HandoffManifest> _manifest_for_export(const std::filesystem::path& path);
  // One scan; returns the exports recorded as returned, in visiting order.
  std::vector<std::filesystem::path> scan_exports();
  // Posts an export to the platform's return endpoint. Nothing when the handoff cannot be
  // returned (no token, no address); otherwise the platform's JSON reply (null: nothing).
  // Fails with BadValue (too large), TransferError or JsonError.
  std::optional<boost::json::value> upload_returned_file(const HandoffManifest& manifest,
                                                         const std::filesystem::path& path) const;

  // --- Watcher -------------------------------------------------------------------------
  void start_watching();
  // Makes the next scan walk every export folder and manifest, as the first one does.
  void walk_exports_next_scan() { _export_tracker.walk_next_time(); }
  // Stops the watcher, waiting for it at most 3 seconds before abandoning its transfer.
  void stop_watching();
  void _watch_loop();

  // Adds the return of `file_name` with `digest` to the manifest file of the handoff `found`
  // belongs to, as that file is at this moment. False when that file now belongs to another
  // handoff and was left alone. Fails with IoError.
  bool record_return(const HandoffManifest& found, const std::string& file_name,
                     const std::string& digest);

  // Makes running and later source downloads fail at once; called when the bridge stops.
  void abandon_downloads() { _abandon_downloads = true; }

 private:
  friend class ExportScanner;

  StopEvent _stop_event;
  std::thread _watch_thread;
  // Ready once the watcher thread has left its loop.
  std::future<void> _watch_finished;
  // Set when the watcher outlives its stop: its transfer is then abandoned.
  std::atomic<bool> _abandon_transfers{false};
  std::atomic<bool> _abandon_downloads{false};
  std::map<std::filesystem::path, ExportObservation> _export_observations;
  ExportTracker _export_tracker;
  std::mutex _handoff_lock;
  // Sources being downloaded by path, and how many times each; guarded by _handoff_lock.
  std::map<std::filesystem::path, int> _downloads_in_flight;
  // Held around each read-modify-write of a manifest file and around creation's write of it,
  // never during a transfer.
  StripedLocks _manifest_locks;
  ExportCache _export_cache;
};

// The platform origin of a configuration: the origin of `platform_base_url` without its
// trailing "/" characters; empty when there is none.
std::string platform_origin(const BridgeConfig& config);

// A name that is one and the same file or folder name on Windows and elsewhere: not empty,
// not "." or "..", no separator, reserved or control character, no trailing dot or space, and
// no Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension).
bool is_portable_name(std::string_view name);

// The last non-empty segment of a URL's path ("/" and "\" both separate; "." skipped;
// query, fragment and ";" parameters dropped; no percent-decoding).
std::string url_name(std::string_view url);

}  // namespace bridge
