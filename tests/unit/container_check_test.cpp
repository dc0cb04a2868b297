/*
 * Builds small MP4, WebM and MXF files as strings in memory, whole or spoiled at a chosen point,
 * and checks the verdict that the container check gives on each. The builders nest: some make one
 * length-prefixed piece, others join such pieces into a file, and `cut` takes bytes off its end.
 * `reader` serves the string through the positioned-read callback that `check_container` takes, so
 * these cases need no disk. Later tests write real files to cover `check_export_file` and
 * `InputFile::read_at`, and the last one holds the shared `media` helper to the same check.
 */
#include "agent/exports/container_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/common/errors.h"
#include "agent/platform/files/files.h"
#include "tests/unit/test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/test_support.h"

namespace bridge {
namespace {

// Writes the low `bytes` bytes of the value, highest first: be(300, 4) gives 00 00 01 2C. Higher
// bits are dropped silently, so the width has to fit the value.
std::string be(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// --- ISO base media boxes

std::string box(const std::string& type, const std::string& payload) {
  // The size counts its own 8 header bytes, so a box with no payload says 8, not 0.
  return be(8 + payload.size(), 4) + type + payload;
}
// A 32-bit size of 1 says that the real size follows the type in 64 bits. The header is then 16
// bytes, and that size counts them too.
std::string box64(const std::string& type, const std::string& payload) {
  return be(1, 4) + type + be(16 + payload.size(), 8) + payload;
}
// A size of 0 means that the box runs to the end of the file, so no other box can follow it.
std::string box_to_end(const std::string& type, const std::string& payload) {
  return be(0, 4) + type + payload;
}

const std::string kFtyp = box("ftyp", "isom\0\0\2\0isomiso2mp41");
// 116 bytes in all: 8 for the `moov` header, 8 for `mvhd` and 100 zeros. Cutting 20 or 3 bytes off
// a file that ends with it therefore still ends inside this box.
const std::string kMoov = box("moov", box("mvhd", std::string(100, '\0')));
const std::string kMdat = box("mdat", std::string(5000, 'm'));

// --- Matroska elements

std::string ebml_header() {
  const std::string payload = "\x42\x82\x84webm";  // DocType "webm"
  // The top bit marks a one-byte size and the low seven bits hold it: 7 payload bytes give 0x87.
  // This form works only for payloads shorter than 127 bytes, since 0xFF means an unknown size.
  return "\x1A\x45\xDF\xA3" + std::string(1, static_cast<char>(0x80 | payload.size())) + payload;
}
// The size field is passed in ready-made, so that a case can give a size of unknown length or one
// that disagrees with the payload.
std::string segment(const std::string& size_field, const std::string& payload) {
  return "\x18\x53\x80\x67" + size_field + payload;
}
// The leading 0x01 marks a size field of 8 bytes, which leaves 7 for the value.
std::string size8(std::uint64_t value) { return "\x01" + be(value, 7); }

// --- MXF packs

std::string partition_key(unsigned char kind, unsigned char status) {
  // The key is 16 bytes: 13 fixed, then kind, status and a zero. The zero is added as a counted
  // string because a plain "\0" literal would append nothing.
  return std::string("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01", 13) +
         static_cast<char>(kind) + static_cast<char>(status) + std::string(1, '\0');
}
// A `footer` of 0 stands for a header that does not name its footer partition yet.
std::string partition_pack(unsigned char kind, std::uint64_t footer) {
  // Major, Minor, KAGSize, ThisPartition, PreviousPartition, FooterPartition, HeaderByteCount,
  // IndexByteCount, IndexSID, BodyOffset, BodySID, OperationalPattern, an empty batch.
  std::string value = be(1, 2) + be(3, 2) + be(1, 4) + be(0, 8) + be(0, 8) + be(footer, 8) +
                      be(0, 8) + be(0, 8) + be(0, 4) + be(0, 8) + be(1, 4) + std::string(16, 'o') +
                      be(0, 4) + be(16, 4);
  // 0x83 says that the length follows in three bytes. The value is 88 bytes, so a pack is 16 + 1 +
  // 3 + 88 = 108.
  return partition_key(kind, 0x04) + "\x83" + be(value.size(), 3) + value;
}
std::string random_index(std::uint64_t footer_at) {
  // Two entries, each a 4-byte number and an 8-byte offset: the header partition at 0 and the
  // footer partition.
  std::string entries = be(0, 4) + be(0, 8) + be(0, 4) + be(footer_at, 8);
  std::string pack =
      std::string("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x11\x01\x00", 16) + "\x83" +
      be(entries.size() + 4, 3) + entries;
  // The pack closes with its own total length, 44 + 4 = 48, so that it can be found by reading
  // backwards from the end of the file. Its inner length counts these last four bytes too: 24 + 4
  // = 28.
  return pack + be(pack.size() + 4, 4);
}
// A whole file: header partition, essence, footer partition at its named offset, with or
// without the random index pack after it.
std::string mxf(bool footer_named, bool index, const std::string& run_in = "") {
  const std::string essence(3000, 'e');
  const std::size_t header_length = partition_pack(0x02, 0).size();
  // 108 + 3000 = 3108. The run-in is left out on purpose: offsets count from the header partition,
  // so with a run-in of 100 bytes the footer lies at byte 3208 while the header still names 3108.
  const std::uint64_t footer_at = header_length + essence.size();
  std::string file = run_in + partition_pack(0x02, footer_named ? footer_at : 0) + essence +
                     partition_pack(0x04, footer_at);
  if (index) file += random_index(footer_at);
  return file;
}

// Holds the string by reference, so the string must outlive the returned callback.
ReadAt reader(const std::string& file, int* reads = nullptr) {
  return [&file, reads](std::int64_t offset, char* buffer, std::size_t size) -> std::size_t {
    if (reads) ++*reads;
    // Behaves like a file: nothing at or past the end, and a short count where the request crosses
    // it.
    if (offset >= static_cast<std::int64_t>(file.size())) return 0;
    const auto n = std::min(size, file.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, file.data() + offset, n);
    return n;
  };
}

// `drop` must not exceed the file's size; the subtraction would wrap and the whole file would come
// back uncut.
std::string cut(const std::string& file, std::size_t drop) {
  return file.substr(0, file.size() - drop);
}

TEST(ContainerCheckTest, JudgesEachKindByItsTopLevelStructure) {
  using S = ContainerState;
  struct Case {
    const char* label;
    const char* extension;
    std::string file;
    ContainerState want;
  };
  const std::string webm_body = std::string(4000, 'c');
  // 12 bytes of EBML header, 4 of ID, 8 of size and 4000 of body. The size matches exactly, so one
  // byte less ends inside the segment and one byte more is left over after it.
  const std::string webm = ebml_header() + segment(size8(webm_body.size()), webm_body);
  // The MXF cuts follow from the 3216 bytes of a file without index: taking 200 off removes the
  // 108-byte footer and 92 bytes of essence, and taking 500 off leaves 2716, short of the footer
  // named at 3108. Where the header names no footer, the same kind of loss is `no_footer` instead,
  // since nothing says how long the file should be.
  const Case cases[] = {
      // ISO base media
      {"index last", ".mp4", kFtyp + kMdat + kMoov, S::complete},
      {"index first (fast start)", ".mp4", kFtyp + kMoov + kMdat, S::complete},
      {"mov without ftyp", ".mov", box("wide", "") + kMdat + kMoov, S::complete},
      {"64-bit media box", ".mp4", kFtyp + box64("mdat", std::string(700, 'm')) + kMoov,
       S::complete},
      {"last box runs to the end", ".mp4", kFtyp + kMoov + box_to_end("mdat", "abcdef"),
       S::complete},
      {"media written, index not yet", ".mp4", kFtyp + kMdat, S::no_index},
      {"media box of open size, no index", ".mp4", kFtyp + box_to_end("mdat", "abc"), S::no_index},
      {"nothing written yet", ".mp4", "", S::no_index},
      {"ends inside the media data", ".mp4", cut(kFtyp + kMoov + kMdat, 1), S::ends_inside},
      {"ends inside the index", ".mov", cut(kFtyp + kMdat + kMoov, 20), S::ends_inside},
      {"ends inside a box header", ".mp4", kFtyp + kMoov + kMdat.substr(0, 5), S::ends_inside},
      {"ends inside a 64-bit size", ".mp4", kFtyp + kMoov + box64("mdat", "").substr(0, 12),
       S::ends_inside},
      {"64-bit size beyond the file", ".mp4", kFtyp + kMoov + cut(box64("mdat", "xyz"), 1),
       S::ends_inside},
      {"box shorter than its header", ".mp4", kFtyp + be(4, 4) + "free" + kMoov, S::malformed},
      {"64-bit size shorter than its header", ".mp4", kFtyp + be(1, 4) + "mdat" + be(8, 8) + kMoov,
       S::malformed},
      {"not a box at all", ".mp4",
       std::string("\x00\x00\x00\x10\x01\x02\x03\x04", 8) + std::string(8, 'x'), S::malformed},
      // Matroska
      {"webm whole", ".webm", webm, S::complete},
      {"segment of unknown size (8 bytes)", ".webm",
       ebml_header() + segment("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", webm_body), S::size_open},
      {"segment of unknown size (1 byte)", ".webm", ebml_header() + segment("\xFF", webm_body),
       S::size_open},
      {"ends inside the segment", ".webm", cut(webm, 1), S::ends_inside},
      {"ends inside the segment's size", ".webm",
       ebml_header() + segment(size8(10), "").substr(0, 6), S::ends_inside},
      {"ends inside the EBML header", ".webm", ebml_header().substr(0, 6), S::ends_inside},
      {"bytes after the segment", ".webm", webm + "x", S::malformed},
      {"no EBML header", ".webm", segment(size8(webm_body.size()), webm_body), S::malformed},
      {"no segment after the header", ".webm", ebml_header() + "\x1F\x43\xB6\x75\x80",
       S::malformed},
      // MXF
      {"footer where the header says, and an index", ".mxf", mxf(true, true), S::complete},
      {"footer where the header says", ".mxf", mxf(true, false), S::complete},
      {"open header, random index pack at the end", ".mxf", mxf(false, true), S::complete},
      {"run-in before the header", ".mxf", mxf(true, false, std::string(100, 'r')), S::complete},
      {"open header, no index yet", ".mxf", cut(mxf(false, false), 200), S::no_footer},
      {"open header, index cut", ".mxf", cut(mxf(false, true), 3), S::no_footer},
      {"footer named beyond the end", ".mxf", cut(mxf(true, false), 500), S::ends_inside},
      {"ends inside the header pack", ".mxf", mxf(true, true).substr(0, 40), S::ends_inside},
      {"no partition pack", ".mxf", std::string(200, 'z'), S::malformed},
      // Others have nothing to check.
      {"another kind", ".txt", "whatever", S::complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got =
        check_container(c.extension, static_cast<std::int64_t>(c.file.size()), reader(c.file));
    // Compared as integers so that a mismatch prints as numbers, with the detail beside them.
    EXPECT_EQ(static_cast<int>(got.state), static_cast<int>(c.want)) << got.detail;
    EXPECT_EQ(got.complete(), c.want == S::complete);
    // A detail is given exactly when something is amiss.
    EXPECT_EQ(got.detail.empty(), c.want == S::complete) << got.detail;
  }
}

TEST(ContainerCheckTest, NamesWhereTheFileEnds) {
  // Leaves 4908 of the 5008 bytes of the last box, so the box that is cut is `mdat` and the detail
  // must name it.
  const std::string file = cut(kFtyp + kMoov + kMdat, 100);
  const auto got = check_container(".mp4", static_cast<std::int64_t>(file.size()), reader(file));
  EXPECT_NE(got.detail.find("'mdat'"), std::string::npos) << got.detail;
}

TEST(ContainerCheckTest, ReadsOnlyTheHeadersNotTheMedia) {
  // A gigabyte of media data, never read: the reader serves the boxes' headers only.
  const std::uint64_t media = 1ull << 30;
  // The box claims a gigabyte that exists only as arithmetic in the reader below; no such buffer
  // is allocated.
  const std::string head = kFtyp + be(1, 4) + "mdat" + be(16 + media, 8);
  const std::string tail = kMoov;
  const std::int64_t size = static_cast<std::int64_t>(head.size() + media + tail.size());
  int reads = 0;
  std::size_t bytes = 0;
  const ReadAt read_at = [&](std::int64_t offset, char* buffer, std::size_t n) -> std::size_t {
    ++reads;
    // Counts the bytes asked for, not those served, so an oversized request shows up even where it
    // would be answered short.
    bytes += n;
    for (std::size_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::uint64_t>(offset) + i;
      // Three regions are served: `head` at its own offsets, `tail` shifted by the media's length,
      // and the media between them, which fails the test when touched.
      if (at < head.size()) {
        buffer[i] = head[at];
      } else if (at >= head.size() + media && at < static_cast<std::uint64_t>(size)) {
        buffer[i] = tail[at - head.size() - media];
      } else if (at >= static_cast<std::uint64_t>(size)) {
        return i;
      } else {
        ADD_FAILURE() << "media data read at " << at;
        return i;
      }
    }
    return n;
  };
  EXPECT_TRUE(check_container(".mp4", size, read_at).complete());
  // Three boxes need headers of 8, 16 and 8 bytes, 32 in all. The limits leave room for a second
  // read per box, but none for reads that grow with the media.
  EXPECT_LE(reads, 6);
  EXPECT_LE(bytes, 64u);
}

using ContainerFileTest = test_support::ScratchTest;

// The file on disk is judged by its extension whatever its case, read where the boxes are;
// a link is never followed.
TEST_F(ContainerFileTest, JudgesTheFileOnDiskByItsExtension) {
  using S = ContainerState;
  const struct {
    const char* name;
    std::string file;
    ContainerState want;
  } cases[] = {
      {"whole.MP4", kFtyp + kMdat + kMoov, S::complete},
      {"cut.Mov", cut(kFtyp + kMdat + kMoov, 3), S::ends_inside},
      {"open.webm", ebml_header() + segment("\xFF", "abc"), S::size_open},
      {"no index.mp4", kFtyp + kMdat, S::no_index},
      {"other.txt", "anything", S::complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_bytes(dir_ / c.name, c.file);
    EXPECT_EQ(static_cast<int>(check_export_file(dir_ / c.name).state), static_cast<int>(c.want));
  }
  // Creating a link can be refused, for instance for want of a privilege on Windows; the link
  // check is then skipped rather than failed.
  std::error_code ec;
  std::filesystem::create_symlink(dir_ / "whole.MP4", dir_ / "link.mp4", ec);
  if (!ec) {
    // The target is the complete file written in the loop above, so following the link would give
    // a verdict instead of this exception.
    EXPECT_THROW(check_export_file(dir_ / "link.mp4"), IoError);
  }
  EXPECT_THROW(check_export_file(dir_ / "absent.mp4"), IoError);
}

using PositionedReadTest = test_support::ScratchTest;

// A positioned read returns what lies at its offset, fewer bytes only at the end, and leaves
// the reads in order where they were.
TEST_F(PositionedReadTest, ReadsAtItsOffsetWithoutMovingTheOthers) {
  test_support::write_bytes(dir_ / "f", "0123456789");
  InputFile file(dir_ / "f");
  char buffer[8] = {};
  // Moves the sequential position to 2, which the last read of the test relies on.
  ASSERT_EQ(file.read(buffer, 2), 2u);
  EXPECT_EQ(std::string(buffer, 2), "01");
  const struct {
    std::int64_t offset;
    std::size_t size;
    std::string want;
  } cases[] = {{5, 3, "567"}, {8, 8, "89"}, {10, 4, ""}, {40, 4, ""}, {0, 1, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const auto n = file.read_at(c.offset, buffer, c.size);
    EXPECT_EQ(std::string(buffer, n), c.want);
  }
  // Continues at 2 as if no positioned read had come between; a shared position would give other
  // digits.
  ASSERT_EQ(file.read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "234");
}

// The other suites stand a finished export in with these files: each must pass as complete,
// and lose that once cut short, or those suites would test nothing but this check.
TEST(ContainerCheckTest, TheTestsFinishedExportsAreComplete) {
  for (const char* name : {"cut.mp4", "cut.MOV", "cut.webm", "cut.mxf"}) {
    // The payload may be empty, so the container around it must be complete by itself; 70000 bytes
    // no longer fit a 16-bit length.
    for (const std::string& payload : {std::string(), std::string("x"), std::string(70000, 'p')}) {
      const std::string file = test_support::media(payload, name);
      std::string extension = std::filesystem::path(name).extension().string();
      // `media` gets the name as it stands and lowers the extension itself; `check_container` is
      // handed the lowered form here.
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const auto size = static_cast<std::int64_t>(file.size());
      EXPECT_TRUE(check_container(extension, size, reader(file)).complete())
          << name << ", " << payload.size()
          << " bytes: " << check_container(extension, size, reader(file)).detail;
      // Half is enough to break even an empty payload: the WebM of 24 bytes keeps only its 12-byte
      // EBML header, and the MXF of 216 bytes keeps a header naming a footer at 108, exactly where
      // the file now ends.
      const std::string shorter = cut(file, file.size() / 2);
      EXPECT_FALSE(
          check_container(extension, static_cast<std::int64_t>(shorter.size()), reader(shorter))
              .complete())
          << name << ", " << payload.size() << " bytes, cut short";
    }
  }
  // Kinds without a container get no frame, so suites that write text files see their bytes
  // unchanged.
  EXPECT_EQ(test_support::media("as is", "notes.txt"), "as is");
}

}  // namespace
}  // namespace bridge
