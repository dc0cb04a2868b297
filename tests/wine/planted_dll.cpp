// Stands for a library someone planted beside the bridge under the name of a system one:
// when loaded, it leaves a mark in the file that PLANTED_DLL_MARKER names.

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[MAX_PATH];
  if (GetEnvironmentVariableW(L"PLANTED_DLL_MARKER", marker, MAX_PATH) == 0) return TRUE;
  const HANDLE file =
      CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    // Which name it was loaded as.
    char name[MAX_PATH];
    const DWORD length = GetModuleFileNameA(self, name, MAX_PATH);
    DWORD written = 0;
    WriteFile(file, name, length, &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
    CloseHandle(file);
  }
  return TRUE;
}
