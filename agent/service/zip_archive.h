#pragma once
// A zip archive built in memory, one member after another, with minizip (zlib's own zip
// library: the system's on Linux, compiled from Debian's sources for Windows, see
// third_party/minizip). Members are deflated and their names flagged as UTF-8. One writer:
// not thread-safe.

#include <memory>
#include <string>
#include <string_view>

namespace bridge {

class ZipArchive final {
 public:
  // Fails with IoError when minizip cannot begin an archive.
  ZipArchive();
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Adds the member `name` ("logs/bridge.log", "/" between folders) holding `content`, dated
  // `wall_seconds` (seconds since the epoch, written as UTC: a zip's dates carry no zone).
  // Fails with IoError, and with BadValue for a name the format cannot hold (empty, or longer
  // than 65535 bytes). Requires that `finish` has not been called.
  void add(std::string_view name, std::string_view content, double wall_seconds);

  // Ends the archive (its central directory) and hands over its bytes; nothing can be added
  // after. Fails with IoError.
  std::string finish();

 private:
  struct Memory;
  struct Closer {
    void operator()(void* zip) const;
  };
  std::unique_ptr<Memory> memory_;
  std::unique_ptr<void, Closer> zip_;
};

}  // namespace bridge
