// The tray on a Linux desktop: a StatusNotifierItem on the session bus, whose
// menu is served over the dbusmenu interface, registered with the desktop's
// StatusNotifierWatcher. Where no session bus or no watcher is there, the start
// fails as the notification area's absence does elsewhere.
//
// sd-bus is loaded when a tray is asked for, not linked: the stdio mode, which
// every local MCP client starts, then loads no library it does not use, and a
// system without libsystemd only goes without the tray.
#include "platform/tray.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The icon's name in the desktop's icon theme (installed with the program).
constexpr const char* kIconName = "veldrin";
constexpr const char* kTitle = "Veldrin";

// The menu's items by their dbusmenu ids; 0 is the root.
constexpr int32_t kOpenItem = 1;
constexpr int32_t kQuitItem = 2;

// The sd-bus calls the tray makes, resolved from libsystemd.so.0.
struct Bus {
  decltype(&sd_bus_open_user) open_user;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_request_name) request_name;
  decltype(&sd_bus_add_object_vtable) add_object_vtable;
  decltype(&sd_bus_call_method) call_method;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_get_timeout) get_timeout;
  decltype(&sd_bus_error_free) error_free;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_message_new_method_return) new_method_return;
  decltype(&sd_bus_send) send;
  decltype(&sd_bus_message_append) append;
  decltype(&sd_bus_message_open_container) open_container;
  decltype(&sd_bus_message_close_container) close_container;
  decltype(&sd_bus_message_read) read;
  decltype(&sd_bus_message_skip) skip;
  decltype(&sd_bus_message_enter_container) enter_container;
  decltype(&sd_bus_message_exit_container) exit_container;
  decltype(&sd_bus_message_at_end) at_end;
  decltype(&sd_bus_reply_method_return) reply;
};

// Loaded once; null when the library or one of its calls is missing.
const Bus* TheBus() {
  static const Bus* bus = []() -> const Bus* {
    void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Bus b;
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    get(b.open_user, "sd_bus_open_user");
    get(b.flush_close_unref, "sd_bus_flush_close_unref");
    get(b.request_name, "sd_bus_request_name");
    get(b.add_object_vtable, "sd_bus_add_object_vtable");
    get(b.call_method, "sd_bus_call_method");
    get(b.process, "sd_bus_process");
    get(b.get_fd, "sd_bus_get_fd");
    get(b.get_events, "sd_bus_get_events");
    get(b.get_timeout, "sd_bus_get_timeout");
    get(b.error_free, "sd_bus_error_free");
    get(b.message_unref, "sd_bus_message_unref");
    get(b.new_method_return, "sd_bus_message_new_method_return");
    get(b.send, "sd_bus_send");
    get(b.append, "sd_bus_message_append");
    get(b.open_container, "sd_bus_message_open_container");
    get(b.close_container, "sd_bus_message_close_container");
    get(b.read, "sd_bus_message_read");
    get(b.skip, "sd_bus_message_skip");
    get(b.enter_container, "sd_bus_message_enter_container");
    get(b.exit_container, "sd_bus_message_exit_container");
    get(b.at_end, "sd_bus_message_at_end");
    get(b.reply, "sd_bus_reply_method_return");
    return ok ? &b : nullptr;
  }();
  return bus;
}

// The library, once StartTray has found it.
const Bus& Api() { return *TheBus(); }

struct Tray {
  std::function<void()> open;
  std::function<void()> quit;
};

void RunApart(const std::function<void()>& action) {
  if (action) std::thread(action).detach();
}

Tray& Of(void* userdata) { return *static_cast<Tray*>(userdata); }

// SD_BUS_VTABLE_START names a data symbol of the library, which a library
// loaded at run time cannot give at link time. Without it sd-bus reads the
// table as one without parameter names, which is all these tables are.
constexpr sd_bus_vtable TableStart() {
  sd_bus_vtable v{};
  v.type = _SD_BUS_VTABLE_START;
  v.flags = 0;
  v.x.start = {};
  v.x.start.element_size = sizeof(sd_bus_vtable);
  return v;
}

// ---- the item ----------------------------------------------------------------

// Every property of the item and of its menu is constant: one getter for all.
int Property(sd_bus*, const char*, const char* interface, const char* name, sd_bus_message* reply, void*,
             sd_bus_error*) {
  const Bus& b = Api();
  const std::string_view p = name;
  if (p == "ToolTip") {
    const std::string tip(kTrayTooltip);
    return b.append(reply, "(sa(iiay)ss)", kIconName, 0, tip.c_str(), "");
  }
  if (p.ends_with("Pixmap")) return b.append(reply, "a(iiay)", 0);
  if (p == "IconThemePath") return b.append(reply, "as", 0);
  if (p == "ItemIsMenu") return b.append(reply, "b", 0);
  if (p == "WindowId") return b.append(reply, "i", 0);
  if (p == "Menu") return b.append(reply, "o", kMenuPath);
  if (p == "Version") return b.append(reply, "u", 3u);
  const bool menu = !std::strcmp(interface, kMenuInterface);
  const char* value = "";
  if (p == "Category") value = "ApplicationStatus";
  if (p == "Id") value = "veldrin";
  if (p == "Title") value = kTitle;
  if (p == "Status") value = menu ? "normal" : "Active";
  if (p == "IconName") value = kIconName;
  if (p == "TextDirection") value = "ltr";
  return b.append(reply, "s", value);
}

int Activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Tray& t = Of(userdata);
  RunApart(t.open);
  return Api().reply(m, "");
}

int Ignore(sd_bus_message* m, void*, sd_bus_error*) { return Api().reply(m, ""); }

const sd_bus_vtable kItemTable[] = {
    TableStart(),
    SD_BUS_PROPERTY("Category", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", Activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// ---- the menu ----------------------------------------------------------------

const char* LabelOf(int32_t id) {
  if (id == kOpenItem) return kTrayOpenItem.data();
  if (id == kQuitItem) return kTrayQuitItem.data();
  return nullptr;
}

// One item's properties, a{sv}: a label for the two items, the submenu mark for the root.
int AppendProperties(const Bus& b, sd_bus_message* m, int32_t id) {
  int r = b.open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  const std::string label = LabelOf(id) ? LabelOf(id) : "";
  r = id == 0 ? b.append(m, "{sv}", "children-display", "s", "submenu") : b.append(m, "{sv}", "label", "s", label.c_str());
  if (r < 0) return r;
  return b.close_container(m);
}

// (ia{sv}av): an item, with its children down to `depth` levels (-1: all).
int AppendLayout(const Bus& b, sd_bus_message* m, int32_t id, int32_t depth) {
  int r = b.open_container(m, 'r', "ia{sv}av");
  if (r < 0) return r;
  if ((r = b.append(m, "i", id)) < 0 || (r = AppendProperties(b, m, id)) < 0) return r;
  if ((r = b.open_container(m, 'a', "v")) < 0) return r;
  if (id == 0 && depth != 0) {
    for (int32_t child : {kOpenItem, kQuitItem}) {
      if ((r = b.open_container(m, 'v', "(ia{sv}av)")) < 0) return r;
      if ((r = AppendLayout(b, m, child, depth < 0 ? -1 : depth - 1)) < 0) return r;
      if ((r = b.close_container(m)) < 0) return r;
    }
  }
  if ((r = b.close_container(m)) < 0) return r;
  return b.close_container(m);
}

// Sends the reply built by fill, or the error it met.
template <class F>
int Reply(const Bus& b, sd_bus_message* call, F fill) {
  sd_bus_message* reply = nullptr;
  int r = b.new_method_return(call, &reply);
  if (r >= 0) r = fill(reply);
  if (r >= 0) r = b.send(nullptr, reply, nullptr);
  b.message_unref(reply);
  return r;
}

int GetLayout(sd_bus_message* m, void*, sd_bus_error*) {
  const Bus& b = Api();
  int32_t parent = 0, depth = -1;
  int r = b.read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  if (parent != 0 && !LabelOf(parent)) parent = 0;
  return Reply(b, m, [&](sd_bus_message* reply) {
    int r2 = b.append(reply, "u", 1u);
    return r2 < 0 ? r2 : AppendLayout(b, reply, parent, depth);
  });
}

int GetGroupProperties(sd_bus_message* m, void*, sd_bus_error*) {
  const Bus& b = Api();
  return Reply(b, m, [&](sd_bus_message* reply) {
    int r = b.open_container(reply, 'a', "(ia{sv})");
    for (int32_t id : {0, kOpenItem, kQuitItem}) {
      if (r < 0) return r;
      if ((r = b.open_container(reply, 'r', "ia{sv}")) < 0 || (r = b.append(reply, "i", id)) < 0 ||
          (r = AppendProperties(b, reply, id)) < 0 || (r = b.close_container(reply)) < 0) {
        return r;
      }
    }
    return r < 0 ? r : b.close_container(reply);
  });
}

int GetProperty(sd_bus_message* m, void*, sd_bus_error*) {
  const Bus& b = Api();
  int32_t id = 0;  // every item has one property, its label
  int r = b.read(m, "i", &id);
  if (r < 0) return r;
  const std::string label = LabelOf(id) ? LabelOf(id) : "";
  return b.reply(m, "v", "s", label.c_str());
}

// The owner chose an item (or hovered over it, opened or closed the menu:
// only a click does anything).
void Chosen(Tray& t, int32_t id, const char* event) {
  if (std::strcmp(event, "clicked") != 0) return;
  if (id == kOpenItem) RunApart(t.open);
  if (id == kQuitItem) RunApart(t.quit);
}

int Event(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Tray& t = Of(userdata);
  int32_t id = 0;
  const char* event = nullptr;
  int r = Api().read(m, "is", &id, &event);
  if (r < 0) return r;
  Chosen(t, id, event);
  return Api().reply(m, "");
}

int EventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Tray& t = Of(userdata);
  const Bus& b = Api();
  int r = b.enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  while ((r = b.at_end(m, false)) == 0) {
    int32_t id = 0;
    const char* event = nullptr;
    if ((r = b.enter_container(m, 'r', "isvu")) < 0 || (r = b.read(m, "is", &id, &event)) < 0) return r;
    Chosen(t, id, event);
    if ((r = b.skip(m, "vu")) < 0 || (r = b.exit_container(m)) < 0) return r;
  }
  if (r < 0 || (r = b.exit_container(m)) < 0) return r;
  return b.reply(m, "ai", 0);
}

int AboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return Api().reply(m, "b", 0); }

int AboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  return Api().reply(m, "aiai", 0, 0);
}

const sd_bus_vtable kMenuTable[] = {
    TableStart(),
    SD_BUS_PROPERTY("Version", "u", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", GetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", GetGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", GetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", Event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", EventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", AboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", AboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// ---- the tray's thread -------------------------------------------------------

struct Closer {
  sd_bus* bus = nullptr;
  int wake = -1;
  ~Closer() {
    if (bus) Api().flush_close_unref(bus);  // our name and objects leave the bus with the connection
    if (wake >= 0) ::close(wake);
  }
};

// Milliseconds until sd-bus's next deadline (a call it waits for), -1 for none.
int PollTimeout(const Bus& b, sd_bus* bus) {
  uint64_t until = 0;  // CLOCK_MONOTONIC, microseconds
  if (b.get_timeout(bus, &until) <= 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  if (until <= nowUs) return 0;
  return static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, INT_MAX));
}

// Connects, serves the item and its menu, registers it with the watcher and
// reports the outcome; then answers the bus until shutdown ends.
void RunTray(std::unique_ptr<Tray> tray, const base::Context& shutdown, std::promise<base::Result<void>> started) {
  const Bus& b = Api();
  auto unavailable = [&] { started.set_value(base::Fail(std::string(kTrayUnavailable))); };
  Closer c;
  c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.wake < 0 || b.open_user(&c.bus) < 0) return unavailable();
  if (b.add_object_vtable(c.bus, nullptr, kItemPath, kItemInterface, kItemTable, tray.get()) < 0 ||
      b.add_object_vtable(c.bus, nullptr, kMenuPath, kMenuInterface, kMenuTable, tray.get()) < 0) {
    return unavailable();
  }
  static std::atomic<int> sequence{0};
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence);
  if (b.request_name(c.bus, name.c_str(), 0) < 0) return unavailable();
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int registered = b.call_method(c.bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                                       &error, &reply, "s", name.c_str());
  b.error_free(&error);
  b.message_unref(reply);
  if (registered < 0) return unavailable();  // no watcher: no notification area on this desktop
  started.set_value({});

  const int wake = c.wake;
  auto watcher = shutdown.OnDone([wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  for (;;) {
    int r;
    while ((r = b.process(c.bus, nullptr)) > 0) {
    }
    if (r < 0 || shutdown.Done()) break;  // a lost connection ends the tray too
    pollfd fds[2] = {{b.get_fd(c.bus), static_cast<short>(b.get_events(c.bus)), 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, PollTimeout(b, c.bus)) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
  }
  watcher.reset();
}

}  // namespace

base::Result<void> StartTray(const base::Context& shutdown, std::function<void()> open, std::function<void()> quit) {
  if (!TheBus()) return base::Fail(std::string(kTrayUnavailable));
  auto tray = std::make_unique<Tray>();
  tray->open = std::move(open);
  tray->quit = std::move(quit);
  std::promise<base::Result<void>> started;
  auto result = started.get_future();
  std::thread(RunTray, std::move(tray), shutdown, std::move(started)).detach();
  return result.get();
}

}  // namespace platform
