// Plays the person at the desktop for the end-to-end tests, as Windows programs see it:
//   post MESSAGE WPARAM LPARAM   posts a message to the bridge's hidden window (what the
//                                icon's menu and the notification area send it); exit 2 when
//                                there is no such window
//   box TITLE                    finds a top-level window of that title, prints its texts
//                                (UTF-8, one a line) and presses its OK button; exit 1 when
//                                there is none
//   find TITLE                   exit 0 when a top-level window of that title is there, else 1
//   texts TITLE                  prints the texts of every top-level window whose title begins
//                                with TITLE (an installer adds its page's name) and of their
//                                children (UTF-8, one a line, uppermost window first), touching
//                                nothing; exit 1 when there is none
//   run PROGRAM [ARGS…]          starts a program as Explorer does (no console, no standard
//                                handles) and waits for it; exits with its status
// Numbers may be given in hex (0x…).

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring window_text(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

struct Search {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK match_title(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  if (window_text(window) != search->title) return TRUE;
  search->found = window;
  return FALSE;
}

BOOL CALLBACK print_child(HWND child, LPARAM) {
  const auto text = window_text(child);
  if (!text.empty()) std::printf("%s\n", utf8(text).c_str());
  return TRUE;
}

unsigned long long number(const wchar_t* text) { return std::wcstoull(text, nullptr, 0); }

int post(wchar_t** args) {
  const HWND window = FindWindowW(L"TevakJianyingBridge", nullptr);
  if (window == nullptr) return 2;
  return PostMessageW(window, static_cast<UINT>(number(args[0])),
                      static_cast<WPARAM>(number(args[1])), static_cast<LPARAM>(number(args[2])))
             ? 0
             : 3;
}

HWND find(const wchar_t* title) {
  Search search{title};
  EnumWindows(match_title, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

int box(const wchar_t* title) {
  Search search{title, find(title)};
  if (search.found == nullptr) return 1;
  EnumChildWindows(search.found, print_child, 0);
  std::fflush(stdout);
  PostMessageW(search.found, WM_COMMAND, IDOK, 0);
  return 0;
}

BOOL CALLBACK print_titled(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  if (window_text(window).rfind(search->title, 0) != 0) return TRUE;
  search->found = window;
  EnumChildWindows(window, print_child, 0);
  return TRUE;
}

int texts(const wchar_t* title) {
  Search search{title};
  EnumWindows(print_titled, reinterpret_cast<LPARAM>(&search));
  std::fflush(stdout);
  return search.found != nullptr ? 0 : 1;
}

int run(int count, wchar_t** args) {
  std::wstring line;
  for (int i = 0; i < count; ++i) {
    if (i > 0) line += L' ';
    line += L'"';
    line += args[i];
    line += L'"';
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    return 125;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 126;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count < 3) return 64;
  const std::wstring what = args[1];
  if (what == L"post" && count == 5) return post(args + 2);
  if (what == L"box" && count == 3) return box(args[2]);
  if (what == L"find" && count == 3) return find(args[2]) != nullptr ? 0 : 1;
  if (what == L"texts" && count == 3) return texts(args[2]);
  if (what == L"run") return run(count - 2, args + 2);
  return 64;
}
