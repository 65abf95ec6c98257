#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "net/client_transport.h"
#include "platform/httpcall.h"

// The transport over the system's HTTP stack: its TLS, its certificate store.
// The total deadline and the caller's context end the call from a watcher.
namespace net::detail {

namespace {

class SystemTransport final : public Transport {
 public:
  explicit SystemTransport(ClientOptions o) : opt_(std::move(o)) {}

  std::string SetupError() const override {
    // The system's stack trusts its own store only; a private CA would have to
    // be installed there.
    if (!opt_.extraCAPem.empty()) return "tls: extra CA: not supported by this system's TLS";
    return "";
  }

  base::Result<Response> Send(const Target& target, const Outgoing& out, const base::Context& ctx,
                              std::chrono::steady_clock::time_point deadline, bool ctxDeadline) override {
    platform::HttpCallRequest req;
    req.tls = target.tls;
    req.host = target.host;
    unsigned port = 0;
    auto [end, ec] = std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
    if (ec != std::errc() || end != target.port.data() + target.port.size() || port > 65535) {
      return base::Fail("dial tcp " + target.hostPort + ": invalid port");
    }
    req.port = static_cast<std::uint16_t>(port);
    req.method = out.method;
    req.path = target.path;
    req.headers = out.headers;
    req.body = out.body;
    req.hasBody = out.hasBody;
    req.maxBodyBytes = opt_.maxBodyBytes;
    req.deadline = deadline;

    // The call runs on a thread of its own, so that the caller is answered at
    // its deadline or cancellation even when the system's stack does not let
    // go at once (Wine's stays in a TLS handshake until the peer speaks); the
    // thread finishes whenever the stack returns.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool finished = false, canceled = false;
      std::optional<base::Result<platform::HttpCallAnswer>> result;
      std::unique_ptr<platform::HttpCall> call = platform::HttpCall::Make();
    };
    auto sh = std::make_shared<Shared>();
    std::thread([sh, req = std::move(req)] {
      auto r = sh->call->Run(req);
      {
        std::lock_guard lock(sh->mu);
        sh->result.emplace(std::move(r));
        sh->finished = true;
      }
      sh->cv.notify_all();
    }).detach();
    auto onDone = ctx.OnDone([sh] {
      {
        std::lock_guard lock(sh->mu);
        sh->canceled = true;
      }
      sh->cv.notify_all();
    });
    std::unique_lock lock(sh->mu);
    const bool ended = sh->cv.wait_until(lock, deadline, [&] { return sh->finished || sh->canceled; });
    const bool canceled = sh->canceled && !sh->finished;
    const bool timedOut = !ended;
    std::optional<base::Result<platform::HttpCallAnswer>> outcome = std::move(sh->result);
    lock.unlock();
    onDone.reset();
    if (canceled || timedOut) sh->call->Abort();
    if (canceled) return base::Fail(*ctx.Err());
    if (timedOut && ctxDeadline) {
      return base::Fail(ctx.Err().value_or(base::Error("context deadline exceeded", base::kDeadlineExceeded)));
    }
    if (timedOut) return base::Fail("context deadline exceeded (Client.Timeout exceeded)", kTimeout);
    auto& r = *outcome;
    if (!r) {
      if (r.error().Is(platform::kHttpCallBodyTooLarge)) {
        return base::Fail("http: response body too large", kBodyTooLarge);
      }
      return base::Fail(r.error());
    }
    Response resp;
    resp.status = r->status;
    for (auto& [k, v] : r->headers) resp.headers.Add(std::move(k), std::move(v));
    resp.body = std::move(r->body);
    return resp;
  }

 private:
  const ClientOptions opt_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const ClientOptions& options) {
  return std::make_unique<SystemTransport>(options);
}

}  // namespace net::detail
