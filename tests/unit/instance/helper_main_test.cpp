// The program's main. Started with kOlderInstanceFlag it is no test run but a
// stand-in for an older instance of this program: being this test program, it
// carries the build identity, and copied under the name "vantry" it is what the
// replacement must recognise and end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "net/server.h"
#include "unit/instance/fixtures.h"

namespace {

// Ends by itself after this, so a stand-in left behind by a crashed test run
// does not live on.
constexpr auto kStandInLife = std::chrono::seconds(120);

std::string PanelPage(std::string_view token) {
  return "<!doctype html><html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"application-name\" content=\"Veldrin\">\n"
         "<title>Veldrin</title></head><body><script>\n"
         "const vantryToken = \"" +
         std::string(token) + "\";\n</script></body></html>\n";
}

int RunOlderInstance(const std::string& token) {
  auto panel = net::Listener::Listen("127.0.0.1:0");
  auto second = net::Listener::Listen("127.0.0.1:0");
  if (!panel || !second) return 2;
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  net::Server server([&](net::ResponseWriter& w, net::Request& r) {
    if (r.Method() == "GET" && r.Path() == "/") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(PanelPage(token));
      return;
    }
    if (r.Method() == "POST" && r.Path() == "/api/app/quit") {
      auto body = r.ReadBody(4096);
      if (r.Header().Value("X-Vantry-Token") != token || r.Header().Value("Content-Type") != "application/json" ||
          !body || *body != "{}") {
        net::Error(w, "forbidden", 403);
        return;
      }
      (void)w.Write("{}");
      std::lock_guard l(mu);
      quit = true;
      cv.notify_all();
      return;
    }
    net::NotFound(w, r);
  });
  const int panelPort = panel->Port(), secondPort = second->Port();
  std::thread serving([&] { (void)server.Serve(std::move(*panel)); });
  std::printf("%d %d\n", panelPort, secondPort);
  std::fflush(stdout);

  bool asked;
  {
    std::unique_lock l(mu);
    asked = cv.wait_for(l, kStandInLife, [&] { return quit; });
  }
  // The quit answer finishes before the process goes, as the real program's does.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)server.Shutdown(ctx);
  cancel();
  std::_Exit(asked ? 0 : 3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == instancetest::kOlderInstanceFlag) return RunOlderInstance(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
