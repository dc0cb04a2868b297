// What a support file says of Windows.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <memory>

#include "agent/common/text.h"
#include "agent/platform/system/about.h"
#include "agent/platform/system/system.h"

namespace bridge {

namespace {

// RtlGetVersion tells the version as it is: GetVersionEx answers what the manifest lets the
// program believe. Wine names itself besides, which tells support what they are looking at.
using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
using WineVersionFunction = const char*(CDECL*)();

}  // namespace

std::string system_description() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return "unknown";
  const auto get_version = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (get_version == nullptr || get_version(&version) != 0) return "unknown";
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  const char* machine = system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "x64"
                        : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "arm64"
                                                                                        : "x86";
  std::string out = "Windows " + std::to_string(version.dwMajorVersion) + "." +
                    std::to_string(version.dwMinorVersion) + "." +
                    std::to_string(version.dwBuildNumber) + " " + machine;
  if (const auto wine = reinterpret_cast<WineVersionFunction>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))) {
    out += std::string(" (Wine ") + wine() + ")";
  }
  return out;
}

std::string user_locale() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) <= 1) return "unknown";
  return path_to_utf8(std::filesystem::path(name));
}

std::filesystem::path downloads_folder() {
  PWSTR folder = nullptr;
  const auto found = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder);
  // The shell allocates the text even when it fails.
  const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(folder, &CoTaskMemFree);
  if (found != S_OK || folder == nullptr) return home_dir();
  return std::filesystem::path(folder);
}

}  // namespace bridge
