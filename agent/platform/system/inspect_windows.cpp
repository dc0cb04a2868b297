// What the tests read back from the system, on Windows: ACLs and threads.
#include <windows.h>
// windows.h first: the headers below rely on its definitions.
#include <aclapi.h>
#include <tlhelp32.h>

#include <fstream>
#include <memory>

#include "agent/common/text.h"
#include "agent/platform/system/inspect.h"
#include "agent/platform/system/win32_handle.h"

namespace bridge {

bool is_owner_only(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, decltype(&LocalFree)> descriptor_owner(descriptor, &LocalFree);
  if (dacl == nullptr) return false;  // a missing DACL grants everyone everything
  BYTE owner_rights[SECURITY_MAX_SID_SIZE];
  BYTE local_system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof owner_rights;
  if (!CreateWellKnownSid(WinCreatorOwnerRightsSid, nullptr, owner_rights, &size)) return false;
  size = sizeof local_system;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, local_system, &size)) return false;
  // Every entry that grants anything must grant it to the owner (by name or as OWNER RIGHTS)
  // or to the operating system itself; at least one must grant the owner.
  bool owner_granted = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (EqualSid(sid, owner_rights) || (owner != nullptr && EqualSid(sid, owner))) {
      owner_granted = true;
    } else if (!EqualSid(sid, local_system)) {
      return false;
    }
  }
  return owner_granted;
}

std::vector<std::string> thread_names() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  GetDescription get_description = nullptr;
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    get_description = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetThreadDescription")));
  }
  std::vector<std::string> names;
  const Win32Handle snapshot_owner(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot_owner) return names;
  const HANDLE snapshot = snapshot_owner.get();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    std::string name;
    const Win32Handle thread(
        OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    if (thread) {
      PWSTR description = nullptr;
      if (get_description != nullptr && SUCCEEDED(get_description(thread.get(), &description))) {
        name = path_to_utf8(std::filesystem::path(description));
        LocalFree(description);
      }
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace bridge
