// The Linux tray as a desktop meets it: a private session bus (dbus-daemon),
// a StatusNotifierWatcher of the test's own that records what registers with
// it, and calls into the item and its menu as a panel would make them.
#include "platform/tray.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/testsupport.h"

extern char** environ;

namespace {

using testsupport::Eventually;
using testsupport::FileExists;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// A session bus of the test's own, ended with the test.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) : socket_(dir + "/bus") {
    const std::string address = "--address=unix:path=" + socket_;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr};
    // Its complaint that root may not raise its descriptor limit is noise here.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "dbus-daemon", &quiet, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&quiet);
    ready_ = pid_ > 0 && Eventually([&] { return FileExists(socket_); });
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  std::string Address() const { return "unix:path=" + socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The desktop's side: a watcher that records the items registering with it,
// served on a thread of its own.
class Watcher {
 public:
  Watcher() {
    if (sd_bus_open_user(&bus_) < 0) return;
    if (sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", kWatcher, kTable, this) < 0) return;
    if (sd_bus_request_name(bus_, kWatcher, 0) < 0) return;
    ok_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~Watcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool Ok() const { return ok_; }
  std::vector<std::pair<std::string, std::string>> Registered() {
    std::lock_guard l(mu_);
    return registered_;
  }

 private:
  static int Register(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* w = static_cast<Watcher*>(userdata);
    const char* service = nullptr;
    if (int r = sd_bus_message_read(m, "s", &service); r < 0) return r;
    {
      std::lock_guard l(w->mu_);
      w->registered_.emplace_back(service, sd_bus_message_get_sender(m));
    }
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Register, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> registered_;
};

// Calls as a panel makes them, on a connection of the test's main thread.
class Panel {
 public:
  Panel() { sd_bus_open_user(&bus_); }
  ~Panel() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  sd_bus* Bus() const { return bus_; }

  std::optional<std::string> StringProperty(const std::string& service, const char* path, const char* iface,
                                            const char* name) {
    char* value = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_string(bus_, service.c_str(), path, iface, name, &error, &value);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    std::string out = value;
    free(value);
    return out;
  }

  bool HasOwner(const std::string& name) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int has = 0;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0) {
      sd_bus_message_read(reply, "b", &has);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return has != 0;
  }

  // Calls a method without arguments of interest; true when it was answered.
  template <class... A>
  bool Call(const std::string& service, const char* path, const char* iface, const char* method, const char* types,
            A... args) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, service.c_str(), path, iface, method, &error, &reply, types, args...);
    if (r < 0) ADD_FAILURE() << method << ": " << (error.message ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r >= 0;
  }

 private:
  sd_bus* bus_ = nullptr;
};

class LinuxTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.Ready()) GTEST_SKIP() << "dbus-daemon could not be started (is it installed?)";
  }
  void TearDown() override { cancel(); }

  base::Result<void> Start() {
    return platform::StartTray(ctx, [this] { ++opened; }, [this] { ++quits; });
  }

  TempDir tmp;
  PrivateBus bus{tmp.path()};
  ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.Address()};
  std::pair<base::Context, base::CancelFunc> shutdown = base::WithCancel(base::Context::Background());
  base::Context& ctx = shutdown.first;
  base::CancelFunc& cancel = shutdown.second;
  std::atomic<int> opened{0};
  std::atomic<int> quits{0};
};

TEST_F(LinuxTrayTest, NoSessionBusMeansNoTray) {
  ScopedEnv none{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path() + "/no-bus-here"};
  auto started = Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "无法添加系统托盘图标");
}

TEST_F(LinuxTrayTest, NoWatcherMeansNoTrayAndLeavesNothingOnTheBus) {
  auto started = Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "无法添加系统托盘图标");
  Panel panel;
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
  // The bus daemon drops a closed connection's name when it gets to that
  // connection, which may be after it has answered another one.
  EXPECT_TRUE(Eventually([&] {
    for (int n = 1; n <= 20; ++n) {
      if (panel.HasOwner(prefix + std::to_string(n))) return false;
    }
    return true;
  }));
}

TEST_F(LinuxTrayTest, RegistersAnItemWithItsTooltipAndMenu) {
  Watcher watcher;
  ASSERT_TRUE(watcher.Ok());
  auto started = Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto registered = watcher.Registered();
  ASSERT_EQ(registered.size(), 1u);
  const std::string service = registered[0].first;
  EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u) << service;

  Panel panel;
  const char* item = "org.kde.StatusNotifierItem";
  EXPECT_EQ(panel.StringProperty(service, "/StatusNotifierItem", item, "Title"), "Veldrin");
  EXPECT_EQ(panel.StringProperty(service, "/StatusNotifierItem", item, "Status"), "Active");
  EXPECT_EQ(panel.StringProperty(service, "/StatusNotifierItem", item, "Category"), "ApplicationStatus");

  // ToolTip is (icon name, pixmaps, title, text).
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_get_property(panel.Bus(), service.c_str(), "/StatusNotifierItem", item, "ToolTip", &error, &reply,
                                "(sa(iiay)ss)"),
            0)
      << error.message;
  const char *icon = nullptr, *title = nullptr, *text = nullptr;
  ASSERT_GE(sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss"), 0);
  ASSERT_GE(sd_bus_message_read(reply, "s", &icon), 0);
  ASSERT_GE(sd_bus_message_skip(reply, "a(iiay)"), 0);
  ASSERT_GE(sd_bus_message_read(reply, "ss", &title, &text), 0);
  EXPECT_STREQ(title, "Veldrin · 后台运行");
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);

  // The menu the item names: the two items in order, under the root.
  reply = nullptr;
  ASSERT_GE(sd_bus_get_property(panel.Bus(), service.c_str(), "/StatusNotifierItem", item, "Menu", &error, &reply, "o"),
            0)
      << error.message;
  const char* menuPath = nullptr;
  ASSERT_GE(sd_bus_message_read(reply, "o", &menuPath), 0);
  const std::string menu = menuPath;
  sd_bus_message_unref(reply);
  reply = nullptr;
  ASSERT_GE(sd_bus_call_method(panel.Bus(), service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout", &error,
                               &reply, "iias", 0, -1, 0),
            0)
      << error.message;
  uint32_t revision = 0;
  int32_t root = -1;
  ASSERT_GE(sd_bus_message_read(reply, "u", &revision), 0);
  ASSERT_GE(sd_bus_message_enter_container(reply, 'r', "ia{sv}av"), 0);
  ASSERT_GE(sd_bus_message_read(reply, "i", &root), 0);
  EXPECT_EQ(root, 0);
  ASSERT_GE(sd_bus_message_skip(reply, "a{sv}"), 0);
  ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "v"), 0);
  std::vector<std::pair<int32_t, std::string>> children;
  while (sd_bus_message_at_end(reply, false) == 0) {
    int32_t id = 0;
    ASSERT_GE(sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)"), 0);
    ASSERT_GE(sd_bus_message_enter_container(reply, 'r', "ia{sv}av"), 0);
    ASSERT_GE(sd_bus_message_read(reply, "i", &id), 0);
    std::string label;
    ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "{sv}"), 0);
    while (sd_bus_message_at_end(reply, false) == 0) {
      const char *key = nullptr, *value = nullptr;
      ASSERT_GE(sd_bus_message_enter_container(reply, 'e', "sv"), 0);
      ASSERT_GE(sd_bus_message_read(reply, "s", &key), 0);
      if (std::string(key) == "label") {
        ASSERT_GE(sd_bus_message_read(reply, "v", "s", &value), 0);
        label = value;
      } else {
        ASSERT_GE(sd_bus_message_skip(reply, "v"), 0);
      }
      ASSERT_GE(sd_bus_message_exit_container(reply), 0);
    }
    ASSERT_GE(sd_bus_message_exit_container(reply), 0);
    ASSERT_GE(sd_bus_message_skip(reply, "av"), 0);
    ASSERT_GE(sd_bus_message_exit_container(reply), 0);
    ASSERT_GE(sd_bus_message_exit_container(reply), 0);
    children.emplace_back(id, label);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].second, "打开控制台");
  EXPECT_EQ(children[1].second, "退出程序");

  // What the owner does with the item and the menu.
  const auto [openId, quitId] = std::pair{children[0].first, children[1].first};
  const char* menuIface = "com.canonical.dbusmenu";
  EXPECT_TRUE(panel.Call(service, menu.c_str(), menuIface, "Event", "isvu", openId, "hovered", "s", "", 0u));
  EXPECT_TRUE(panel.Call(service, menu.c_str(), menuIface, "Event", "isvu", quitId, "opened", "s", "", 0u));
  EXPECT_TRUE(panel.Call(service, menu.c_str(), menuIface, "Event", "isvu", openId, "clicked", "s", "", 0u));
  ASSERT_TRUE(Eventually([&] { return opened.load() == 1; }));
  EXPECT_TRUE(panel.Call(service, "/StatusNotifierItem", item, "Activate", "ii", 10, 10));
  ASSERT_TRUE(Eventually([&] { return opened.load() == 2; }));
  // Some panels send their events in groups.
  EXPECT_TRUE(panel.Call(service, menu.c_str(), menuIface, "EventGroup", "a(isvu)", 2, openId, "hovered", "s", "", 0u,
                         openId, "clicked", "s", "", 0u));
  ASSERT_TRUE(Eventually([&] { return opened.load() == 3; }));
  EXPECT_TRUE(panel.Call(service, menu.c_str(), menuIface, "Event", "isvu", quitId, "clicked", "s", "", 0u));
  ASSERT_TRUE(Eventually([&] { return quits.load() == 1; }));
  EXPECT_EQ(opened.load(), 3);

  // The shutdown takes the item off the bus.
  cancel();
  EXPECT_TRUE(Eventually([&] { return !panel.HasOwner(service); }));
}

}  // namespace
