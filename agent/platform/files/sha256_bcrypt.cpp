#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "agent/common/errors.h"
#include "agent/platform/files/sha256.h"

namespace bridge {
namespace {

void check(NTSTATUS status, const char* what) {
  if (BCRYPT_SUCCESS(status)) return;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  throw IoError(std::string(what) + " failed (NTSTATUS " + code + ")");
}

// The algorithm provider is opened once per process: opening it is the costly step, and a
// provider handle may be shared by any number of hash objects on any threads.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    check(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "opening the SHA-256 provider");
    return handle;
  }();
  return provider;
}

}  // namespace

struct Sha256::State {
  struct Destroy {
    void operator()(void* handle) const {
      BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(handle));
    }
  };
  std::unique_ptr<void, Destroy> hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // With no object buffer given, BCrypt (Windows 7 and later) manages the hash's memory.
  check(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0),
        "starting a SHA-256 digest");
  state_->hash.reset(hash);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    check(BCryptHashData(state_->hash.get(), bytes, piece, 0), "SHA-256 digest");
    bytes += piece;
    size -= piece;
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  check(BCryptFinishHash(state_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0),
        "finishing a SHA-256 digest");
  return digest;
}

}  // namespace bridge
