#include "agent/exports/container_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "agent/common/text.h"
#include "agent/platform/files/files.h"

namespace bridge {
namespace {

// A file with more top-level boxes than this is not what an encoder writes (fragmented files
// of many hours stay far below); reading on would cost a read per few bytes.
constexpr std::int64_t kMostTopLevelBoxes = 1'000'000;

ContainerVerdict verdict(ContainerState state, std::string detail) {
  return ContainerVerdict{state, std::move(detail)};
}

std::uint64_t big_endian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Reads exactly `count` bytes at `offset`, or tells that the file ends before.
bool read_exact(const ReadAt& read_at, std::int64_t offset, unsigned char* buffer,
                std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const std::size_t n = read_at(offset + static_cast<std::int64_t>(got),
                                  reinterpret_cast<char*>(buffer) + got, count - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

std::string at(std::int64_t offset) { return " at " + std::to_string(offset); }

// --- ISO base media (MP4, MOV) --------------------------------------------------------------

std::string box_name(const unsigned char* type) {
  std::string name = "'";
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = type[i];
    name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return name + "'";
}

bool printable_type(const unsigned char* type) {
  for (int i = 0; i < 4; ++i) {
    if (type[i] < 0x20 || type[i] >= 0x7F) return false;
  }
  return true;
}

// The top-level boxes (a 4-byte big-endian size and a 4-byte type; size 1: a 64-bit size
// follows; size 0: the box runs to the end of the file) must chain exactly to the file's size,
// and one of them must be the `moov` index.
ContainerVerdict check_iso_media(std::int64_t size, const ReadAt& read_at) {
  std::int64_t offset = 0;
  bool index = false;
  for (std::int64_t boxes = 0; offset < size; ++boxes) {
    if (boxes == kMostTopLevelBoxes) {
      return verdict(ContainerState::malformed, "more than a million top-level boxes");
    }
    std::array<unsigned char, 16> head{};
    if (!read_exact(read_at, offset, head.data(), 8)) {
      return verdict(ContainerState::ends_inside, "the file ends inside a box header" + at(offset));
    }
    const unsigned char* type = head.data() + 4;
    if (!printable_type(type)) {
      return verdict(ContainerState::malformed, "no box type" + at(offset));
    }
    std::uint64_t length = big_endian(head.data(), 4);
    std::uint64_t header = 8;
    if (length == 1) {
      if (!read_exact(read_at, offset + 8, head.data() + 8, 8)) {
        return verdict(ContainerState::ends_inside, "the file ends inside the header of its " +
                                                        box_name(type) + " box" + at(offset));
      }
      length = big_endian(head.data() + 8, 8);
      header = 16;
    } else if (length == 0) {
      length = static_cast<std::uint64_t>(size - offset);
    }
    if (length < header) {
      return verdict(ContainerState::malformed,
                     "the " + box_name(type) + " box" + at(offset) + " is shorter than its header");
    }
    if (std::memcmp(type, "moov", 4) == 0) index = true;
    if (length > static_cast<std::uint64_t>(size - offset)) {
      return verdict(ContainerState::ends_inside, "the file ends inside its " + box_name(type) +
                                                      " box" + at(offset) + ", " +
                                                      std::to_string(length) + " bytes long");
    }
    offset += static_cast<std::int64_t>(length);
  }
  if (!index) return verdict(ContainerState::no_index, "no 'moov' box");
  return {};
}

// --- Matroska (WebM) ------------------------------------------------------------------------

constexpr std::uint64_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint64_t kSegment = 0x18538067;

struct Vint {
  std::uint64_t value = 0;
  std::size_t length = 0;
  bool unknown = false;  // every value bit set: a size its writer has not filled in yet
};

// The length of the variable-length integer that begins with `first`, from its leading zero
// bits; 0 when there is none of at most eight bytes.
std::size_t vint_length(unsigned char first) {
  if (first == 0) return 0;
  std::size_t length = 1;
  while ((first & (0x80 >> (length - 1))) == 0) ++length;
  return length;
}

// The variable-length integer of `length` bytes at `bytes`. With `keep_marker` (element ids),
// the length marker stays part of the value.
Vint read_vint(const unsigned char* bytes, std::size_t length, bool keep_marker) {
  const unsigned marker = 0x80u >> (length - 1);
  std::uint64_t value = keep_marker ? bytes[0] : (bytes[0] & (marker - 1));
  bool all_ones = (bytes[0] & (marker - 1)) == marker - 1;
  for (std::size_t i = 1; i < length; ++i) {
    value = value << 8 | bytes[i];
    all_ones = all_ones && bytes[i] == 0xFF;
  }
  return Vint{value, length, !keep_marker && all_ones};
}

// An element's id and size.
struct ElementHead {
  std::uint64_t id = 0;
  Vint size;
  std::int64_t data = 0;  // where its content begins
};

enum class HeadRead { read, ends_inside, malformed };

// The id (at most four bytes) and size (at most eight) of the element at `offset`.
HeadRead read_element_head(std::int64_t size, std::int64_t offset, const ReadAt& read_at,
                           ElementHead& head) {
  std::array<unsigned char, 12> bytes{};
  const auto available = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), size - offset));
  if (available == 0 || !read_exact(read_at, offset, bytes.data(), available)) {
    return HeadRead::ends_inside;
  }
  const std::size_t id_length = vint_length(bytes[0]);
  if (id_length == 0 || id_length > 4) return HeadRead::malformed;
  if (id_length >= available) return HeadRead::ends_inside;
  const std::size_t size_length = vint_length(bytes[id_length]);
  if (size_length == 0) return HeadRead::malformed;
  if (id_length + size_length > available) return HeadRead::ends_inside;
  head.id = read_vint(bytes.data(), id_length, true).value;
  head.size = read_vint(bytes.data() + id_length, size_length, false);
  head.data = offset + static_cast<std::int64_t>(id_length + size_length);
  return HeadRead::read;
}

// The EBML header, then a `Segment` whose size is known and that ends exactly at the end of
// the file.
ContainerVerdict check_matroska(std::int64_t size, const ReadAt& read_at) {
  ElementHead header;
  switch (read_element_head(size, 0, read_at, header)) {
    case HeadRead::ends_inside:
      return verdict(ContainerState::ends_inside, "the file ends inside its EBML header");
    case HeadRead::malformed:
      return verdict(ContainerState::malformed, "no EBML header");
    case HeadRead::read:
      break;
  }
  if (header.id != kEbmlHeader || header.size.unknown) {
    return verdict(ContainerState::malformed, "no EBML header");
  }
  if (header.size.value >= static_cast<std::uint64_t>(size - header.data)) {
    return verdict(ContainerState::ends_inside, "the file ends inside its EBML header");
  }
  const std::int64_t segment_at = header.data + static_cast<std::int64_t>(header.size.value);
  ElementHead segment;
  switch (read_element_head(size, segment_at, read_at, segment)) {
    case HeadRead::ends_inside:
      return verdict(ContainerState::ends_inside,
                     "the file ends inside the Segment's header" + at(segment_at));
    case HeadRead::malformed:
      return verdict(ContainerState::malformed, "no Segment" + at(segment_at));
    case HeadRead::read:
      break;
  }
  if (segment.id != kSegment)
    return verdict(ContainerState::malformed, "no Segment" + at(segment_at));
  if (segment.size.unknown) {
    return verdict(ContainerState::size_open, "the Segment's size is still unknown");
  }
  const auto rest = static_cast<std::uint64_t>(size - segment.data);
  if (segment.size.value > rest) {
    return verdict(ContainerState::ends_inside, "the file ends inside its Segment, " +
                                                    std::to_string(segment.size.value) +
                                                    " bytes long" + at(segment.data));
  }
  if (segment.size.value < rest) {
    return verdict(ContainerState::malformed,
                   std::to_string(rest - segment.size.value) + " bytes after the Segment");
  }
  return {};
}

// --- MXF --------------------------------------------------------------------------------------

// Partition packs: the 13 bytes every one begins with, then its kind and status.
constexpr std::array<unsigned char, 13> kPartitionPrefix = {
    0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01};
constexpr unsigned char kHeaderPartition = 0x02;
constexpr unsigned char kFooterPartition = 0x04;
constexpr std::array<unsigned char, 16> kRandomIndexPack = {
    0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x11, 0x01, 0x00};
// What may stand before the header partition pack.
constexpr std::size_t kLongestRunIn = 65535;

bool is_partition_key(const unsigned char* key, unsigned char kind) {
  return std::memcmp(key, kPartitionPrefix.data(), kPartitionPrefix.size()) == 0 &&
         key[13] == kind && key[14] >= 0x01 && key[14] <= 0x04 && key[15] == 0x00;
}

// A BER length at the start of `bytes` (`available` of them): its value and its own length.
std::optional<std::pair<std::uint64_t, std::size_t>> read_ber(const unsigned char* bytes,
                                                              std::size_t available) {
  if (available == 0) return std::nullopt;
  if (bytes[0] < 0x80) return std::pair<std::uint64_t, std::size_t>{bytes[0], 1};
  const std::size_t count = bytes[0] & 0x7F;
  if (count == 0 || count > 8 || count + 1 > available) return std::nullopt;
  return std::pair<std::uint64_t, std::size_t>{big_endian(bytes + 1, count), count + 1};
}

// Where the header partition pack begins: at the start, or after a run-in.
std::optional<std::int64_t> find_header_partition(std::int64_t size, const ReadAt& read_at) {
  std::array<unsigned char, 16> key{};
  if (size >= 16 && read_exact(read_at, 0, key.data(), key.size()) &&
      is_partition_key(key.data(), kHeaderPartition)) {
    return 0;
  }
  const auto span = static_cast<std::size_t>(
      std::min<std::int64_t>(size, static_cast<std::int64_t>(kLongestRunIn + key.size())));
  std::string start(span, '\0');
  if (!read_exact(read_at, 0, reinterpret_cast<unsigned char*>(start.data()), span)) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(start.data());
  for (std::size_t at = 1; at + key.size() <= span; ++at) {
    if (is_partition_key(bytes + at, kHeaderPartition)) return static_cast<std::int64_t>(at);
  }
  return std::nullopt;
}

// The random index pack that ends a finished file: its last four bytes give its own length,
// and the pack found there must be exactly that long, with whole entries.
bool ends_with_random_index(std::int64_t size, const ReadAt& read_at) {
  std::array<unsigned char, 4> tail{};
  if (size < 4 || !read_exact(read_at, size - 4, tail.data(), tail.size())) return false;
  const auto length = static_cast<std::int64_t>(big_endian(tail.data(), 4));
  if (length < 16 + 1 + 4 || length > size) return false;
  std::array<unsigned char, 16 + 9> head{};
  const auto available = static_cast<std::size_t>(
      std::min<std::int64_t>(length, static_cast<std::int64_t>(head.size())));
  if (!read_exact(read_at, size - length, head.data(), available)) return false;
  if (std::memcmp(head.data(), kRandomIndexPack.data(), kRandomIndexPack.size()) != 0) {
    return false;
  }
  const auto value = read_ber(head.data() + 16, available - 16);
  if (!value) return false;
  const std::uint64_t entries = value->first;
  return static_cast<std::uint64_t>(length) == 16 + value->second + entries && entries >= 4 &&
         (entries - 4) % 12 == 0;
}

// A footer partition pack where the header partition pack's FooterPartition offset says, or
// a random index pack whose length is consistent at the end of the file.
ContainerVerdict check_mxf(std::int64_t size, const ReadAt& read_at) {
  const auto header = find_header_partition(size, read_at);
  if (!header) return verdict(ContainerState::malformed, "no header partition pack");
  const auto truncated = [] {
    return verdict(ContainerState::ends_inside, "the file ends inside its header partition pack");
  };
  const std::int64_t after_key = *header + 16;
  if (after_key >= size) return truncated();
  std::array<unsigned char, 9> ber{};
  const auto ber_span = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(ber.size()), size - after_key));
  if (!read_exact(read_at, after_key, ber.data(), ber_span)) return truncated();
  const auto length = read_ber(ber.data(), ber_span);
  if (!length) {
    if (ber_span < ber.size()) return truncated();
    return verdict(ContainerState::malformed, "a header partition pack without a length");
  }
  // MajorVersion, MinorVersion, KAGSize, ThisPartition, PreviousPartition, then the
  // FooterPartition offset (8 bytes at 24 into the pack's value, counted from the header pack).
  constexpr std::size_t kFooterEnd = 32;
  if (length->first < kFooterEnd) {
    return verdict(ContainerState::malformed, "a header partition pack too short");
  }
  std::array<unsigned char, kFooterEnd> value{};
  const std::int64_t value_at = after_key + static_cast<std::int64_t>(length->second);
  if (!read_exact(read_at, value_at, value.data(), value.size())) return truncated();
  const std::uint64_t footer = big_endian(value.data() + 24, 8);
  const bool footer_named = footer != 0 && footer < static_cast<std::uint64_t>(size);
  const std::int64_t footer_at = *header + static_cast<std::int64_t>(footer_named ? footer : 0);
  if (footer_named && footer_at + 16 <= size) {
    std::array<unsigned char, 16> key{};
    if (read_exact(read_at, footer_at, key.data(), key.size()) &&
        is_partition_key(key.data(), kFooterPartition)) {
      return {};
    }
  }
  if (ends_with_random_index(size, read_at)) return {};
  if (footer != 0 && (!footer_named || footer_at + 16 > size)) {
    return verdict(
        ContainerState::ends_inside,
        "the file ends before the footer partition its header names, at " + std::to_string(footer));
  }
  return verdict(ContainerState::no_footer, "no footer partition and no random index pack");
}

}  // namespace

std::string_view container_state_name(ContainerState state) {
  switch (state) {
    case ContainerState::complete:
      return "complete";
    case ContainerState::ends_inside:
      return "ends_inside";
    case ContainerState::no_index:
      return "no_index";
    case ContainerState::size_open:
      return "size_open";
    case ContainerState::no_footer:
      return "no_footer";
    case ContainerState::malformed:
      return "malformed";
    case ContainerState::held_open:
      return "held_open";
  }
  return "malformed";
}

ContainerVerdict check_container(std::string_view extension, std::int64_t size,
                                 const ReadAt& read_at) {
  if (extension == ".mp4" || extension == ".mov") return check_iso_media(size, read_at);
  if (extension == ".webm") return check_matroska(size, read_at);
  if (extension == ".mxf") return check_mxf(size, read_at);
  return {};
}

ContainerVerdict check_export_file(const std::filesystem::path& path) {
  // Asked first: a writer that keeps the file open may have written a whole-looking structure
  // that it is about to rewrite (a second pass moving the index to the front).
  if (held_open_for_writing(path)) {
    return verdict(ContainerState::held_open, "another program has the file open for writing");
  }
  const auto extension = ascii_lower(path_to_utf8(path.extension()));
  InputFile file(path, Links::refuse);
  return check_container(extension, file.size(),
                         [&file](std::int64_t offset, char* buffer, std::size_t size) {
                           return file.read_at(offset, buffer, size);
                         });
}

}  // namespace bridge
