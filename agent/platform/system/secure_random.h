#pragma once
// Random bytes that nobody can guess, from the system's own generator (getrandom on Linux,
// BCryptGenRandom on Windows): for what a person or a page must not be able to predict, such
// as the code that ties a pairing request to the page that sent it. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>

namespace bridge {

// Fills `out` with random bytes. Fails with IoError when the system cannot give them.
void secure_random_bytes(std::span<std::uint8_t> out);

}  // namespace bridge
