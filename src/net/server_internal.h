#pragma once
// The server's parts, shared by the files that make it up: server.cpp (accept,
// shutdown, the Server methods), loop_pool.cpp (event loops and their
// watchdog), connection.cpp (the connection state machine), exchange.cpp (the
// handler's side of a request: response framing and body reads) and
// request_head.cpp (head checks and the in-memory parse).
//
// Asio only: Beast's parsers are kept out of this header (Conn holds them
// behind a pointer), so only connection.cpp and request_head.cpp compile
// Beast's HTTP headers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/context.h"
#include "base/result.h"
#include "net/http.h"
#include "net/server.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// Unread request bodies up to this size are read and dropped so the connection
// can stay open; larger ones close it.
inline constexpr std::int64_t kMaxDiscard = 256 * 1024;

enum Phase : int { kNew, kIdle, kHeader, kActive, kClosed };

class Conn;
struct LoopSlot;

// One request and its response, shared by the handler's thread and the
// connection's strand. Each field has one owner at a time, named below; a hand
// over between them always goes through a post to the strand or a Waiter, which
// orders the accesses. The one field both sides may write at any moment,
// closeAfter, is atomic.
class Exchange : public ResponseWriter, public BodySource, public std::enable_shared_from_this<Exchange> {
 public:
  // Set by the strand before the handler starts; read-only afterwards.
  std::shared_ptr<Conn> conn;
  bool isHead = false, http10 = false, keepAlive = false;
  std::int64_t contentLength = 0;
  base::Context ctx;
  base::CancelFunc cancel;  // thread-safe to call
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();
  // The strand's alone.
  bool expectContinue = false;
  // Set by the strand before the handler starts; read-only afterwards: the
  // preread stopped part way through a long chunked body, whose parser holds
  // what came so far.
  bool partialPreread = false;
  // Written by the strand while a read it was handed runs (the handler waits for
  // it) and by the handler under mu_; read by the strand after the handler has
  // finished (Finish posts to the strand).
  bool bodyDone = false;     // the whole body has been read (or there is none)
  // The handler's, under mu_; the strand reads them after Finish.
  bool readStarted = false;  // a body read was attempted
  bool needDiscard = false;  // drop the unread body after the response
  // A small body the strand read before the handler started (or the failure
  // of that read); the handler's, under mu_, once it runs.
  std::optional<base::Result<std::string>> preread;
  bool prereadTaken = false;
  // Either side, at any time: the strand when the client leaves or a read fails,
  // the handler while it frames the response.
  std::atomic<bool> closeAfter{false};  // the connection ends with this response

  net::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override;
  base::Result<std::string> Read(std::size_t limit) override;
  void ContextWanted() override;
  bool FromRelay() override;
  void Credentialed() override;

  // After the handler returned: sends what is left and hands the connection on.
  void Finish();
  // The handler failed: nothing more is sent and the connection closes.
  void Abort() {
    std::lock_guard lock(mu_);
    failed_ = true;
    failure_ = base::Error("http: handler failed", kConnectionLost);
  }

 private:
  base::Result<void> FlushLocked(bool final);
  std::string Head(bool final);
  bool BodyAllowed() const { return !isHead && status_ != 204 && status_ != 304; }

  // The handler's, under mu_.
  std::mutex mu_;
  net::Headers headers_, sent_;
  int status_ = 0;
  bool headSent_ = false, chunked_ = false, closeDelimited_ = false, failed_ = false;
  std::int64_t declared_ = -1, written_ = 0;
  base::Error failure_;
  std::string pending_;
};

// One event loop: an io_context normally run by one thread, so that its
// connections never contend for a lock with another thread's. A loop gets a
// second thread only while its first is stuck in a handler.
struct Loop {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::shared_ptr<LoopSlot>> slots;
  std::vector<std::thread> threads;
  std::atomic<int> running{0};  // changed under poolMu, read anywhere
};

// One event-loop thread's state, read by the watchdog.
struct LoopSlot {
  std::atomic<std::int64_t> handlerSince{0};  // steady-clock ns; 0 when not in a handler
  std::atomic<bool> leave{false};
  std::atomic<bool> finished{false};
};

class Server::Impl {
 public:
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opt(FixOptions(o)), loops(MakeLoops(opt.threads)),
        acceptStrand(asio::make_strand(acceptIo)),
        acceptor(acceptStrand),
        retry(acceptStrand),
        trimTimer(acceptStrand) {}

  static ServerOptions FixOptions(ServerOptions o) {
    if (o.threads < 1) o.threads = DefaultEventLoops();
    o.threads = std::min(o.threads, kMaxEventLoops);
    return o;
  }
  static int DefaultEventLoops();  // loop_pool.cpp
  static std::vector<std::unique_ptr<Loop>> MakeLoops(int n) {
    std::vector<std::unique_ptr<Loop>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<Loop>());
    return v;
  }

  // loop_pool.cpp
  void StartThreads();
  // Runs a handler on the event loop; see RunLoop and Watchdog.
  void RunHandler(Loop& loop, std::function<void()> fn);
  void SpawnLoopThread(Loop& loop);  // caller holds poolMu
  void RunLoop(Loop& loop, std::shared_ptr<LoopSlot> slot);
  void Watchdog(std::stop_token stop);

  // server.cpp
  void Accept();
  void OnAccept(error_code ec, tcp::socket sock, Loop& loop);
  void Admit(tcp::socket sock, Loop& loop);
  void Forget(Conn* c);
  void EndServe(std::optional<base::Error> err);
  // No new connections, no keep-alive; Serve returns.
  void StopAccepting();
  void CloseAll();
  void CloseIdle();

  Handler handler;
  ServerOptions opt;
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t nextLoop = 0;  // round robin over the loops for new connections
  // Accepting has a thread of its own, so a loop busy in a handler never holds
  // up an accept, and so the reactor record of each socket it accepts (asio
  // keeps them for reuse as long as the loop lives) is not made among a loop's
  // short-lived connection memory, where after a crowd left each kept a page
  // of it resident.
  asio::io_context acceptIo{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> acceptWork;  // under poolMu
  std::thread acceptThread;  // under poolMu
  Strand acceptStrand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::milliseconds retryDelay{0};
  void ScheduleTrim(std::size_t step);  // on acceptStrand
  asio::steady_timer trimTimer;  // acceptStrand's
  static constexpr std::chrono::seconds kTrimDelays[] = {std::chrono::seconds(1), std::chrono::seconds(10)};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;  // oldest first
  std::size_t evicting = 0;  // of conns, those already told to close to make room
  // The most connections held since a crowd last left; see Forget. A drop of
  // fewer than kTrimDrop is not worth a pass over the heap.
  std::size_t peakConns = 0;
  bool trimPending = false;  // a trim is scheduled on acceptStrand
  static constexpr std::size_t kTrimDrop = 64;

  // Requests in progress per source (see ServerOptions::maxPerSource); taken
  // and given back by the connections' strands, under sourcesMu.
  bool TakeSource(const std::string& key);
  void GiveSource(const std::string& key);
  std::mutex sourcesMu;
  std::unordered_map<std::string, std::size_t> sources;

  // Event-loop threads. Handlers run on them directly (no hand-over to
  // another thread, which cost more than a small request itself); when every
  // loop thread has been inside a handler for a while, the watchdog adds one,
  // and surplus threads leave when their handler returns.
  std::mutex poolMu;
  std::condition_variable_any poolCv;
  bool started = false;
  std::atomic<int> busy{0};
  std::atomic<bool> watchdogIdle{false};
  bool stopping = false;
  std::jthread watchdog;
  bool serving = false, serveEnded = false, closed = false, shuttingDown = false;
  std::optional<base::Error> serveError;
  std::atomic<bool> draining{false};

};

// One connection, driven by its strand. Each field names its owner, as on
// Exchange; the server reaches a connection only through Post, Idle and the
// fields it owns under its mu.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl* s, Loop& l, tcp::socket sock);
  ~Conn();

  // Set at construction; read-only afterwards.
  Server::Impl* srv;
  Loop& loop;
  // Written by the strand; read from any thread (Idle).
  std::atomic<int> phase{kNew};
  // The server's, under its mu: set when this connection is told to close to
  // make room (Admit), read when it leaves the list (Forget).
  std::atomic<bool> evicting{false};
  // The server's, under its mu: this connection's place in conns; reset when
  // it leaves.
  std::list<std::shared_ptr<Conn>>::iterator self;
  // Written by the handler (Credentialed); read by Admit from any thread. A
  // request on this connection presented a valid credential. It stays set: the
  // next request's credential is checked only once its body is in, and until
  // then the connection must not count as a stranger's.
  std::atomic<bool> credentialed{false};
  // Written by the strand; read by Admit: a request's body is still being read.
  std::atomic<bool> midBody{false};

  // Any thread: whether the peer is the believed relay (asked once).
  bool FromRelay();

  void Start();

  // Posts f onto the strand. Any thread.
  template <class F>
  void Post(F&& f) {
    asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  }

  // The rest runs on the strand.
  void CloseNow();
  void Send(std::shared_ptr<std::string> data, std::function<void(base::Result<void>)> done);
  void ReadBody(std::shared_ptr<Exchange> ex, std::size_t limit, std::function<void(base::Result<std::string>)> done);
  void ResponseDone(std::shared_ptr<Exchange> ex);
  // The handler wants its context: watch for the client leaving once the
  // body is in (a body being read is watched by the read itself).
  void WantContext(const std::shared_ptr<Exchange>& ex);
  // Any thread.
  bool Idle() const { int p = phase.load(); return p == kNew || p == kIdle; }

 private:
  struct Reading;  // Beast's buffer and parsers; see connection.cpp

  void ReadHeader();
  void WaitNext();
  void WaitReadable();
  void OnHeader(error_code ec);
  void Dispatch();
  void StartHandler(std::shared_ptr<Exchange> ex, Request::Parts parts);
  void Reject(int status, std::string_view detail);
  void LingerClose();
  void Watch();
  void SendSlice(std::shared_ptr<std::string> data, std::size_t off, std::function<void(base::Result<void>)> done);
  // Reads until the body is whole (done), or, when `enough` is given, until a
  // preread has taken enough of a long body (enough; the handler reads on).
  void ReadBodySome(std::size_t limit, std::function<void(base::Result<std::string>)> done,
                    std::function<void()> enough);
  void Discard();
  void SetDeadline(Clock::time_point t);
  void Arm(Clock::time_point t);

  // Set at construction; read-only afterwards.
  Strand strand_;
  // The strand's alone, all of them.
  tcp::socket sock_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max(), armed_ = Clock::time_point::max();
  std::uint64_t timerGen_ = 0;
  std::unique_ptr<Reading> rd_;  // the pointer is set at construction
  std::shared_ptr<Exchange> ex_;
  // Set by Start on the strand before any request exists; read-only afterwards.
  std::string remote_, local_;
  // Any thread: -1 not asked yet, else the answer of relayPeer.
  std::atomic<int> relay_{-1};
  // The strand's: the source whose count the request at hand holds, or "".
  std::string source_;
  void ReleaseSource();
  bool watching_ = false;
  bool contextWanted_ = false;
  Clock::time_point requestStart_;
};

}  // namespace net
