#include "agent/service/zip_archive.h"

#include <minizip/zip.h>

#include <algorithm>
#include <cstring>

#include "agent/common/civil_time.h"
#include "agent/common/errors.h"

namespace bridge {

// The archive's bytes and where minizip reads or writes next: it writes each member's local
// header before the data and comes back to fill in the sizes, so the store must seek.
struct ZipArchive::Memory {
  std::string bytes;
  std::size_t at = 0;
};

namespace {

// minizip's file functions over a store, which is its own "file": the callbacks are free
// functions, and the store a private type, named by the member functions that pass it in.
voidpf ZCALLBACK open_memory(voidpf opaque, const void*, int) { return opaque; }

template <typename Store>
Store& store_of(voidpf stream) {
  return *static_cast<Store*>(stream);
}

template <typename Store>
uLong ZCALLBACK read_memory(voidpf, voidpf stream, void* buffer, uLong size) {
  auto& memory = store_of<Store>(stream);
  const auto n =
      std::min<std::size_t>(size, memory.bytes.size() - std::min(memory.at, memory.bytes.size()));
  if (n > 0) std::memcpy(buffer, memory.bytes.data() + memory.at, n);
  memory.at += n;
  return static_cast<uLong>(n);
}

template <typename Store>
uLong ZCALLBACK write_memory(voidpf, voidpf stream, const void* buffer, uLong size) {
  auto& memory = store_of<Store>(stream);
  const std::size_t n = size;
  if (memory.bytes.size() < memory.at + n) memory.bytes.resize(memory.at + n);
  std::memcpy(memory.bytes.data() + memory.at, buffer, n);
  memory.at += n;
  return size;
}

template <typename Store>
ZPOS64_T ZCALLBACK tell_memory(voidpf, voidpf stream) {
  return store_of<Store>(stream).at;
}

template <typename Store>
long ZCALLBACK seek_memory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto& memory = store_of<Store>(stream);
  std::size_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = memory.at;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = memory.bytes.size();
  memory.at = base + static_cast<std::size_t>(offset);
  return 0;
}

int ZCALLBACK close_memory(voidpf, voidpf) { return 0; }
int ZCALLBACK memory_error(voidpf, voidpf) { return 0; }

// The civil date of `wall_seconds` in UTC, as minizip takes it.
tm_zip zip_date(double wall_seconds) {
  // A zip's date cannot say a year before 1980.
  const auto at = utc_civil(std::max(wall_seconds, 315532800.0));
  tm_zip out{};
  out.tm_year = static_cast<uInt>(at.year);
  out.tm_mon = at.month - 1;
  out.tm_mday = at.day;
  out.tm_hour = static_cast<uInt>(at.hour);
  out.tm_min = static_cast<uInt>(at.minute);
  out.tm_sec = static_cast<uInt>(at.second);
  return out;
}

// General purpose flag bit 11: the name is UTF-8.
constexpr uLong kUtf8Names = 1u << 11;

}  // namespace

void ZipArchive::Closer::operator()(void* zip) const { zipClose(zip, nullptr); }

ZipArchive::ZipArchive() : memory_(std::make_unique<Memory>()) {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = open_memory;
  functions.zread_file = read_memory<Memory>;
  functions.zwrite_file = write_memory<Memory>;
  functions.ztell64_file = tell_memory<Memory>;
  functions.zseek64_file = seek_memory<Memory>;
  functions.zclose_file = close_memory;
  functions.zerror_file = memory_error;
  functions.opaque = memory_.get();
  zip_.reset(zipOpen2_64("support.zip", APPEND_STATUS_CREATE, nullptr, &functions));
  if (!zip_) throw IoError("cannot begin a zip archive");
}

ZipArchive::~ZipArchive() = default;

void ZipArchive::add(std::string_view name, std::string_view content, double wall_seconds) {
  if (name.empty() || name.size() > 0xFFFF)
    throw BadValue("a zip member needs a name of 1 to 65535 bytes");
  const std::string member(name);
  zip_fileinfo info{};
  info.tmz_date = zip_date(wall_seconds);
  if (zipOpenNewFileInZip4_64(zip_.get(), member.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                              Z_DEFAULT_STRATEGY, nullptr, 0, 0, kUtf8Names, 0) != ZIP_OK) {
    throw IoError("cannot add " + member + " to the zip archive");
  }
  // minizip takes at most an unsigned int's worth at a time.
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; at < content.size(); at += kChunk) {
    const auto n = std::min(kChunk, content.size() - at);
    if (zipWriteInFileInZip(zip_.get(), content.data() + at, static_cast<unsigned>(n)) != ZIP_OK) {
      zipCloseFileInZip(zip_.get());
      throw IoError("cannot write " + member + " into the zip archive");
    }
  }
  if (zipCloseFileInZip(zip_.get()) != ZIP_OK) {
    throw IoError("cannot end " + member + " in the zip archive");
  }
}

std::string ZipArchive::finish() {
  if (zipClose(zip_.release(), nullptr) != ZIP_OK) throw IoError("cannot end the zip archive");
  return std::move(memory_->bytes);
}

}  // namespace bridge
