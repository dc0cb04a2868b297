// Plays Windows at log-off for the end-to-end tests: sends the bridge's hidden window
// WM_QUERYENDSESSION and, unless told "query-only", WM_ENDSESSION, as Windows sends them
// (each waited for). Exits 0 when the window was found and agreed to end the session.

#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  const bool query_only = argc > 1 && std::strcmp(argv[1], "query-only") == 0;
  const HWND window = FindWindowW(L"TevakJianyingBridge", nullptr);
  if (window == nullptr) return 2;
  DWORD_PTR agreed = 0;
  if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                           &agreed) ||
      agreed == FALSE) {
    return 3;
  }
  if (!query_only) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000,
                        &ignored);
  }
  return 0;
}
