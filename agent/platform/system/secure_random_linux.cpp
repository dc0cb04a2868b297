#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/common/errors.h"
#include "agent/platform/system/secure_random.h"

namespace bridge {

void secure_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Blocks only until the kernel's pool was first seeded, at boot: never once it runs.
    const auto got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw IoError(std::string("the system gave no random bytes: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace bridge
