#pragma once
// Who is at the other end of a TCP connection on this machine: the bridge answers only
// programs of the account it runs as, so that on a shared workstation (fast user switching,
// a terminal server) another account's process can neither read nor post handoffs.
// Thread-safe.

#include <array>
#include <cstdint>
#include <optional>

namespace bridge {

struct TcpEndpoint {
  std::array<std::uint8_t, 4> address{};  // IPv4, in network order
  std::uint16_t port = 0;
};

// Whether the program that holds the other end of the connection from `remote` to `local`
// (as this process sees them) runs as this process's user; nothing when the system cannot
// tell (the other end is gone already, or the lookup is not available here).
std::optional<bool> peer_is_this_user(const TcpEndpoint& local, const TcpEndpoint& remote);

}  // namespace bridge
