#pragma once
// Export files as an encoder leaves them when it has finished. The bridge returns an MP4, MOV,
// WebM or MXF only once its container is whole, so a test or benchmark that means "a finished
// export" writes the smallest complete container of the file's kind around its payload, which
// stands where the media data would: different payloads still make different files. No
// dependency beyond the standard library, so that the benchmarks use it too.

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace bridge::test_support {

// What goes before and after `payload_size` bytes of media data to make a complete file of the
// kind `file`'s extension names (".mp4" and ".mov": ftyp, a 64-bit mdat, moov; ".webm": an
// EBML header and a Segment of known size; ".mxf": header partition, payload, footer partition
// where the header says); two empty strings for any other kind. Lets a large file be written
// as head, payload, tail.
inline std::pair<std::string, std::string> media_frame(std::uint64_t payload_size,
                                                       const std::filesystem::path& file) {
  const auto be = [](std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  };
  std::string kind = file.extension().string();
  for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (kind == ".mp4" || kind == ".mov") {
    const std::string ftyp = be(24, 4) + "ftypisom" + std::string("\0\0\2\0", 4) + "isommp41";
    const std::string moov = be(116, 4) + "moov" + be(108, 4) + "mvhd" + std::string(100, '\0');
    return {ftyp + be(1, 4) + "mdat" + be(16 + payload_size, 8), moov};
  }
  if (kind == ".webm") {
    return {std::string("\x1A\x45\xDF\xA3\x87\x42\x82\x84webm") + "\x18\x53\x80\x67" + "\x01" +
                be(payload_size, 7),
            {}};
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
    const std::uint64_t footer_at = pack(0x02, 0).size() + payload_size;
    return {pack(0x02, footer_at), pack(0x04, footer_at)};
  }
  return {};
}

// `payload` as the media data of a complete file of the kind `file`'s extension names; the
// payload itself for any other kind.
inline std::string media(std::string_view payload, const std::filesystem::path& file) {
  auto [head, tail] = media_frame(payload.size(), file);
  return head.append(payload).append(tail);
}

}  // namespace bridge::test_support
