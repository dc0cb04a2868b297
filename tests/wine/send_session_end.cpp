// Plays Windows at log-off for the end-to-end tests: sends the bridge's hidden window
// WM_QUERYENDSESSION and, unless told "query-only", WM_ENDSESSION, as Windows sends them
// (each waited for). Exits 0 when the window was found and agreed to end the session.
// Told "resume", plays Windows waking from sleep instead: the power broadcast of a resume,
// and exits 0 when the window took it.

#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  const bool query_only = argc > 1 && std::strcmp(argv[1], "query-only") == 0;
  const HWND window = FindWindowW(L"TevakJianyingBridge", nullptr);
  if (window == nullptr) return 2;
  if (argc > 1 && std::strcmp(argv[1], "resume") == 0) {
    DWORD_PTR taken = 0;
    return SendMessageTimeoutW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, SMTO_NORMAL,
                               5000, &taken) != 0 &&
                   taken == TRUE
               ? 0
               : 3;
  }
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
