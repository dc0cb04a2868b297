#pragma once
// A Windows kernel handle (file, event, pipe, process, token, snapshot), closed when its owner
// goes. Windows only: included by the *_windows.cpp files of the platform folders.
//
// The calls that make handles say "none" in two ways (CreateFileW: INVALID_HANDLE_VALUE;
// OpenProcess, CreateEventW: nullptr); both are held as nullptr, so that a test of the
// handle reads the same whichever call made it.

#include <windows.h>

namespace bridge {

class Win32Handle final {
 public:
  Win32Handle() = default;
  explicit Win32Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Win32Handle() { reset(); }
  Win32Handle(const Win32Handle&) = delete;
  Win32Handle& operator=(const Win32Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Where a call that hands out a handle through a pointer (CreatePipe) may put it; what was
  // held before is closed.
  HANDLE* out() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace bridge
