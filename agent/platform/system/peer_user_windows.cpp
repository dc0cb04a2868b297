// The other end's owner from the system's TCP table: the process that holds the connection,
// and the user of that process's token. iphlpapi is loaded from System32 when first needed,
// so that no library beside the program can stand in for it.

// Windows wants them in this order.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "agent/platform/system/peer_user.h"
#include "agent/platform/system/win32_handle.h"

namespace bridge {

namespace {

using GetTable = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

GetTable table_function() {
  static const GetTable function = [] {
    const HMODULE module = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module == nullptr ? GetTable{}
                             : reinterpret_cast<GetTable>(reinterpret_cast<void*>(
                                   GetProcAddress(module, "GetExtendedTcpTable")));
  }();
  return function;
}

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<unsigned char> user_of(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const Win32Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const auto length = GetLengthSid(user->User.Sid);
  const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
  return {sid, sid + length};
}

DWORD address_of(const TcpEndpoint& e) {
  DWORD value = 0;
  std::memcpy(&value, e.address.data(), 4);
  return value;
}

}  // namespace

std::optional<bool> peer_is_this_user(const TcpEndpoint& local, const TcpEndpoint& remote) {
  const auto get_table = table_function();
  if (get_table == nullptr) return std::nullopt;
  std::vector<unsigned char> table;
  DWORD size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int round = 0; round < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++round) {
    table.resize(size);
    status = get_table(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                       TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (status != NO_ERROR) return std::nullopt;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    // The other end's row: its local endpoint is our remote one.
    if (row.dwLocalAddr != address_of(remote) || row.dwRemoteAddr != address_of(local) ||
        ntohs(static_cast<u_short>(row.dwLocalPort)) != remote.port ||
        ntohs(static_cast<u_short>(row.dwRemotePort)) != local.port) {
      continue;
    }
    const Win32Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.dwOwningPid));
    if (!process) return std::nullopt;
    const auto theirs = user_of(process.get());
    const auto ours = user_of(GetCurrentProcess());
    if (theirs.empty() || ours.empty()) return std::nullopt;
    return theirs == ours;
  }
  return std::nullopt;
}

}  // namespace bridge
