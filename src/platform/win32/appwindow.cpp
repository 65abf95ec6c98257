// The control panel's window on Windows: the browser started apart from our
// process trees, its window found by process and title and branded through its
// property store, so that the taskbar groups it as the program's own and a
// pinned button starts the program rather than the browser.
#include "platform/appwindow.h"

#include <windows.h>

#include <objbase.h>
#include <propidl.h>
#include <propsys.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/win32/cmdline.h"
#include "platform/win32/handle.h"
#include "platform/win32/syserror.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

using win32::Handle;

constexpr auto kSearchPause = std::chrono::milliseconds(200);
constexpr int kTitleUnits = 256;

// The application-user-model family of window properties.
constexpr GUID kAppUserModelFormat = {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
constexpr IID kPropertyStoreIID = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
constexpr DWORD kRelaunchCommand = 2;
constexpr DWORD kRelaunchIconResource = 3;
constexpr DWORD kRelaunchDisplayName = 4;
constexpr DWORD kAppUserModelID = 5;
constexpr std::string_view kDisplayName = "Veldrin";
constexpr std::string_view kAppID = "Veldrin.Desktop";

constexpr std::string_view kIconMissing = "embedded application icon missing";

// Window handle -> the process it was found for. Filled by branding tasks,
// emptied by CloseDesktopWindows, possibly at the same time.
struct Branded {
  std::mutex mu;
  std::map<HWND, DWORD> windows;
};
Branded& TheBranded() {
  static Branded* branded = new Branded;  // never destroyed: branding tasks may outlive static destruction
  return *branded;
}

std::string HResultText(const char* what, HRESULT hr) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: HRESULT 0x%lx", what, static_cast<unsigned long>(hr));
  return text;
}

std::string Title(HWND window) {
  wchar_t title[kTitleUnits];
  int n = ::GetWindowTextW(window, title, kTitleUnits);
  return win32::Narrow(std::wstring_view(title, n > 0 ? static_cast<size_t>(n) : 0));
}

DWORD OwnerPid(HWND window) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  return pid;
}

bool Ours(HWND window, DWORD pid) {
  return OwnerPid(window) == pid && Title(window).find(kWindowProduct) != std::string::npos;
}

struct Search {
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK Consider(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (!Ours(window, search->pid)) return TRUE;
  search->found = window;
  return FALSE;  // the first one is taken
}

// COM for this thread as a single-threaded apartment, for as long as it lives.
class Apartment {
 public:
  Apartment() : ok_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~Apartment() {
    if (ok_) ::CoUninitialize();
  }

 private:
  bool ok_;
};

void BrandTask(DWORD pid, std::chrono::milliseconds search) {
  Apartment apartment;
  const auto deadline = std::chrono::steady_clock::now() + search;
  Search s{pid};
  for (;;) {
    ::EnumWindows(Consider, reinterpret_cast<LPARAM>(&s));
    if (s.found) break;
    if (std::chrono::steady_clock::now() + kSearchPause > deadline) return;  // given up, silently
    std::this_thread::sleep_for(kSearchPause);
  }
  {
    Branded& b = TheBranded();
    std::lock_guard l(b.mu);
    b.windows[s.found] = pid;
  }
  if (auto branded = SetDesktopWindowBrand(reinterpret_cast<std::uintptr_t>(s.found)); !branded) {
    std::fprintf(stderr, "[ui] %s\n", branded.error().Text().c_str());
    std::fflush(stderr);
  }
}

}  // namespace

base::Result<int> LaunchApart(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return base::Fail("exec: invalid argument");
  }
  std::wstring commandLine = win32::Widen(win32::CommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(win32::Widen(path).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
    return base::Fail("exec: \"" + path + "\": " + win32::ErrorText(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  // Only waits, so that the handle is let go once the program ends.
  std::thread([process = pi.hProcess] {
    ::WaitForSingleObject(process, INFINITE);
    ::CloseHandle(process);
  }).detach();
  return static_cast<int>(pi.dwProcessId);
}

void BrandDesktopWindow(int pid, std::chrono::milliseconds search) {
  Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid() || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return;
  std::thread(BrandTask, static_cast<DWORD>(pid), search).detach();
}

std::vector<DesktopWindow> DesktopWindows() {
  Branded& b = TheBranded();
  std::lock_guard l(b.mu);
  std::vector<DesktopWindow> out;
  for (const auto& [window, pid] : b.windows) {
    out.push_back({reinterpret_cast<std::uintptr_t>(window), static_cast<int>(pid)});
  }
  return out;
}

base::Result<void> SetDesktopWindowBrand(std::uintptr_t handle) {
  HWND window = reinterpret_cast<HWND>(handle);
  using GetStore = HRESULT(WINAPI*)(HWND, REFIID, void**);
  HMODULE shell32 = ::LoadLibraryW(L"shell32.dll");
  auto getStore = shell32 ? reinterpret_cast<GetStore>(
                                reinterpret_cast<void*>(::GetProcAddress(shell32, "SHGetPropertyStoreForWindow")))
                          : nullptr;
  if (!getStore) return base::Fail(HResultText("window property store", HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)));
  IPropertyStore* store = nullptr;
  HRESULT hr = getStore(window, kPropertyStoreIID, reinterpret_cast<void**>(&store));
  if (FAILED(hr) || !store) return base::Fail(HResultText("window property store", hr));
  struct Release {
    IPropertyStore* s;
    ~Release() { s->Release(); }
  } release{store};

  auto exe = ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  const std::pair<DWORD, std::string> values[] = {
      {kRelaunchCommand, win32::QuoteArgument(*exe)},
      {kRelaunchIconResource, *exe + ",-1"},
      {kRelaunchDisplayName, std::string(kDisplayName)},
      {kAppUserModelID, std::string(kAppID)},
  };
  for (const auto& [id, text] : values) {
    std::wstring wide = win32::Widen(text);
    PROPERTYKEY key{kAppUserModelFormat, id};
    PROPVARIANT value{};
    value.vt = VT_LPWSTR;
    value.pwszVal = wide.data();  // copied by the store
    hr = store->SetValue(key, value);
    if (FAILED(hr)) {
      char what[40];
      std::snprintf(what, sizeof what, "window property %lu", static_cast<unsigned long>(id));
      return base::Fail(HResultText(what, hr));
    }
  }

  HINSTANCE module = ::GetModuleHandleW(nullptr);
  for (auto [size, type] : {std::pair{16, ICON_SMALL}, std::pair{32, ICON_BIG}}) {
    HANDLE icon = ::LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_SHARED);
    if (!icon) return base::Fail(std::string(kIconMissing));
    ::SendMessageW(window, WM_SETICON, type, reinterpret_cast<LPARAM>(icon));
  }
  return {};
}

void CloseDesktopWindows() {
  std::map<HWND, DWORD> windows;
  {
    Branded& b = TheBranded();
    std::lock_guard l(b.mu);
    windows.swap(b.windows);
  }
  // A handle whose window has closed may since name another program's window:
  // only one still owned by the recorded process and titled as ours is asked.
  for (const auto& [window, pid] : windows) {
    if (Ours(window, pid)) ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
}

}  // namespace platform
