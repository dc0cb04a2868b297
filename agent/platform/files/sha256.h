#pragma once
// An incremental SHA-256 digest, from the system's cryptography (BCrypt on Windows, OpenSSL
// elsewhere). One object per digest; not shared between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace bridge {

class Sha256 final {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // Fails with IoError when the system cannot provide the algorithm.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything passed to `update`; the object is used up.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 digest of a file's bytes as 64 lower-case hexadecimal characters, read in
// pieces of `chunk_size` bytes, never through a link. Fails with IoError.
std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size = 1 << 20);

}  // namespace bridge
