/*
 * Owns one Win32 handle that can be moved but not copied, so two objects do not close the same
 * one.
 */
#pragma once
// A kernel handle closed once on every way out.
#include <windows.h>

namespace platform::win32 {

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { Close(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    // Without this check a self-move would close the handle it is meant to keep.
    if (this != &o) {
      Close();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Windows calls report failure in both ways: CreateFileW with INVALID_HANDLE_VALUE, many others
  // with null.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Hands the handle to the caller, who must now close it.
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  void Close() {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  HANDLE h_;
};

}  // namespace platform::win32
