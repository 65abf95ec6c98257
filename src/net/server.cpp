// Accepting connections, admitting them up to the cap, shutting down, and the
// Server methods. The connection itself lives in connection.cpp, the event
// loops in loop_pool.cpp.
#include "net/server.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "net/server_internal.h"
#include "platform/memory.h"

namespace net {

// Runs on acceptStrand, which is why nextLoop needs no lock. The loop is picked before the accept
// because the new socket is bound to that loop's io_context; two loops take turns 0, 1, 0.
void Server::Impl::Accept() {
  Loop& loop = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(loop.io, [this, &loop](error_code ec, tcp::socket sock) { OnAccept(ec, std::move(sock), loop); });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket sock, Loop& loop) {
  bool stop;
  {
    std::lock_guard lock(mu);
    stop = closed || shuttingDown;
  }
  if (stop) {
    error_code ignored;
    if (!ec) sock.close(ignored);  // a failed accept hands over no socket
    EndServe(std::nullopt);
    return;
  }
  if (ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      EndServe(std::nullopt);
      return;
    }
    // Out of descriptors or buffers, or a connection reset before we took it:
    // wait a little and go on, as every other client still deserves service.
    retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5) : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
    retry.expires_after(retryDelay);
    retry.async_wait([this](error_code e) {
      if (e) {
        EndServe(std::nullopt);
        return;
      }
      Accept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  // The connection is made on its own loop's thread, so that what it
  // allocates lives among that loop's memory, not among the sockets' reactor
  // records the accepting thread allocates and asio keeps for reuse.
  asio::post(loop.io, [this, &loop, s = std::move(sock)]() mutable { Admit(std::move(s), loop); });
  Accept();
}

void Server::Impl::Admit(tcp::socket sock, Loop& loop) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu);
    if (closed || shuttingDown) {
      error_code ignored;
      sock.close(ignored);
      return;
    }
    if (opt.maxConnections > 0 && conns.size() - evicting >= opt.maxConnections) {
      // Full. Strangers that are idle or still sending their request give way
      // first, oldest first, so a crowd of slow uploads cannot keep out a
      // client that has shown a credential; then the oldest idle connection.
      std::shared_ptr<Conn> victim, idle;
      for (auto& x : conns) {
        if (x->evicting.load()) continue;
        bool waiting = x->Idle();
        if (!x->credentialed.load() && (waiting || x->phase.load() == kHeader || x->midBody.load())) {
          victim = x;
          break;
        }
        if (waiting && !idle) idle = x;
      }
      if (!victim) victim = idle;
      if (!victim) {
        error_code ignored;
        sock.close(ignored);
        return;
      }
      victim->evicting = true;
      ++evicting;
      victim->Post([](Conn& v) { v.CloseNow(); });
    }
    c = std::make_shared<Conn>(this, loop, std::move(sock));
    conns.push_back(c);
    c->self = std::prev(conns.end());
    peakConns = std::max(peakConns, conns.size());
  }
  c->Post([](Conn& conn) { conn.Start(); });
}

bool Server::Impl::TakeSource(const std::string& key) {
  std::lock_guard lock(sourcesMu);
  auto& n = sources[key];
  if (n >= opt.maxPerSource) {
    if (n == 0) sources.erase(key);
    return false;
  }
  ++n;
  return true;
}

void Server::Impl::GiveSource(const std::string& key) {
  std::lock_guard lock(sourcesMu);
  auto it = sources.find(key);
  if (it == sources.end()) return;
  if (--it->second == 0) sources.erase(it);
}

void Server::Impl::Forget(Conn* c) {
  bool trim = false;
  {
    std::lock_guard lock(mu);
    if (c->self != std::list<std::shared_ptr<Conn>>::iterator{}) {
      if (c->evicting.load()) --evicting;
      conns.erase(c->self);
      c->self = {};
    }
    // A crowd of connections is leaving (the count has halved from its peak):
    // once it has gone, give back the memory it freed, which the allocator
    // would otherwise keep resident for good.
    if (peakConns >= conns.size() + kTrimDrop && conns.size() <= peakConns / 2) {
      peakConns = conns.size();
      trim = !trimPending && !closed && !shuttingDown;
      trimPending = trimPending || trim;
    }
    cv.notify_all();
  }
  if (trim) asio::post(acceptStrand, [this] { ScheduleTrim(0); });
}

// On the accepting thread: a second after a crowd began to leave, when the
// connections closed meanwhile have let go of their memory too, and again a
// while later, when what was made beside them (log lines, tokens) has turned
// over and freed more of the pages they spread over.
void Server::Impl::ScheduleTrim(std::size_t step) {
  trimTimer.expires_after(kTrimDelays[step]);
  trimTimer.async_wait([this, step](error_code ec) {
    if (ec) {
      std::lock_guard lock(mu);
      trimPending = false;
      return;
    }
    platform::ReturnFreeMemory();
    if (step + 1 < std::size(kTrimDelays)) {
      ScheduleTrim(step + 1);
      return;
    }
    std::lock_guard lock(mu);
    trimPending = false;
  });
}

// The first call decides what Serve returns; later ones are ignored. No error means an ordinary
// stop, reported as kServerClosed. The caller must not hold mu.
void Server::Impl::EndServe(std::optional<base::Error> err) {
  std::lock_guard lock(mu);
  if (serveEnded) return;
  serveEnded = true;
  serveError = std::move(err);
  cv.notify_all();
}

void Server::Impl::StopAccepting() {
  draining = true;
  asio::post(acceptStrand, [this] {
    error_code ec;
    acceptor.close(ec);
    retry.cancel();
    trimTimer.cancel();
  });
  EndServe(std::nullopt);
}

void Server::Impl::CloseAll() {
  std::lock_guard lock(mu);
  // Post only queues the close, so no CloseNow runs here while mu is held and the list is being
  // walked.
  for (auto& c : conns) c->Post([](Conn& conn) { conn.CloseNow(); });
}

void Server::Impl::CloseIdle() {
  std::lock_guard lock(mu);
  for (auto& c : conns) {
    if (c->Idle()) c->Post([](Conn& conn) {
        // A request may have begun between the first check and this one on the strand; such a
        // connection is left to finish.
        if (conn.Idle()) conn.CloseNow();
      });
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  Close();
  // The acceptor's close was posted by Close; the accepting thread runs it and
  // the aborted accept, then has nothing left.
  std::thread accepting;
  {
    std::lock_guard lock(impl_->poolMu);
    impl_->acceptWork.reset();
    accepting = std::move(impl_->acceptThread);
  }
  if (accepting.joinable()) accepting.join();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  }
  // Every socket is closed, so every pending operation completes, handlers
  // included; the loop threads return once the last one has.
  {
    std::lock_guard lock(impl_->poolMu);
    impl_->stopping = true;
  }
  if (impl_->watchdog.joinable()) {
    impl_->watchdog.request_stop();
    impl_->watchdog.join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->poolMu);
    for (auto& loop : impl_->loops) {
      loop->work.reset();
      for (auto& t : loop->threads) threads.push_back(std::move(t));
      loop->threads.clear();
    }
  }
  for (auto& t : threads) t.join();
}

base::Result<void> Server::Serve(Listener listener) {
  if (!listener.Valid()) return base::Fail("http: listener is closed");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->shuttingDown) return base::Fail(std::string(kServerClosedText), kServerClosed);
    if (impl_->serving) return base::Fail("http: server is already serving");
    // Never reset, so a server takes one listener in its life, even if adopting the socket then
    // fails.
    impl_->serving = true;
  }
  bool v6 = listener.IsV6();
  auto handle = listener.Release();
  error_code ec;
  impl_->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(handle), ec);
  if (ec) return base::Fail("http: " + ec.message());
  impl_->StartThreads();
  asio::post(impl_->acceptStrand, [impl = impl_.get()] { impl->Accept(); });
  std::unique_lock lock(impl_->mu);
  // The predicate also covers an EndServe that came before this wait.
  impl_->cv.wait(lock, [&] { return impl_->serveEnded; });
  if (impl_->serveError) return base::Fail(*impl_->serveError);
  return base::Fail(std::string(kServerClosedText), kServerClosed);
}

base::Result<void> Server::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
  }
  impl_->StopAccepting();
  for (;;) {
    // Repeated on every pass, because connections turn idle as their requests finish. The 20 ms
    // bound on the wait also limits how late an ended ctx is noticed.
    impl_->CloseIdle();
    {
      std::unique_lock lock(impl_->mu);
      if (impl_->conns.empty()) return {};
      impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
      if (impl_->conns.empty()) return {};
    }
    if (ctx.Done()) {
      Close();
      return base::Fail(*ctx.Err());
    }
  }
}

// Only posts the closes and does not wait for handlers; the destructor does that. Calling it
// again, or after Shutdown, is harmless.
void Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->StopAccepting();
  impl_->CloseAll();
  bool started;
  {
    std::lock_guard lock(impl_->poolMu);
    started = impl_->started;
  }
  if (!started) {
    // Never served: nothing runs the strands, so close right here.
    std::lock_guard lock(impl_->mu);
    impl_->conns.clear();
  }
}

// Includes connections being evicted, so it can briefly exceed maxConnections.
std::size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

int Server::Threads() const {
  std::lock_guard lock(impl_->poolMu);
  int n = 0;
  for (auto& loop : impl_->loops) n += loop->running.load();
  return n;
}

}  // namespace net
