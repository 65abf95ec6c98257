#pragma once
// A session bus of a test's own, and the desktop's notification service as
// the tests play it on it. The service owns
// org.freedesktop.Notifications on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, records each Notify call, and sends
// ActionInvoked when a test clicks a notice. Served on a thread of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <chrono>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

// dbus-daemon on a socket in dir, ended with the object. Never the machine's
// own session bus.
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
    for (int i = 0; pid_ > 0 && i < 500 && !ready_; ++i) {
      ready_ = ::access(socket_.c_str(), F_OK) == 0;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool Ready() const { return ready_; }
  std::string Address() const { return "unix:path=" + socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct RecordedNotice {
  uint32_t id = 0;
  std::string app, icon, summary, body;
  std::vector<std::string> actions;
  int32_t timeout = 0;
};

class NotificationService {
 public:
  NotificationService() {
    if (sd_bus_open_user(&bus_) < 0) return;
    if (sd_bus_add_object_vtable(bus_, nullptr, kPath, kName, kTable, this) < 0) return;
    if (sd_bus_request_name(bus_, kName, 0) < 0) return;
    ok_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<std::pair<uint32_t, std::string>> clicks;
        {
          std::lock_guard l(mu_);
          clicks.swap(clicks_);
        }
        for (const auto& [id, action] : clicks) {
          sd_bus_emit_signal(bus_, kPath, kName, "ActionInvoked", "us", id, action.c_str());
        }
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~NotificationService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  bool Ok() const { return ok_; }
  std::vector<RecordedNotice> Notices() {
    std::lock_guard l(mu_);
    return notices_;
  }
  // Has the service signal that the owner chose action on notice id (sent
  // by the serving thread within 20 ms: sd-bus is for one thread at a time).
  void Click(uint32_t id, const std::string& action) {
    std::lock_guard l(mu_);
    clicks_.emplace_back(id, action);
  }

 private:
  static constexpr const char* kName = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";

  static int Notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<NotificationService*>(userdata);
    RecordedNotice n;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    n.app = app;
    n.icon = icon;
    n.summary = summary;
    n.body = body;
    char** actions = nullptr;
    if ((r = sd_bus_message_read_strv(m, &actions)) < 0) return r;
    for (char** a = actions; a && *a; ++a) {
      n.actions.emplace_back(*a);
      free(*a);
    }
    free(actions);
    if ((r = sd_bus_message_skip(m, "a{sv}")) < 0 || (r = sd_bus_message_read(m, "i", &n.timeout)) < 0) return r;
    {
      std::lock_guard l(self->mu_);
      n.id = ++self->lastId_;
      self->notices_.push_back(n);
    }
    return sd_bus_reply_method_return(m, "u", n.id);
  }

  static constexpr sd_bus_vtable kTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<RecordedNotice> notices_;
  std::vector<std::pair<uint32_t, std::string>> clicks_;
  uint32_t lastId_ = 100;  // ids that no count of notices starts at
};

}  // namespace testsupport
