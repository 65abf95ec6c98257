// Desktop notices on Linux: org.freedesktop.Notifications on the session bus,
// with a "default" action, so that a click on the notice comes back as the
// service's ActionInvoked signal. One thread owns the connection (sd-bus is
// not for several threads), sends the notices in turn and listens for the
// clicks. sd-bus is loaded at run time, as the tray loads it.
#include "platform/notify.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Veldrin";
constexpr const char* kIconName = "veldrin";  // the tray's icon in the desktop's theme
constexpr const char* kDefaultAction = "default";
constexpr const char* kClickedRule =
    "type='signal',interface='org.freedesktop.Notifications',member='ActionInvoked',path='/org/freedesktop/Notifications'";
// A service that takes longer than this to answer counts as none.
constexpr uint64_t kCallTimeoutUs = 5'000'000;
// Clicks are honoured for the latest notices only; older ones are long gone.
constexpr std::size_t kRemembered = 32;

struct Bus {
  decltype(&sd_bus_open_user) open_user;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_add_match) add_match;
  decltype(&sd_bus_message_new_method_call) new_method_call;
  decltype(&sd_bus_message_append) append;
  decltype(&sd_bus_call) call;
  decltype(&sd_bus_message_read) read;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_error_free) error_free;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_get_timeout) get_timeout;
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
    get(b.add_match, "sd_bus_add_match");
    get(b.new_method_call, "sd_bus_message_new_method_call");
    get(b.append, "sd_bus_message_append");
    get(b.call, "sd_bus_call");
    get(b.read, "sd_bus_message_read");
    get(b.message_unref, "sd_bus_message_unref");
    get(b.error_free, "sd_bus_error_free");
    get(b.process, "sd_bus_process");
    get(b.get_fd, "sd_bus_get_fd");
    get(b.get_events, "sd_bus_get_events");
    get(b.get_timeout, "sd_bus_get_timeout");
    return ok ? &b : nullptr;
  }();
  return bus;
}

// The body may be read as markup by the service: a client's name is shown, never interpreted.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// What Show hands to the thread.
struct Queue {
  std::mutex mu;
  std::deque<Notice> notices;
  int wake = -1;
  std::function<void(const base::Error&)> failed;
  ~Queue() {
    if (wake >= 0) ::close(wake);
  }
};

// The thread's connection and the notices it showed there, by their ids.
struct Session {
  const Bus& b;
  sd_bus* bus = nullptr;
  std::map<uint32_t, std::function<void()>> shown;

  explicit Session(const Bus& api) : b(api) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { Close(); }
  void Close() {
    if (bus) b.flush_close_unref(bus);  // the match goes with the connection
    bus = nullptr;
    shown.clear();
  }
  bool Open() {
    if (bus) return true;
    if (b.open_user(&bus) < 0) {
      bus = nullptr;
      return false;
    }
    if (b.add_match(bus, nullptr, kClickedRule, Clicked, this) < 0) {
      Close();
      return false;
    }
    return true;
  }
  static int Clicked(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<Session*>(userdata);
    uint32_t id = 0;
    const char* action = nullptr;
    if (s->b.read(m, "us", &id, &action) < 0 || !action || std::strcmp(action, kDefaultAction) != 0) return 0;
    auto it = s->shown.find(id);
    if (it != s->shown.end() && it->second) std::thread(it->second).detach();
    return 0;
  }
  // Sends one notice; why it was not shown otherwise.
  std::optional<std::string_view> Send(const Notice& n) {
    if (!Open()) return kNoticeNoBus;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const std::string body = Escaped(n.body);
    const std::string openLabel = "打开控制台";
    int r = b.new_method_call(bus, &call, kService, kPath, kService, "Notify");
    if (r >= 0) {
      r = b.append(call, "susssasa{sv}i", kAppName, 0u, kIconName, n.title.c_str(), body.c_str(), 2, kDefaultAction,
                   openLabel.c_str(), 0, -1);
    }
    if (r >= 0) r = b.call(bus, call, kCallTimeoutUs, &error, &reply);
    uint32_t id = 0;
    if (r >= 0) r = b.read(reply, "u", &id);
    b.message_unref(call);
    b.message_unref(reply);
    b.error_free(&error);
    if (r < 0) {
      // A broken connection is made again for the next notice.
      if (r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE) Close();
      return kNoticeNoService;
    }
    shown[id] = n.activate;
    while (shown.size() > kRemembered) shown.erase(shown.begin());
    return std::nullopt;
  }
};

// Milliseconds until sd-bus's next deadline, -1 for none.
int PollTimeout(const Bus& b, sd_bus* bus) {
  uint64_t until = 0;
  if (!bus || b.get_timeout(bus, &until) <= 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  if (until <= nowUs) return 0;
  return static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, INT_MAX));
}

void Run(std::shared_ptr<Queue> q, base::Context shutdown) {
  const Bus* api = TheBus();
  std::optional<Session> s;
  if (api) s.emplace(*api);
  auto watcher = shutdown.OnDone([wake = q->wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  while (!shutdown.Done()) {
    std::deque<Notice> batch;
    {
      std::lock_guard l(q->mu);
      batch.swap(q->notices);
    }
    for (const Notice& n : batch) {
      std::optional<std::string_view> why = s ? s->Send(n) : std::optional<std::string_view>(kNoticeNoBus);
      if (why && q->failed) q->failed(base::Error(std::string(*why)));
    }
    if (s && s->bus) {
      int r;
      while ((r = api->process(s->bus, nullptr)) > 0) {
      }
      if (r < 0) s->Close();
    }
    pollfd fds[2] = {{q->wake, POLLIN, 0}, {-1, 0, 0}};
    if (s && s->bus) fds[1] = {api->get_fd(s->bus), static_cast<short>(api->get_events(s->bus)), 0};
    if (::poll(fds, 2, s ? PollTimeout(*api, s->bus) : -1) < 0 && errno != EINTR) break;
    uint64_t count = 0;
    if (fds[0].revents) (void)!::read(q->wake, &count, sizeof count);
  }
  watcher.reset();
}

class LinuxNotifier final : public Notifier {
 public:
  explicit LinuxNotifier(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  void Show(Notice notice) override {
    if (q_->wake < 0) {
      if (q_->failed) q_->failed(base::Error(std::string(kNoticeNoBus)));
      return;
    }
    {
      std::lock_guard l(q_->mu);
      q_->notices.push_back(std::move(notice));
    }
    const uint64_t one = 1;
    (void)!::write(q_->wake, &one, sizeof one);
  }

 private:
  std::shared_ptr<Queue> q_;
};

}  // namespace

std::shared_ptr<Notifier> StartNotifier(const base::Context& shutdown, std::function<void(const base::Error&)> failed) {
  auto q = std::make_shared<Queue>();
  q->failed = std::move(failed);
  q->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (q->wake >= 0) std::thread(Run, q, shutdown).detach();
  return std::make_shared<LinuxNotifier>(std::move(q));
}

}  // namespace platform
