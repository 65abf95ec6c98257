/*
 * Runs the MCP endpoint on a loopback address and publishes it through a tunnel. A start checks
 * the settings, settles on one form of authorisation, opens the listener, wraps the MCP transport
 * in request checks, stores the run and then starts the tunnel. A request first meets the
 * authorisation object's own endpoints, then the path and Origin checks, the credential check and
 * last the Host check. lifecycle_ admits one start or stop at a time and is taken before mu_,
 * which guards the shared fields. Stopping takes the run out under mu_ and does the slow closing
 * after releasing it.
 */
#include "desktop/service.h"

#include "desktop/service_run.h"

#include "base/sha256.h"
#include "base/strings.h"
#include "mcp/http.h"
#include "net/server.h"
#include "net/url.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/peer.h"
#include "quickoauth/server.h"
#include "tools/server.h"

namespace desktop {

namespace {

constexpr std::string_view kQuitting = "程序正在退出";
// startLocked finds "%d" by plain text search and puts the port there. The marker must stay in the
// text, because replace throws when the search finds nothing.
constexpr std::string_view kNatappPort =
    "请先在 NATAPP 官网将本地地址设为 127.0.0.1、端口设为 %d，关闭流量监控，再在连接设置中确认";
constexpr std::string_view kNotLoopback = "MCP 服务必须监听本机回环地址";
constexpr std::string_view kResourceMismatch = "OAuth resource 与自有 Cloudflare 域名不一致";
constexpr std::string_view kBothExternal = "不能同时启用自有 OAuth 与 Cloudflare Access JWT 模式";
constexpr std::string_view kExternalWithLocalOAuth =
    "所选通道使用本机 OAuth，请移除外部 OAuth/Access 环境配置后重启测试版";
constexpr std::string_view kNoAuthorisation =
    "没有可用的连接授权方式：请在连接设置中开启固定令牌（兼容模式），或选择使用内置 OAuth 的隧道（快速隧道、cpolar 或 NATAPP）";
constexpr std::string_view kListenFailed = "连接服务启动失败";

constexpr std::string_view kHostNotCurrent = "Tunnel Host is not current";
constexpr std::string_view kBearerRequired = "Bearer token required";
constexpr std::string_view kBearerChallenge = "Bearer realm=\"Veldrin\"";

constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
// A whole request, head and body: the largest body an MCP client sends (8 MiB)
// takes well under this from a data centre, and a stranger trickling bytes
// cannot hold a connection longer.
constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxHeaderBytes = 16384;
// Requests in progress from one remote client (as the tunnel client names it).
constexpr std::size_t kMaxPerSource = 64;
// Cloudflare puts the visitor's address in this header. Requests through a tunnel reach the server
// from a local process, so the socket address cannot tell one remote client from another.
constexpr std::string_view kForwardedFor = "Cf-Connecting-Ip";
// The id is null because the refusal is sent before the request body, and so its id, has been
// read.
constexpr std::string_view kOriginRefused =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Forbidden: Origin not allowed"}})";

// The tunnel modes whose runs use the built-in OAuth server.
bool OAuthTunnelMode(std::string_view mode) { return mode == "quick" || mode == "cpolar" || mode == "natapp"; }

}  // namespace

bool loopbackOrigin(std::string_view origin) {
  auto u = net::ParseURL(origin);
  if (!u || u->scheme != "http" || u->hasUserInfo || u->hasQuery || u->hasFragment) return false;
  if (!u->rawPath.empty()) return false;
  if (u->hasPort && (u->port.empty() || u->port.find_first_not_of("0123456789") != std::string::npos)) return false;
  return u->host == "127.0.0.1" || u->host == "localhost" || u->host == "::1";
}

// The local check comes first, so this computer's pages pass even while the tunnel has no public
// URL.
bool originAllowed(std::string_view origin, std::string_view publicURL) {
  if (loopbackOrigin(origin)) return true;
  auto pub = net::ParseURL(publicURL);
  // Without the host test, a URL that names no host could still yield an origin to compare with.
  return pub && !pub->host.empty() && base::EqualFoldASCII(origin, pub->Origin());
}

bool mcpLoopbackOnly(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  return hp && net::LoopbackHost(hp->host);
}

// publicURL is called for each request, so a new tunnel name counts at once without rebuilding the
// handler. An empty function turns the Host check off.
net::Handler endpointHandler(std::function<std::string()> publicURL, std::string endpointPath, net::Handler mcp) {
  return [publicURL = std::move(publicURL), endpointPath = std::move(endpointPath), mcp = std::move(mcp)](
             net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    if (publicURL) {
      // A request for a public host the tunnel no longer has (an old quick
      // tunnel's name) must not reach the tools.
      auto u = net::ParseURL(publicURL());
      std::string host;
      if (u && !u->host.empty()) {
        host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
        if (u->hasPort) host += ":" + u->port;
      }
      // An empty host means the tunnel has no usable public URL yet; every request is then
      // refused, local ones included.
      if (host.empty() || !base::EqualFoldASCII(host, r.Host())) {
        net::Error(w, kHostNotCurrent, 421);
        return;
      }
    }
    if (r.Path() != endpointPath) {
      net::NotFound(w, r);
      return;
    }
    mcp(w, r);
  };
}

net::Handler fixedBearerOnly(std::string token, net::Handler next) {
  return [token = std::move(token), next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    const std::string authorization = r.Header().Value("Authorization");
    auto fields = base::FieldsASCII(authorization);
    // An empty token admits nobody. Exactly two fields are required, so "bearer abc" passes for
    // the token "abc", while "Bearer abc x" has three fields and is refused.
    bool pass = !token.empty() && fields.size() == 2 && base::EqualFoldASCII(fields[0], "Bearer") &&
                base::ConstantTimeEqual(fields[1], token);
    if (pass) {
      // All holders of the fixed token share this one principal, so the code behind cannot tell
      // them apart by it.
      r.SetPrincipal("bearer");
      next(w, r);
      return;
    }
    w.Header().Set("WWW-Authenticate", kBearerChallenge);
    w.Header().Set("Cache-Control", "no-store");
    net::Error(w, kBearerRequired, 401);
  };
}

// Everything one run owns. The server goes first when a run ends: it waits for
// the handlers, which use the transport, the authorisation objects and the
// tool server.
std::unique_ptr<Service> Service::New(guard::Manager& guard, std::string address, bool noTunnel, LogFunc log,
                                      ServiceOptions options) {
  // The constructor is private, which make_unique cannot reach.
  return std::unique_ptr<Service>(new Service(guard, std::move(address), noTunnel, std::move(log), std::move(options)));
}

// A missing log function becomes one that does nothing, so calls through log_ need no test.
Service::Service(guard::Manager& guard, std::string address, bool noTunnel, LogFunc log, ServiceOptions options)
    : guard_(guard),
      log_(log ? std::move(log) : LogFunc([](std::string_view) {})),
      address_(std::move(address)),
      noTunnel_(noTunnel),
      options_(std::move(options)) {
  tunnel::ManagerOptions t;
  t.binDir = options_.tunnelBinDir;
  if (t.binDir.empty()) {
    if (auto exe = platform::ExecutablePath()) t.binDir = platform::Dir(*exe);
  }
  t.onLog = log_;
  t.restartDelay = options_.tunnelRestartDelay;
  tunnel_ = std::make_unique<tunnel::Manager>(std::move(t));
  // Gives tools_ a value before the first start; startLocked replaces it for each run.
  tools_ = tools::Server::NewServer(guard_);
}

// Quit comes first, so no later start can succeed while the tasks are being joined. They are
// joined without tasksMu_, so a thread still inside spawn can finish.
Service::~Service() {
  Quit();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void Service::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

// mu_ stays held for the whole start, the tunnel's included. Nothing called on this thread from
// here may enter a method that takes mu_ or lifecycle_, since neither mutex is recursive.
base::Result<void> Service::Start() {
  std::lock_guard life(lifecycle_);
  std::lock_guard lock(mu_);
  return startLocked();
}

// The caller holds lifecycle_ and mu_. A failure before the run is stored leaves run_ empty and
// lastError_ as it was; a tunnel that fails to start is recorded in lastError_ and the run is
// undone.
base::Result<void> Service::startLocked() {
  if (quitting_) return base::Fail(std::string(kQuitting));
  if (run_) return {};

  // The last stop closed the previous tool server, so a new run cannot take it over.
  tools_ = tools::Server::NewServer(guard_);
  // One copy of the settings serves the whole start, so a change made meanwhile cannot mix old and
  // new values.
  const guard::Config cfg = guard_.Get();

  const bool tunnelUsed = !noTunnel_;
  const std::string secret = cfg.SecretPath;
  const std::string endpointPath = "/" + secret;
  // The secret path doubles as the fixed token: with SecretPath "abc" the endpoint is "/abc" and
  // the header is "Bearer abc".
  const std::string legacyToken = secret;

  // Changing the port after confirming it makes the two numbers differ, say 8200 against a
  // confirmed 8100, and the start fails before anything listens.
  if (tunnelUsed && cfg.TunnelMode == "natapp" && cfg.NatappTargetPort != cfg.Port) {
    std::string text(kNatappPort);
    text.replace(text.find("%d"), 2, std::to_string(cfg.Port));
    return base::Fail(std::move(text));
  }

  const std::string listenAddr = listenAddress(cfg);
  if (!mcpLoopbackOnly(listenAddr)) return base::Fail(std::string(kNotLoopback));

  auto ownIssuer = extaccess::Verifier::OAuthFromEnv(endpointPath, options_.verifier);
  if (!ownIssuer) return base::Fail(ownIssuer.error());
  std::unique_ptr<extaccess::Verifier> verifier = std::move(*ownIssuer);

  if (verifier && tunnelUsed && cfg.TunnelMode == "custom" && !cfg.CustomDomain.empty()) {
    std::string expected(base::TrimSpace(cfg.CustomDomain));
    if (!expected.starts_with("https://")) expected = "https://" + expected;
    expected = std::string(base::TrimRight(expected, '/')) + "/" + secret;
    if (std::string(base::TrimSpace(platform::Getenv("VANTRY_OAUTH_RESOURCE"))) != expected) {
      return base::Fail(std::string(kResourceMismatch));
    }
  }

  auto accessVerifier = extaccess::Verifier::FromEnv(options_.verifier);
  if (!accessVerifier) return base::Fail(accessVerifier.error());
  if (verifier && *accessVerifier) return base::Fail(std::string(kBothExternal));
  // From here verifier holds whichever external check is configured, or null when there is none.
  if (!verifier) verifier = std::move(*accessVerifier);

  const bool legacyAllowed = cfg.AllowLegacyToken || guard::legacyTokenEnvSet();
  const bool oauthTunnel = tunnelUsed && OAuthTunnelMode(cfg.TunnelMode);

  std::shared_ptr<quickoauth::Server> quick;
  if (oauthTunnel) {
    if (verifier) return base::Fail(std::string(kExternalWithLocalOAuth));
    tunnel::Manager* tm = tunnel_.get();
    quickoauth::ResourceFunc resource = [tm, secret]() -> std::string {
      if (!tm->Connected()) return "";
      return std::string(base::TrimRight(tm->PublicURL(), '/')) + "/" + secret;
    };
    auto made = quickoauth::Server::NewPersistentForProvider(std::move(resource), cfg.TunnelMode, guard_.DataDir());
    if (!made) return base::Fail(made.error());
    quick = std::move(*made);
    if (legacyAllowed) quick->SetLegacyToken(legacyToken);
    if (announceRequest_) quick->OnNewRequest(announceRequest_);
  }

  const bool bearerOnly = !verifier && !quick;
  if (bearerOnly && !legacyAllowed) return base::Fail(std::string(kNoAuthorisation));

  // The port is opened after the settings and authorisation checks, so a failure in those has no
  // listener to release.
  auto listener = net::Listener::Listen(listenAddr);
  if (!listener) return base::Fail(kListenFailed, listener.error());

  auto run = std::make_shared<Run>();
  run->tools = tools_;
  run->quickAuth = quick;
  run->verifier = std::move(verifier);
  run->addr = listener->Addr();

  mcp::HTTPOptions httpOptions;
  httpOptions.endpointPath = "/" + std::string(base::Trim(endpointPath, '/'));
  run->transport = std::make_unique<mcp::HTTPTransport>(run->tools->MCP(), httpOptions);

  std::function<std::string()> publicURL;
  // With other tunnel modes or no tunnel publicURL stays empty, which leaves the Host check out.
  if (oauthTunnel) {
    tunnel::Manager* tm = tunnel_.get();
    publicURL = [tm] { return tm->PublicURL(); };
  }
  // The handlers are built from the inside out: this one is wrapped by the credential check, and
  // that by the chain below, so the Host is compared only after a request is authorised.
  net::Handler endpoint = endpointHandler(std::move(publicURL), endpointPath, run->transport->Handler());
  net::Handler guarded;
  quickoauth::Server* quickRaw = quick.get();
  extaccess::Verifier* verifierRaw = run->verifier.get();
  // At most one of the two pointers is set, because a verifier together with an OAuth tunnel was
  // refused above.
  if (quickRaw) {
    guarded = quickRaw->Wrap(std::move(endpoint));
  } else if (verifierRaw) {
    if (legacyAllowed) {
      verifierRaw->SetAllowLegacy(true);
      verifierRaw->SetLegacyToken(legacyToken);
    }
    guarded = verifierRaw->Wrap(std::move(endpoint));
  } else {
    guarded = fixedBearerOnly(legacyToken, std::move(endpoint));
  }
  // The run outlives its server, so the raw pointers stay good for every request.
  tunnel::Manager* tm = tunnelUsed ? tunnel_.get() : nullptr;
  net::Handler chain = [quickRaw, verifierRaw, endpointPath, tm, guarded = std::move(guarded)](net::ResponseWriter& w,
                                                                                                net::Request& r) {
    // The authorisation endpoints answer before any credential check, since a client needs them to
    // obtain its token. A true result means the response is already written.
    if (quickRaw) {
      if (quickRaw->Handle(w, r)) return;
    } else if (verifierRaw && verifierRaw->Metadata(w, r)) {
      return;
    }
    // Any other path is unknown before the bearer check: the check's answer
    // points at the endpoint's metadata, which only a caller who already knows
    // the secret path may be shown.
    if (r.Path() != endpointPath) {
      w.Header().Set("Cache-Control", "no-store");
      net::NotFound(w, r);
      return;
    }
    // A page in a browser must not reach the tools, whatever name its host
    // resolves to: only the public host and this computer's own pages.
    if (auto origin = r.Header().Get("Origin"); origin && !originAllowed(*origin, tm ? tm->PublicURL() : "")) {
      // A request without an Origin header never gets here: programs other than browsers usually
      // send none, and they still face the credential check.
      w.Header().Set("Cache-Control", "no-store");
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(403);
      (void)w.Write(kOriginRefused);
      return;
    }
    guarded(w, r);
  };

  net::ServerOptions so;
  so.readHeaderTimeout = kReadHeaderTimeout;
  so.readTimeout = kReadTimeout;
  so.idleTimeout = kIdleTimeout;
  so.maxPerSource = kMaxPerSource;
  so.sourceHeader = std::string(kForwardedFor);
  if (tm) {
    // Asks for the tunnel client's process id at each call, so a client restarted under a new id
    // is recognised without a new run.
    so.relayPeer = [tm](std::string_view remote, std::string_view local) {
      return platform::LoopbackPeerIsProcess(remote, local, tm->ClientPid());
    };
  }
  so.maxHeaderBytes = kMaxHeaderBytes;
  so.log = log_;
  run->server = std::make_unique<net::Server>(std::move(chain), so);

  // Stored before serving begins, because handleServeError acts only on the run it finds in run_.
  run_ = run;
  quickAuth_ = quick;
  bearerOnly_ = bearerOnly;
  lastError_.clear();

  // A serving failure is handled on a task of its own: the failure handling
  // takes lifecycle_, whose holder may be waiting for this thread to end.
  std::weak_ptr<Run> weak = run;
  // The run owns this thread, so the thread holds it weakly. A strong pointer here could make the
  // thread release the last reference, and the run's destructor would then join the thread from
  // itself.
  run->serving = std::jthread([this, weak, server = run->server.get(), l = std::move(*listener)]() mutable {
    auto served = server->Serve(std::move(l));
    if (served || served.error().Is(net::kServerClosed)) return;
    std::shared_ptr<Run> keep = weak.lock();
    if (!keep) return;  // the run is being taken down already
    // The task's strong pointer keeps the server alive until handling ends, so its address cannot
    // be reused by a newer run and mistaken for the current one.
    spawn([this, keep = std::move(keep), err = served.error()]() mutable {
      handleServeError(keep->server.get(), err);
      // If this was the last reference, the run is destroyed on this task, which may join the
      // serving thread.
      keep.reset();
    });
  });

  // The tunnel starts last, when the port is already listening, so the first request it forwards
  // has somewhere to go.
  if (tunnelUsed) {
    const std::string mode = cfg.TunnelMode.empty() ? "quick" : cfg.TunnelMode;
    // Always the configured port on 127.0.0.1, also when the listen address
    // came from the command line.
    const std::string localURL = "http://127.0.0.1:" + std::to_string(cfg.Port);
    std::string token, domain;
    // cpolar and natapp have settings of their own, and natapp leaves the domain empty. Every
    // other mode, quick included, is handed TunnelToken and CustomDomain.
    if (mode == "cpolar") {
      token = cfg.CpolarToken;
      domain = cfg.CpolarSubdomain;
    } else if (mode == "natapp") {
      token = cfg.NatappToken;
    } else {
      token = cfg.TunnelToken;
      domain = cfg.CustomDomain;
    }
    auto started = tunnel_->Start({mode, token, domain, localURL, cfg.CpolarRegion});
    if (!started) {
      // Emptied before the closing, so a serving failure waiting for lifecycle_ finds no current
      // run and returns. The local pointer keeps the objects alive until they are closed.
      run_.reset();
      quickAuth_.reset();
      lastError_ = started.error().Text();
      run->server->Close();
      run->transport->Close();
      run->tools->Close();
      run.reset();  // waits for the serving task and any handler still running
      return base::Fail(started.error());
    }
  }
  return {};
}

std::string Service::listenAddress(const guard::Config& cfg) const {
  return address_.empty() ? "127.0.0.1:" + std::to_string(cfg.Port) : address_;
}

// The caller holds lifecycle_ but not mu_, so status queries can go on during the closing. The
// server is closed first to end the intake of requests before the transport and tools behind it
// go.
void Service::endRun(std::shared_ptr<Run> run, const std::shared_ptr<tools::Server>& tools) {
  if (run) {
    run->server->Close();
    run->transport->Close();
  }
  // Also done without a run, so stopping a stopped service still stops the tunnel manager and
  // closes the tool server.
  tunnel_->Stop();
  if (tools) tools->Close();
  run.reset();  // the listener's port is free once this returns
}

// The caller holds lifecycle_. Moving run_ out under mu_ makes the service count as stopped at
// once, while tools_ keeps pointing at the closed tool server until the next start.
void Service::stopLocked() {
  std::shared_ptr<Run> run;
  std::shared_ptr<tools::Server> tools;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
    quickAuth_.reset();
    tools = tools_;
  }
  endRun(std::move(run), tools);
}

void Service::Stop() {
  std::lock_guard life(lifecycle_);
  stopLocked();
}

// Waiting for lifecycle_ lets a start in progress finish, and its run is then stopped here. A
// start that comes later sees quitting_ and fails.
void Service::Quit() {
  std::lock_guard life(lifecycle_);
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  stopLocked();
}

// Stop and Start each take lifecycle_, so it cannot be held across both. Another call may slip in
// between: after a Quit the Start fails, and after another Start it finds a run and succeeds
// without making one.
base::Result<void> Service::RestartIfRunning() {
  {
    std::lock_guard lock(mu_);
    if (!run_) return {};
  }
  Stop();
  return Start();
}

void Service::handleServeError(const net::Server* server, const base::Error& err) {
  std::lock_guard life(lifecycle_);
  std::shared_ptr<Run> run;
  std::shared_ptr<tools::Server> tools;
  {
    std::lock_guard lock(mu_);
    // The failed run may have been stopped or replaced while this call waited for lifecycle_;
    // comparing the server's address keeps a late failure from ending a newer run.
    if (!run_ || run_->server.get() != server) return;  // a newer run, or stopped already
    run = std::move(run_);
    quickAuth_.reset();
    lastError_ = err.Text();
    tools = tools_;
  }
  endRun(std::move(run), tools);
}

void Service::OnOAuthRequest(std::function<void(const quickoauth::NewRequest&)> announce) {
  std::lock_guard lock(mu_);
  announceRequest_ = std::move(announce);
}

std::string Service::BoundAddr() {
  std::lock_guard lock(mu_);
  return run_ ? run_->addr : std::string();
}

// The pointers carry no ownership, so they are good only until the run they came from ends.
Service::RunObjects Service::runObjects() {
  std::lock_guard lock(mu_);
  RunObjects o;
  if (run_) {
    o.http = run_->server.get();
    o.tools = run_->tools.get();
  }
  o.quickAuth = quickAuth_.get();
  return o;
}

}  // namespace desktop
