// Branding a window with the program's icons: this test program carries the
// product icon as resource 1, like vantry.exe.
#include "platform/appwindow.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

LRESULT CALLBACK Plain(HWND w, UINT m, WPARAM wp, LPARAM lp) { return ::DefWindowProcW(w, m, wp, lp); }

TEST(AppWindowTest, BrandingSetsBothIconsFromResourceOne) {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = Plain;
  cls.hInstance = module;
  cls.lpszClassName = L"VeldrinBrandTest";
  ::RegisterClassExW(&cls);
  HWND window = ::CreateWindowExW(0, cls.lpszClassName, L"Veldrin", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, module, nullptr);
  ASSERT_NE(window, nullptr);

  auto branded = platform::SetDesktopWindowBrand(reinterpret_cast<std::uintptr_t>(window));
  EXPECT_TRUE(branded) << branded.error().Text();
  const auto small = reinterpret_cast<HICON>(::SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
  const auto big = reinterpret_cast<HICON>(::SendMessageW(window, WM_GETICON, ICON_BIG, 0));
  EXPECT_EQ(small, ::LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, LR_SHARED));
  EXPECT_EQ(big, ::LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, LR_SHARED));
  EXPECT_NE(small, nullptr);
  EXPECT_NE(big, nullptr);
  EXPECT_NE(small, big);
  ::DestroyWindow(window);
}

}  // namespace
