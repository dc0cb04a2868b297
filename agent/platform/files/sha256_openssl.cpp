/*
 * Computes a SHA-256 digest with OpenSSL's EVP interface: the constructor starts a context owned
 * by State, update feeds it bytes in order, finish closes it and returns the result, and a failing
 * OpenSSL call becomes an IoError.
 */
#include <openssl/evp.h>

#include "agent/common/errors.h"
#include "agent/platform/files/sha256.h"

namespace bridge {

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw IoError("cannot start a SHA-256 digest");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(state_->ctx.get(), data, size) != 1) {
    throw IoError("SHA-256 digest failed");
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  // Finalising ends the context, which OpenSSL lets take no more data without a new init, so
  // finish comes once and last.
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    throw IoError("SHA-256 digest failed");
  }
  return digest;
}

}  // namespace bridge
