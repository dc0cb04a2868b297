/*
 * Checks SHA-256 hashing of files and the store that remembers the results. Small and large files
 * are hashed in pieces of several sizes and compared with fixed digests. The store tests then look
 * a file up by path and identity: a lookup gives an empty string until the digest has been
 * computed or remembered, and a saved store hands its digests to the next one opened on the same
 * path.
 */
#include <gtest/gtest.h>

#include "agent/common/errors.h"
#include "agent/exports/digest_store.h"
#include "agent/platform/files/files.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using test_support::write_bytes;
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class DigestTest : public test_support::ScratchTest {};

TEST_F(DigestTest, MatchesKnownDigestsWhateverThePieceSize) {
  // 3 MiB and one byte of a repeating pattern, so that no piece size divides it.
  std::string large(3 * 1024 * 1024 + 1, '\0');
  // Runs 7, 38, 69 and so on, wrapping at 256 (i = 9 gives 286, kept as 30); 31 is odd, so the
  // pattern repeats only after 256 bytes.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  write_bytes(dir_ / "empty", "");
  write_bytes(dir_ / "abc", "abc");
  write_bytes(dir_ / "large", large);

  static const struct {
    const char* file;
    const char* digest;
  } files[] = {
      {"empty", kEmptyDigest},
      {"abc", kAbcDigest},
      {"large", "b53d83970dbc592f40694bb16415061e4e9e54594cc88e6450174724dead0eb8"},
  };
  // For the large file, 1 << 20 gives three full pieces and a last one of a single byte, the
  // fourth size takes it whole, and 4 << 20 exceeds it.
  static const std::size_t chunk_sizes[] = {1, 1000, 1 << 20, 3 * 1024 * 1024 + 1, 4 << 20};
  for (const auto& f : files) {
    EXPECT_EQ(sha256_file(dir_ / f.file), f.digest) << f.file;
    for (const auto chunk_size : chunk_sizes) {
      EXPECT_EQ(sha256_file(dir_ / f.file, chunk_size), f.digest)
          << f.file << " in pieces of " << chunk_size;
    }
  }
  EXPECT_THROW(sha256_file(dir_ / "absent"), IoError);
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// A digest is kept while the file's identity is the one it was hashed with, across a restart
// through the store; another version of the file is hashed again.
TEST_F(DigestTest, StoreKeepsDigestsWhileTheFileIsUnchanged) {
  const auto store = dir_ / "digests.json";
  const auto file = dir_ / "exports" / "h1__cut.mp4";
  write_bytes(file, "abc");
  const auto id = *file_identity(file, Links::refuse);
  {
    ExportPaths paths;
    DigestStore digests(paths, store);
    EXPECT_TRUE(digests.load_error().empty());
    EXPECT_EQ(digests.known(file, id), "") << "nothing hashed yet";
    EXPECT_EQ(digests.digest(file, id), kAbcDigest);
    EXPECT_EQ(digests.known(file, id), kAbcDigest);
    // Must come before the second store is built, which has only this file to learn the digest
    // from.
    digests.save();
  }
  ExportPaths paths;
  DigestStore digests(paths, store);
  EXPECT_EQ(digests.known(file, id), kAbcDigest) << "kept across a restart";

  auto other = id;
  other.modified_ns += 1;
  EXPECT_EQ(digests.known(file, other), "") << "another version";
  // The file still holds "abc", so getting this digest back shows that the remembered value is
  // used without hashing.
  digests.remember(file, other, kEmptyDigest);
  EXPECT_EQ(digests.known(file, other), kEmptyDigest);
  EXPECT_EQ(digests.known(file, id), "") << "one version kept per file";
  EXPECT_THROW(digests.digest(dir_ / "absent.mp4", id), IoError);
}

TEST_F(DigestTest, AStoreThatCannotBeReadIsRebuilt) {
  const auto store = dir_ / "digests.json";
  write_bytes(store, "not json");
  ExportPaths paths;
  DigestStore digests(paths, store);
  // Unparsable text is reported here instead of thrown by the constructor, and the store still
  // hashes files afterwards.
  EXPECT_FALSE(digests.load_error().empty());
  const auto file = dir_ / "cut.mp4";
  write_bytes(file, "");
  EXPECT_EQ(digests.digest(file, *file_identity(file, Links::refuse)), kEmptyDigest);
}

}  // namespace
}  // namespace bridge
