// The long form of Windows paths: what every file function on Windows is handed. Pure text,
// so the table runs on every system.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/platform/files/windows_path.h"
#include "agent/platform/system/system.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {
namespace fs = std::filesystem;

// Checks two things: the text that long_path_form makes from a path and a working folder, and the
// file functions at work on real folders. The first three tests compare strings and touch no disk.
// The DeepFolders tests build folders and files under dir_ and look at them again, in the deep
// test through a second spelling of the same path. A slip in the text can thus show up as a wrong
// string, or on Windows as a file that is not found.
TEST(LongPathForm, IsAbsoluteWithBackslashesAndWithoutDotNames) {
  // Matters only to paths without a full root of their own. "\clip.mp4" borrows just the drive,
  // "d:clip.mp4" the whole folder because the drive letters agree whatever their case, and
  // "E:clip.mp4" nothing at all.
  const std::wstring current = L"D:\\studio\\work";
  const struct {
    const char* label;
    const wchar_t* path;
    // Windows takes the text after "\\?\" literally, so separators and dot names must be settled
    // before the prefix goes on. For "..\other/./clip.mp4" the ".." drops "work" and the "." adds
    // nothing, which leaves D:\studio\other\clip.mp4.
    const wchar_t* form;
  } cases[] = {
      {"drive", L"C:\\Jianying\\handoffs\\clip.mp4", L"\\\\?\\C:\\Jianying\\handoffs\\clip.mp4"},
      {"drive root", L"C:\\", L"\\\\?\\C:\\"},
      {"lower-case drive letter", L"c:\\a", L"\\\\?\\C:\\a"},
      {"forward slashes", L"C:/Jianying/handoffs/clip.mp4",
       L"\\\\?\\C:\\Jianying\\handoffs\\clip.mp4"},
      {"mixed and doubled separators", L"C:\\a//b\\\\c/", L"\\\\?\\C:\\a\\b\\c"},
      {"dot names", L"C:\\a\\.\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
      {"dot-dot above the root stays at the root", L"C:\\..\\..\\a", L"\\\\?\\C:\\a"},
      {"trailing dots and spaces dropped as Windows does", L"C:\\a. \\b..", L"\\\\?\\C:\\a\\b"},
      {"a name of three dots is no name", L"C:\\a\\...\\b", L"\\\\?\\C:\\a\\b"},
      {"share", L"\\\\nas\\media\\job 1\\clip.mp4", L"\\\\?\\UNC\\nas\\media\\job 1\\clip.mp4"},
      {"share with forward slashes", L"//nas/media/clip.mp4", L"\\\\?\\UNC\\nas\\media\\clip.mp4"},
      {"share root", L"\\\\nas\\media", L"\\\\?\\UNC\\nas\\media\\"},
      {"dot-dot never leaves the share", L"\\\\nas\\media\\..\\..\\x",
       L"\\\\?\\UNC\\nas\\media\\x"},
      {"already long: kept as given", L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
      {"already long share: kept", L"\\\\?\\UNC\\nas\\m\\x", L"\\\\?\\UNC\\nas\\m\\x"},
      {"device path: kept", L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {"relative", L"handoffs\\clip.mp4", L"\\\\?\\D:\\studio\\work\\handoffs\\clip.mp4"},
      {"relative with dot-dot", L"..\\other/./clip.mp4", L"\\\\?\\D:\\studio\\other\\clip.mp4"},
      {"dot alone", L".", L"\\\\?\\D:\\studio\\work"},
      {"rooted without a drive: the working drive's root", L"\\clip.mp4", L"\\\\?\\D:\\clip.mp4"},
      {"drive-relative on the working drive", L"d:clip.mp4", L"\\\\?\\D:\\studio\\work\\clip.mp4"},
      {"drive-relative on another drive: its root", L"E:clip.mp4", L"\\\\?\\E:\\clip.mp4"},
      {"Chinese names", L"C:\\项目\\第一集\\场景 2\\成片.mp4",
       L"\\\\?\\C:\\项目\\第一集\\场景 2\\成片.mp4"},
      {"empty", L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(long_path_form(c.path, current), c.form) << c.label;
  }
}

// Server and share name together act as the root. From \\nas\media\work the first of three ".."
// drops "work" and the other two have nothing left to drop, so "a" lands directly under media.
TEST(LongPathForm, RelativePathsOnAShareStayOnIt) {
  const struct {
    const char* label;
    const wchar_t* path;
    const wchar_t* form;
  } cases[] = {
      {"relative", L"a\\b", L"\\\\?\\UNC\\nas\\media\\work\\a\\b"},
      {"dot-dot to the share root and no further", L"..\\..\\..\\a", L"\\\\?\\UNC\\nas\\media\\a"},
      {"rooted: the share's root", L"\\a", L"\\\\?\\UNC\\nas\\media\\a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(long_path_form(c.path, L"\\\\nas\\media\\work"), c.form) << c.label;
  }
}

TEST(LongPathForm, APathFarBeyond260CharactersKeepsEveryName) {
  std::wstring path = L"C:\\";
  std::wstring expected = L"\\\\?\\C:\\";
  for (int i = 0; i < 40; ++i) {
    const std::wstring name = L"第" + std::to_wstring(i) + L"场景-镜头";
    path += name + L"/";
    expected += name + L"\\";
  }
  path += L"clip.mp4";
  expected += L"clip.mp4";
  // Guards the premise of the test: 3 characters of root, 350 of names with their separators and 8
  // of file name make 361.
  ASSERT_GT(path.size(), 300u);
  EXPECT_EQ(long_path_form(path, L"D:\\"), expected);
}

using DeepFolders = test_support::ScratchTest;

// Every file function, in a folder far past 260 characters, reached through names with "." and
// "..". On Windows each path goes to the system in the long form, where a name the form got
// wrong would not be found.
TEST_F(DeepFolders, TakeEveryFileFunction) {
  auto deep = dir_;
  // The native length counts bytes on POSIX and wide characters on Windows, so the number of
  // levels differs between systems while the length passes 400 on both.
  for (int i = 0; deep.native().size() < 400; ++i) {
    deep /= path_from_utf8("第" + std::to_string(i) + "场-外景拍摄素材-镜头组");
  }
  // Two spellings of one folder: "a/.." cancels out and "." adds nothing. Writing through one and
  // reading through the other shows that both reach the same place.
  const auto winding = deep / "a" / ".." / "b" / "." / "c";
  const auto plain = deep / "b" / "c";
  const auto made = create_folders(winding);
  ASSERT_FALSE(made.empty());
  ASSERT_TRUE(file_identity(plain) && file_identity(plain)->directory);

  write_file_atomically(winding / "manifest.json", "{}");
  EXPECT_EQ(read_file(plain / "manifest.json", 100), "{}");
  {
    // The block ends the writer's life right after the commit, before the file is read back and
    // later removed.
    NewFile file(winding / "clip.mp4");
    file.write("0123456789", 10);
    file.commit();
  }
  EXPECT_EQ(read_file(plain / "clip.mp4", 100), "0123456789");
  std::vector<std::string> names;
  for (const auto& entry : list_folder(winding)) {
    names.push_back(path_to_utf8(entry.path().filename()));
    EXPECT_FALSE(entry.is_directory()) << names.back();
    EXPECT_TRUE(entry.is_regular_file()) << names.back();
  }
  // A folder is listed in no promised order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"clip.mp4", "manifest.json"}));
  EXPECT_TRUE(free_space(winding).has_value());
  // Told by looking the folder up under its other case, which on Windows finds it.
  EXPECT_EQ(names_fold_case(plain), kIsWindows);

  // The order matters: both files must be gone before the folder counts as empty. Removing what is
  // already gone answers false and does not throw.
  EXPECT_TRUE(remove_file(winding / "clip.mp4"));
  EXPECT_FALSE(remove_file(winding / "clip.mp4")) << "nothing left to remove";
  EXPECT_TRUE(remove_file(winding / "manifest.json"));
  EXPECT_TRUE(remove_file(winding)) << "an empty folder";
  EXPECT_FALSE(file_identity(plain));
}

TEST_F(DeepFolders, AFileInTheWayIsANameConflict) {
  const struct {
    const char* label;
    const char* file;
    const char* folder;
  } cases[] = {
      {"the folder's own name", "x", "x"},
      {"a level above it", "x", "x/y/z"},
  };
  for (const auto& c : cases) {
    // The label doubles as a folder name, so the file "x" of one row is not in the way of the
    // next.
    const auto base = dir_ / c.label;
    create_folders(base);
    write_file_atomically(base / c.file, "file");
    EXPECT_THROW(create_folders(base / path_from_utf8(c.folder)), NameConflict) << c.label;
  }
}

// The listing tells each entry's own type: a link is neither the folder nor the file it points
// to, so that no walk follows one.
TEST_F(DeepFolders, AListingTellsEachEntrysOwnType) {
  create_folders(dir_ / "folder");
  write_file_atomically(dir_ / "file.mp4", "x");
  const bool links = !kIsWindows;  // links need a privilege on Windows
  if (links) {
    fs::create_directory_symlink(dir_ / "folder", dir_ / "link-to-folder");
    fs::create_symlink(dir_ / "file.mp4", dir_ / "link-to-file");
  }
  const struct {
    const char* name;
    bool directory, link, regular;
  } cases[] = {
      {"folder", true, false, false},
      {"file.mp4", false, false, true},
      {"link-to-folder", false, true, false},
      {"link-to-file", false, true, false},
  };
  const auto entries = list_folder(dir_);
  for (const auto& c : cases) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
      return entry.path().filename() == c.name;
    });
    if (found == entries.end()) {
      EXPECT_FALSE(links && c.link) << c.name << " was not listed";
      continue;
    }
    // The path is the folder as it was handed in plus the name, so a caller can go on using it as
    // its own.
    EXPECT_EQ(found->path(), dir_ / c.name);
    EXPECT_EQ(found->is_directory(), c.directory) << c.name;
    EXPECT_EQ(found->is_symlink(), c.link) << c.name;
    EXPECT_EQ(found->is_regular_file(), c.regular) << c.name;
  }
  // A folder that is missing gives an empty list, not an exception.
  EXPECT_TRUE(list_folder(dir_ / "missing").empty());
  EXPECT_TRUE(list_folder(dir_ / "file.mp4").empty()) << "a file is no folder to list";
}

}  // namespace
}  // namespace bridge
