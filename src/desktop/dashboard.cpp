// The control panel's server: the checks every request passes, the page and
// its files. The API routes are in dashboard_api.cpp.
#include "desktop/dashboard.h"

#include "base/random.h"
#include "base/sha256.h"
#include "desktop/dashboard_internal.h"
#include "net/static_files.h"
#include "net/url.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/peer.h"

// Declared outside namespace desktop, so the definitions must stand at global scope too, or the
// program does not link.
std::span<const net::EmbeddedFile> DashboardPage();
std::span<const net::EmbeddedFile> DashboardAssets();

namespace desktop {

namespace {

constexpr std::string_view kNotLoopback = "控制面板只能监听本机回环地址";
constexpr std::string_view kPageFile = "dashboard.html";
constexpr std::string_view kDisplayVersion = "1.01";

// What the page shows as an example directory and how it behaves, per system.
std::string DirectoryExample() {
  return platform::SystemName() == "windows" ? "C:\\Users\\你的用户名\\Documents" : "/home/你的用户名/Documents";
}

// Runs right after the peer check, so the error replies of the later checks carry these headers
// too. The script nonce is the token that ServePage renders into the page as Nonce; if the two
// differed, the browser would refuse the page's scripts.
void SetCommonHeaders(net::ResponseWriter& w, const std::string& token) {
  auto& h = w.Header();
  // The page contains the API token, so no cache may keep a copy.
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", "default-src 'self'; script-src 'nonce-" + token +
                                       "'; style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src 'self'; "
                                       "frame-ancestors 'none'; base-uri 'none'");
}

}  // namespace

void Panel::Handle(net::ResponseWriter& w, net::Request& r) {
  // Another user of this machine learns nothing, not even the headers (the
  // policy names the token as the script nonce).
  auto peer = platform::LoopbackPeerUser(r.RemoteAddr(), localAddr);
  // A peer whose user cannot be determined is refused like a foreign one.
  if (!peer || *peer != ownUser) {
    net::Error(w, "Forbidden", 403);
    return;
  }
  SetCommonHeaders(w, token);
  const std::string& host = r.Host();
  if (host != allowedHosts[0] && host != allowedHosts[1] && host != allowedHosts[2]) {
    net::Error(w, "Invalid host", 403);
    return;
  }
  // Every Origin field counts: a foreign one must not hide behind our own.
  for (std::string_view origin : r.Header().Values("Origin")) {
    if (!origin.empty() && origin != "http://" + host) {
      net::Error(w, "Invalid origin", 403);
      return;
    }
  }
  const std::string& path = r.Path();
  // Assets and the page need no token, since a browser's first visit has none to send; the page
  // hands it over. Other methods on these paths fall through to the token check.
  if (path.starts_with("/assets/") && r.Method() == "GET") {
    // The files replace "no-store" with a cache checked by their tags: they
    // hold nothing of this start, unlike the page and the API.
    assets(w, r);
    return;
  }
  if (path == "/" && r.Method() == "GET") {
    ServePage(w);
    return;
  }
  if (!base::ConstantTimeEqual(r.Header().Value("X-Vantry-Token"), token)) {
    net::Error(w, "Forbidden", 403);
    return;
  }
  HandleAPI(w, r);
}

void Panel::ServePage(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Veldrin-PID", std::to_string(platform::CurrentPID()));
  // Rendered in full before a body byte is written, so a failure can still answer 500. A
  // placeholder in the page without an entry here is such a failure.
  auto page = page_.Render({{"Nonce", token},
                            {"Version", std::string(kDisplayVersion)},
                            {"Platform", std::string(platform::SystemName())},
                            {"DirectoryExample", DirectoryExample()}});
  if (!page) {
    net::Error(w, "Unable to render page", 500);
    return;
  }
  (void)w.Write(*page);
}

base::Result<DashboardServer> Dashboard(guard::Manager& manager, Service& service, const std::string& address,
                                        LogBuffer* logs, std::vector<std::function<void()>> quits) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  if (!net::LoopbackHost(hp->host)) return base::Fail(std::string(kNotLoopback));
  auto listener = net::Listener::Listen(address);
  if (!listener) return base::Fail(listener.error());

  auto token = base::RandomHex(24);
  if (!token) {
    listener->Close();
    return base::Fail(token.error());
  }
  std::string pageText;
  for (const auto& f : DashboardPage()) {
    if (f.name == kPageFile) pageText = std::string(f.data);
  }
  auto page = PageTemplate::Parse(pageText);
  if (pageText.empty() || !page) {
    listener->Close();
    return base::Fail(page ? base::Error("page template: " + std::string(kPageFile) + " is not built in") : page.error());
  }

  auto panel = std::make_shared<Panel>(manager, service, logs, std::move(quits), std::move(*page));
  panel->token = std::move(*token);
  panel->localAddr = listener->Addr();
  panel->ownUser = platform::CurrentUser();
  // The port as given; "0" (any free port) names the one the system picked.
  const std::string port = hp->port == "0" ? std::to_string(listener->Port()) : hp->port;
  panel->allowedHosts = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
  panel->assets = net::StaticFiles(DashboardAssets()).Under("/assets/");

  net::ServerOptions opts;
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.readTimeout = std::chrono::seconds(30);
  opts.writeTimeout = std::chrono::seconds(90);
  opts.idleTimeout = std::chrono::seconds(60);
  opts.maxHeaderBytes = 16384;
  opts.threads = 2;  // one owner's page: two loops are plenty
  DashboardServer out;
  out.server = std::make_unique<net::Server>(
      [panel](net::ResponseWriter& w, net::Request& r) { panel->Handle(w, r); }, opts);
  out.listener = std::move(*listener);
  return out;
}

}  // namespace desktop
