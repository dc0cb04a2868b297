/*
 * Puts the download and upload limits in force on the shared rate limiters and keeps the
 * configuration file in step with them. The constructor sets both limits from the loaded
 * configuration. A change passes through three stages in a fixed order: names and values are
 * checked, the file is rewritten, and only then are the limiters set, so an exception from the
 * earlier stages leaves the running limits alone. Answers are read back from the limiters, not
 * from the file.
 */
#include "agent/service/bandwidth_settings.h"

#include <string>
#include <string_view>

#include "agent/common/errors.h"
#include "agent/config/config_rewrite.h"

namespace bridge {
namespace {

namespace json = boost::json;

// Both are also configuration member names: `change` looks them up with `find_config_member`, so
// the spelling must match there.
constexpr std::string_view kDownload = "max_download_bytes_per_second";
constexpr std::string_view kUpload = "max_upload_bytes_per_second";

}  // namespace

BandwidthSettings::BandwidthSettings(Bandwidth& bandwidth, const BridgeConfig& config,
                                     std::filesystem::path config_path, Activity& activity,
                                     const Clock& clock)
    : bandwidth_(bandwidth),
      config_path_(std::move(config_path)),
      activity_(activity),
      clock_(clock) {
  const double now = clock_.steady_seconds();
  bandwidth_.download.set(config.max_download_bytes_per_second, now);
  bandwidth_.upload.set(config.max_upload_bytes_per_second, now);
}

json::object BandwidthSettings::current() const {
  json::object out;
  out[kDownload] = bandwidth_.download.bytes_per_second();
  out[kUpload] = bandwidth_.upload.bytes_per_second();
  return out;
}

json::object BandwidthSettings::change(const json::object& body) {
  if (body.empty()) {
    throw BadValue("give " + std::string(kDownload) + " or " + std::string(kUpload) +
                   " (bytes a second, 0: no limit)");
  }
  for (const auto& member : body) {
    if (member.key() != kDownload && member.key() != kUpload) {
      throw BadValue(std::string(member.key()) + " is not a bandwidth limit; give " +
                     std::string(kDownload) + " or " + std::string(kUpload));
    }
  }
  // Held over the rewrite and the setting of the limiters, so that two changes at once cannot
  // leave one's limits in the file and the other's in force.
  MutexLock lock(mutex_);
  // Read as the file is read, so that a value the file would refuse is refused here too.
  BridgeConfig given;
  for (const auto& member : body) {
    find_config_member(member.key())->read(given, member.value(), member.key());
  }
  // Through the one rewrite, so that a pairing allowed at the same moment is not written away.
  rewrite_config_file(config_path_, [&](BridgeConfig& config) {
    // `given` holds only a default for a limit the body leaves out; a body naming just the upload
    // limit must keep the file's download limit.
    if (body.contains(kDownload)) {
      config.max_download_bytes_per_second = given.max_download_bytes_per_second;
    }
    if (body.contains(kUpload))
      config.max_upload_bytes_per_second = given.max_upload_bytes_per_second;
  });
  const double now = clock_.steady_seconds();
  if (body.contains(kDownload)) bandwidth_.download.set(given.max_download_bytes_per_second, now);
  if (body.contains(kUpload)) bandwidth_.upload.set(given.max_upload_bytes_per_second, now);
  activity_.event(EventLevel::info, "bandwidth_changed",
                  {{"download", std::to_string(bandwidth_.download.bytes_per_second())},
                   {"upload", std::to_string(bandwidth_.upload.bytes_per_second())}});
  return current();
}

}  // namespace bridge
