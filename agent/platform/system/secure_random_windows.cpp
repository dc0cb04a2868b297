/*
 * Fills a buffer from the Windows system generator, piece by piece; a failure throws with the
 * status in hexadecimal, leaving earlier pieces written.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "agent/common/errors.h"
#include "agent/platform/system/secure_random.h"

namespace bridge {

void secure_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The call takes a 32-bit count: a 5 GiB span goes as 4294967295 bytes, then 1073741825.
    const auto piece = static_cast<ULONG>(
        std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    // The system's preferred generator needs no provider handle of its own.
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out.data() + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      throw IoError(std::string("the system gave no random bytes (NTSTATUS ") + code + ")");
    }
    done += piece;
  }
}

}  // namespace bridge
