#include <gtest/gtest.h>

#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/system.h"
#include "tests/unit/test_support.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/common/errors.h"

namespace bridge {
namespace {

// Paths are ordered component by component everywhere, and without regard to letter case on
// Windows, as its file system compares names.
TEST(PathOrderTest, ComponentWiseAndCaseBlindOnlyOnWindows) {
  struct Case {
    const char* a;
    const char* b;
    bool less_here;     // a before b on Linux
    bool less_windows;  // a before b on Windows
  };
  const Case cases[] = {
      {"B", "a", true, false},        {"a", "B", false, true},
      {"ABC", "abc", true, false},  // the same name to Windows: neither comes first
      {"abc", "ABC", false, false},   {"x/Zeta", "x/alpha", true, false},
      {"a/b", "a-b", true, true},  // a component ends before '-' is ever compared
      {"a", "a/b", true, true},       {"a/b", "a", false, false},
      {"É", "é", true, false},  // the upper-casing Windows applies covers non-ASCII letters
      {"第1集", "第2集", true, true},
  };
  for (const auto& c : cases) {
    const bool expected = kIsWindows ? c.less_windows : c.less_here;
    EXPECT_EQ(path_less(path_from_utf8(c.a), path_from_utf8(c.b)), expected) << c.a << " < " << c.b;
  }
}

// A killed writer leaves its temporary behind; only that exact form is ever taken away.
TEST(TemporaryFilesTest, OnlyTheAtomicWritersOwnLeftoversAreRemoved) {
  static const struct {
    const char* name;
    bool own;
  } names[] = {
      {".manifest.json.123456-7.tmp", true},
      {".h-1.json.0-0.tmp", true},
      {".config.json.999999999-4294967295.tmp", true},
      {".export-digests.json.12-3.tmp", true},
      {"manifest.json.123-4.tmp", false},    // not hidden
      {".manifest.json.123-4.part", false},  // a download's
      {".manifest.json.12a-4.tmp", false},
      {".manifest.json.123-.tmp", false},
      {".manifest.json.-4.tmp", false},
      {".manifest.json123-4.tmp", false},
      {"..123-4.tmp", false},  // no target name
      {".tmp", false},
      {".notes.tmp", false},
      {"clip.mp4", false},
  };
  for (const auto& n : names) {
    EXPECT_EQ(is_atomic_write_temporary(n.name), n.own) << n.name;
  }

  const auto dir = test_support::make_scratch_folder();
  for (const auto& n : names) test_support::write_bytes(dir / n.name, "x");
  const auto fresh = dir / ".manifest.json.5-5.tmp";
  test_support::write_bytes(fresh, "being written");
  const auto stamp = [](const std::filesystem::path& path) {
    return static_cast<double>(file_identity(path)->modified_ns) / 1e9;
  };
  const double cut = stamp(fresh) - 0.001;
  // Make the fresh one the only one changed after the cut.
  for (const auto& n : names) {
    std::filesystem::last_write_time(
        dir / n.name, std::filesystem::last_write_time(fresh) - std::chrono::seconds(10));
  }

  remove_stale_temporaries(dir, cut, "config.json");
  EXPECT_FALSE(std::filesystem::exists(dir / ".config.json.999999999-4294967295.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".manifest.json.123456-7.tmp")) << "another file's";

  remove_stale_temporaries(dir, cut);
  for (const auto& n : names) {
    EXPECT_EQ(std::filesystem::exists(dir / n.name), !n.own) << n.name;
  }
  EXPECT_TRUE(std::filesystem::exists(fresh)) << "a write that may still run";
  std::filesystem::remove_all(dir);
}

// Bytes that tell every offset apart, so that a piece written at the wrong place or twice shows.
std::string pattern(std::size_t from, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const auto at = from + i;
    bytes[i] = static_cast<char>((at * 131 + at / 4093) & 0xff);
  }
  return bytes;
}

// Writes pattern bytes [from, from + total) to `file` in writes of the sizes in `writes`, the
// last size repeated as long as bytes remain.
void write_pattern(NewFile& file, std::size_t from, std::size_t total,
                   const std::vector<std::size_t>& writes) {
  std::size_t done = 0;
  for (std::size_t i = 0; done < total; ++i) {
    const auto n = std::min(writes[std::min(i, writes.size() - 1)], total - done);
    const auto bytes = pattern(from + done, n);
    file.write(bytes.data(), bytes.size());
    done += n;
  }
}

constexpr std::size_t kMiB = 1 << 20;

class NewFileTest : public test_support::ScratchTest {};

// A new file holds exactly the bytes written, in order, whatever the write sizes and wherever
// a taken-up file began: the pieces that go straight to the disk, the unaligned head and tail
// that do not, and the bytes still held when the file is finished.
TEST_F(NewFileTest, HoldsExactlyTheBytesWritten) {
  static const struct {
    const char* label;
    std::size_t taken_up;  // bytes of an earlier attempt's partial file; 0: a new file
    std::size_t size;      // bytes written by this one
    std::vector<std::size_t> writes;
  } cases[] = {
      {"nothing", 0, 0, {1}},
      {"one byte", 0, 1, {1}},
      {"just under one aligned block", 0, 4095, {4095}},
      {"one aligned block", 0, 4096, {4096}},
      {"just under a piece", 0, kMiB - 1, {kMiB - 1}},
      {"one piece", 0, kMiB, {kMiB}},
      {"one piece and a byte", 0, kMiB + 1, {kMiB + 1}},
      {"many odd writes across pieces", 0, 3 * kMiB + 17, {777}},
      {"one write of several pieces", 0, 5 * kMiB + 4096, {5 * kMiB + 4096}},
      {"writes as a socket hands them", 0, 4 * kMiB + 3, {16384, 65536, 1, kMiB, 100000}},
      {"taken up at an unaligned size", 12345, 2 * kMiB + 3, {65536}},
      {"taken up at an aligned size", kMiB, kMiB + 5, {kMiB}},
      {"taken up just before an aligned offset", 4095, 4097, {1, 4096}},
      {"taken up, nothing more", 777, 0, {1}},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto dir = dir_ / std::to_string(index++);
    std::filesystem::create_directory(dir);
    const auto target = dir / "clip.mp4";
    {
      std::unique_ptr<NewFile> file;
      if (c.taken_up > 0) {
        const auto earlier = dir / ".clip.mp4.1-1.part";
        // A write that was under way beyond the size counted on is cut away.
        test_support::write_bytes(earlier, pattern(0, c.taken_up) + "beyond");
        file = std::make_unique<NewFile>(
            target, NewFile::Partial{earlier, static_cast<std::int64_t>(c.taken_up), 0, {}});
      } else {
        file = std::make_unique<NewFile>(target);
      }
      write_pattern(*file, c.taken_up, c.size, c.writes);
      EXPECT_EQ(file->size(), static_cast<std::int64_t>(c.taken_up + c.size)) << c.label;
      file->commit();
    }
    const auto content = test_support::read_bytes(target);
    EXPECT_EQ(content.size(), c.taken_up + c.size) << c.label;
    EXPECT_TRUE(content == pattern(0, c.taken_up + c.size)) << c.label << ": content differs";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1)
        << c.label << ": a temporary was left";
  }
}

// A kept file cut short keeps every byte written to it, those still held included, so that
// the next attempt asks for the rest from its size and the whole comes out right.
TEST_F(NewFileTest, KeptFileKeepsEveryByteWrittenForTheNextAttempt) {
  const auto target = dir_ / "clip.mp4";
  const std::size_t first = 2 * kMiB + 12345;  // ends within a piece that is not full
  NewFile::Partial partial;
  {
    NewFile file(target);
    file.keep_partial("note");
    write_pattern(file, 0, first, {65536});
    partial = file.partial();
  }
  EXPECT_EQ(partial.size, static_cast<std::int64_t>(first));
  const auto left = NewFile::partials(target);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].size, static_cast<std::int64_t>(first)) << "the held bytes were lost";
  EXPECT_EQ(left[0].note, "note");
  {
    NewFile file(target, left[0]);
    write_pattern(file, first, kMiB + 1, {4096});
    file.commit();
  }
  EXPECT_TRUE(test_support::read_bytes(target) == pattern(0, first + kMiB + 1));
  EXPECT_TRUE(NewFile::partials(target).empty());
}

// A pause in the flow (a write of no bytes) puts what is held in memory into the file, where a
// killed process cannot lose it, and the writes after it come out right.
TEST_F(NewFileTest, APausePutsHeldBytesInTheFile) {
  const auto target = dir_ / "clip.mp4";
  NewFile file(target);
  const std::size_t sizes[] = {kMiB + 12345, 3, 4096 * 3, kMiB};
  std::size_t done = 0;
  for (const auto n : sizes) {
    write_pattern(file, done, n, {65536});
    done += n;
    file.write("", 0);
    const auto part = NewFile::partials(target);
    ASSERT_EQ(part.size(), 1u);
    EXPECT_EQ(part[0].size, static_cast<std::int64_t>(done)) << "after " << done << " bytes";
  }
  file.commit();
  EXPECT_TRUE(test_support::read_bytes(target) == pattern(0, done));
}

// A partial file shorter than the size an attempt counts on is not taken up: stretching it
// would put zeros where the source has bytes.
TEST_F(NewFileTest, PartialShorterThanCountedIsNotTakenUp) {
  // Only here can a kept file end up shorter than counted (bytes held back, then lost).
  if (kIsWindows) GTEST_SKIP() << "the Windows files hold nothing back";
  const auto earlier = dir_ / ".clip.mp4.1-1.part";
  test_support::write_bytes(earlier, pattern(0, 1000));
  EXPECT_THROW(NewFile(dir_ / "clip.mp4", NewFile::Partial{earlier, 1001, 0, {}}), IoError);
  EXPECT_EQ(std::filesystem::file_size(earlier), 1000u) << "the partial file was changed";
}

}  // namespace
}  // namespace bridge
