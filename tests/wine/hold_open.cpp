// Plays an encoder that keeps its output open while it works, for the end-to-end tests:
// copies SOURCE into TARGET through a handle that lets others read but not write
// (no FILE_SHARE_WRITE), says "written" on standard output, and keeps the handle until a line
// (or the end) comes on standard input. Exits 0 when all went so.

#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const HANDLE source = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (source == INVALID_HANDLE_VALUE) return 3;
  const HANDLE target = CreateFileA(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    CloseHandle(source);
    return 4;
  }
  std::string buffer(1 << 16, '\0');
  int status = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      status = 5;
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(target, buffer.data(), got, &put, nullptr) || put != got) {
      status = 6;
      break;
    }
  }
  CloseHandle(source);
  if (status == 0) {
    FlushFileBuffers(target);
    std::printf("written\n");
    std::fflush(stdout);
    char line[16];
    std::fgets(line, sizeof line, stdin);
  }
  CloseHandle(target);
  return status;
}
