// The other end's owner from the kernel's socket table, asked through sock_diag for exactly
// that connection (one small netlink round trip, whatever the number of sockets); where
// sock_diag is not to be had, read from /proc/net/tcp.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "agent/platform/system/peer_user.h"

namespace bridge {

namespace {

class NetlinkSocket final {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    // The kernel answers at once; a wait that long means no answer is coming.
    const timeval limit{1, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "0100007F:1F90": the address as the kernel holds it (network order) printed as a number of
// this machine's order, and the port.
std::string proc_endpoint(const TcpEndpoint& e) {
  std::uint32_t address = 0;
  std::memcpy(&address, e.address.data(), 4);
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address, e.port);
  return text;
}

std::optional<unsigned> owner_from_proc(const TcpEndpoint& theirs, const TcpEndpoint& ours) {
  std::ifstream table("/proc/net/tcp");
  const auto wanted_local = proc_endpoint(theirs);
  const auto wanted_remote = proc_endpoint(ours);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    char slot[16], local[32], remote[32], state[8], queues[40], timer[40], retransmits[16];
    unsigned uid = 0;
    if (std::sscanf(line.c_str(), "%15s %31s %31s %7s %39s %39s %15s %u", slot, local, remote,
                    state, queues, timer, retransmits, &uid) != 8) {
      continue;
    }
    if (wanted_local == local && wanted_remote == remote) return uid;
  }
  return std::nullopt;
}

std::optional<unsigned> owner_from_sock_diag(const TcpEndpoint& local, const TcpEndpoint& remote) {
  // One per connection thread, kept: every request asks.
  thread_local NetlinkSocket netlink;
  thread_local std::uint32_t sequence = 0;
  if (netlink.get() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The other end's socket: its source is our remote, its destination our local endpoint.
  auto& id = message.request.id;
  id.idiag_sport = htons(remote.port);
  id.idiag_dport = htons(local.port);
  std::memcpy(&id.idiag_src[0], remote.address.data(), 4);
  std::memcpy(&id.idiag_dst[0], local.address.data(), 4);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[8192];
  const nlmsghdr* header = nullptr;
  // An answer left over from an earlier question (one given up) is passed over.
  for (int tries = 0; tries < 4 && header == nullptr; ++tries) {
    const auto n = ::recv(netlink.get(), reply, sizeof reply, 0);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* got = reinterpret_cast<const nlmsghdr*>(reply);
    if (got->nlmsg_seq == sequence) header = got;
  }
  if (header == nullptr || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;  // an error (no such socket) or something unexpected
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return found->idiag_uid;
}

}  // namespace

std::optional<bool> peer_is_this_user(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto owner = owner_from_sock_diag(local, remote);
  if (!owner) owner = owner_from_proc(remote, local);
  if (!owner) return std::nullopt;
  return *owner == ::geteuid();
}

}  // namespace bridge
