// Load generator for the MCP streamable-HTTP benchmark. Each client keeps one
// keep-alive connection, opens a session (initialize at protocol 2025-06-18,
// then notifications/initialized) and calls one tool in a loop, one call at a
// time, timing each call from the first byte written to the last byte of the
// answer read. Every request carries an id no other request of the process
// used. Every answer is checked: HTTP 200, a JSON-RPC result for the id sent,
// not a tool error, and for `read_file` the whole file as its text.
//
//   mcp_http_load --url http://127.0.0.1:PORT/PATH --token T
//                 [--tool get_config | --tool read_file --file PATH]
//                 [--clients 1,16,64,256] [--sessions 64] [--seconds 10] [--warmup 2]
//                 [--threads 1] [--server-pid PID] [--calls N]
//
// Client i opens session i when i < --sessions; a client beyond that shares
// session i % --sessions with the client that opened it, on a connection of its
// own (our server lets one principal hold 64 sessions, and every client here
// is the same principal). Only a session's opener ends it, once every client
// has stopped calling.
//
// For each number of clients: a fresh set of sessions, `--warmup` seconds of
// calls that are not counted, then `--seconds` of counted ones; calls that
// start in the counted window and finish before it closes are counted. The
// sessions are then ended with DELETE. One line per number of clients:
//
//   clients=64 calls=123456 seconds=10.00 calls_per_s=12345.6 p50_us=... p99_us=... max_us=... errors=0 cpu_s=...
//
// With --server-pid, the server's user + system time is read from
// /proc/PID/stat when the counted window opens and when it closes, and the line
// adds server_cpu_us_per_call (that CPU over the calls counted), server_hwm_kb
// and server_threads as they are when the window closes.
//
// With --calls N there is no window: the clients make N calls in all, no
// warm-up, and the line reports them (for a profiler attached to the server,
// which then sees N calls plus each session's three requests).
//
// The clients share `--threads` event-loop threads (1 by default, so that the
// generator takes at most one of the machine's cores from the server).
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::string path = "/";
  std::string token;
  std::vector<int> clients = {1, 16, 64, 256};
  double seconds = 10;
  double warmup = 2;
  int threads = 1;
  std::string tool = "get_config";
  std::string file;      // read_file: the file asked for
  std::string expected;  // read_file: its contents as a JSON string body, without the quotes
  long serverPid = 0;
  long calls = 0;  // > 0: this many calls in all instead of a time window
  int sessions = 64;  // at most this many sessions; more clients share them
};

// The file's bytes as they stand between the quotes of a JSON string. The
// benchmark's file holds printable ASCII and newlines only, which every JSON
// writer spells the same way; anything else is refused rather than guessed.
std::string JsonBody(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      out += c;
    } else {
      return {};
    }
  }
  return out;
}

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "mcp_http_load: " << why
            << "\nusage: mcp_http_load --url http://HOST:PORT/PATH --token T [--tool get_config | --tool read_file --file PATH]"
               " [--clients 1,16,64,256] [--sessions 64] [--seconds 10] [--warmup 2] [--threads 1] [--server-pid PID] [--calls N]\n";
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  bool haveURL = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--url") {
      const std::string scheme = "http://";
      if (v.rfind(scheme, 0) != 0) Usage("only http:// URLs");
      std::string rest = v.substr(scheme.size());
      auto slash = rest.find('/');
      std::string hostport = rest.substr(0, slash);
      o.path = slash == std::string::npos ? "/" : rest.substr(slash);
      auto colon = hostport.rfind(':');
      if (colon == std::string::npos) Usage("the URL needs a port");
      o.host = hostport.substr(0, colon);
      o.port = hostport.substr(colon + 1);
      haveURL = true;
    } else if (a == "--token") {
      o.token = v;
    } else if (a == "--clients") {
      o.clients.clear();
      size_t pos = 0;
      while (pos <= v.size()) {
        auto comma = v.find(',', pos);
        std::string part = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int n = std::atoi(part.c_str());
        if (n <= 0) Usage("bad --clients " + v);
        o.clients.push_back(n);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else if (a == "--seconds") {
      o.seconds = std::atof(v.c_str());
    } else if (a == "--warmup") {
      o.warmup = std::atof(v.c_str());
    } else if (a == "--threads") {
      o.threads = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--tool") {
      if (v != "get_config" && v != "read_file") Usage("--tool is get_config or read_file");
      o.tool = v;
    } else if (a == "--file") {
      o.file = v;
    } else if (a == "--server-pid") {
      o.serverPid = std::atol(v.c_str());
    } else if (a == "--sessions") {
      o.sessions = std::atoi(v.c_str());
      if (o.sessions <= 0) Usage("bad --sessions " + v);
    } else if (a == "--calls") {
      o.calls = std::atol(v.c_str());
      if (o.calls <= 0) Usage("bad --calls " + v);
    } else {
      Usage("unknown argument " + a);
    }
  }
  if (!haveURL) Usage("--url is required");
  if (o.seconds <= 0) Usage("--seconds must be positive");
  if (o.tool == "read_file") {
    if (o.file.empty()) Usage("read_file needs --file");
    std::ifstream f(o.file, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    if (!f || text.str().empty()) Usage("cannot read " + o.file);
    o.expected = JsonBody(text.str());
    if (o.expected.empty()) Usage(o.file + " must hold printable ASCII and newlines only, without \" \\ < > &");
  }
  return o;
}

// Ids for every request of the process, so that no two requests (in any
// session) carry the same one.
std::atomic<long> nextId{1};

// A server process's user + system time in clock ticks, or -1.
long ServerTicks(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// One "Key:   N ..." line of /proc/PID/status, or -1.
long StatusField(long pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// What one run of N clients shares: its time window, the counted latencies
// and the failures.
struct Run {
  // Set once on the loop when every session is open; read by every client.
  std::atomic<Clock::rep> countFrom{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> countUntil{Clock::time_point::max().time_since_epoch().count()};
  std::mutex mu;
  std::vector<std::uint32_t> latenciesUs;  // merged from the clients at their end
  std::atomic<long> errors{0};
  std::mutex errMu;
  std::string firstError;
  size_t clients = 0;
  std::atomic<int> ready{0};  // clients whose session is open
  std::atomic<long> remaining{0};  // --calls: calls still to start
  std::atomic<int> stopped{0};     // clients done calling, failed ones included
  // The sessions' ids, each written once by its opener before it sets `open`.
  struct Session {
    std::string id;
    std::atomic<bool> open{false};
    std::atomic<bool> failed{false};
  };
  std::vector<Session> sessions;
  long ticksFrom = -1, ticksUntil = -1, hwmKb = -1, threads = -1;  // the server, at the window's ends

  void Fail(const std::string& what) {
    if (errors.fetch_add(1) == 0) {
      std::lock_guard lock(errMu);
      firstError = what;
    }
  }
};

// The JSON-RPC answer of an HTTP reply: the body, or the data of the first
// SSE event when the server chose to stream.
std::string Payload(const http::response<http::string_body>& res) {
  const auto& body = res.body();
  auto ct = res[http::field::content_type];
  if (ct.find("text/event-stream") == std::string_view::npos) return body;
  auto at = body.find("data:");
  while (at != std::string::npos) {
    auto end = body.find('\n', at);
    std::string data = body.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
    while (!data.empty() && (data.front() == ' ')) data.erase(0, 1);
    while (!data.empty() && (data.back() == '\r')) data.pop_back();
    if (!data.empty()) return data;
    at = body.find("data:", at + 5);
  }
  return {};
}

// Whether the JSON-RPC message carries this numeric id.
bool HasId(const std::string& payload, const std::string& id) {
  const std::string key = "\"id\":" + id;
  for (auto at = payload.find(key); at != std::string::npos; at = payload.find(key, at + 1)) {
    auto next = at + key.size();
    if (next >= payload.size() || payload[next] < '0' || payload[next] > '9') return true;
  }
  return false;
}

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, const Options& o, Run& run, int index)
      : o_(o), run_(run), slot_(run.sessions[static_cast<size_t>(index) % run.sessions.size()]),
        opener_(static_cast<size_t>(index) < run.sessions.size()), socket_(io), resolver_(io) {}

  asio::awaitable<void> Go() {
    auto self = shared_from_this();
    bool counted = false;  // in run_.stopped
    try {
      auto eps = co_await resolver_.async_resolve(o_.host, o_.port, asio::use_awaitable);
      co_await asio::async_connect(socket_, eps, asio::use_awaitable);
      socket_.set_option(tcp::no_delay(true));
      if (opener_) {
        co_await Open();
      } else {
        asio::steady_timer wait(socket_.get_executor());
        for (int i = 0; i < 10000 && !slot_.open.load(std::memory_order_acquire); ++i) {
          if (slot_.failed.load()) throw std::runtime_error("the shared session did not open");
          wait.expires_after(std::chrono::milliseconds(1));
          co_await wait.async_wait(asio::use_awaitable);
        }
        if (!slot_.open.load(std::memory_order_acquire)) throw std::runtime_error("the shared session did not open in 10 s");
        session_ = slot_.id;
      }
      run_.ready++;

      std::vector<std::uint32_t> mine;
      mine.reserve(1 << 16);
      const std::string arguments = o_.tool == "read_file" ? R"({"path":")" + JsonBody(o_.file) + R"("})" : "{}";
      for (;;) {
        if (o_.calls > 0 && run_.remaining.fetch_sub(1) <= 0) break;
        auto start = Clock::now();
        const Clock::time_point from{Clock::duration(run_.countFrom.load())};
        const Clock::time_point until{Clock::duration(run_.countUntil.load())};
        if (start >= until) break;
        std::string idText = std::to_string(nextId++);
        auto res = co_await Exchange(R"({"jsonrpc":"2.0","id":)" + idText + R"(,"method":"tools/call","params":{"name":")" +
                                         o_.tool + R"(","arguments":)" + arguments + "}}",
                                     true);
        auto end = Clock::now();
        std::string payload = Payload(res);
        if (res.result() != http::status::ok || !HasId(payload, idText) ||
            payload.find("\"result\"") == std::string::npos || payload.find("\"isError\":true") != std::string::npos ||
            (!o_.expected.empty() && payload.find("\"" + o_.expected + "\"") == std::string::npos)) {
          run_.Fail("tools/call: HTTP " + std::to_string(res.result_int()) + " " + payload.substr(0, 300));
          continue;
        }
        if (start >= from && end <= until) {
          mine.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
        }
      }
      {
        std::lock_guard lock(run_.mu);
        run_.latenciesUs.insert(run_.latenciesUs.end(), mine.begin(), mine.end());
      }
      run_.stopped++;
      counted = true;

      if (opener_) {
        // Ending the session is not timed, and waits for the clients sharing it.
        asio::steady_timer wait(socket_.get_executor());
        for (int i = 0; i < 10000 && run_.stopped.load() < static_cast<int>(run_.clients); ++i) {
          wait.expires_after(std::chrono::milliseconds(1));
          co_await wait.async_wait(asio::use_awaitable);
        }
        http::request<http::string_body> del{http::verb::delete_, o_.path, 11};
        Headers(del, true);
        co_await http::async_write(socket_, del, asio::use_awaitable);
        http::response<http::string_body> res;
        co_await http::async_read(socket_, buf_, res, asio::use_awaitable);
      }
    } catch (const std::exception& e) {
      if (opener_ && !slot_.open.load()) slot_.failed = true;
      if (!counted) run_.stopped++;
      run_.Fail(e.what());
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::awaitable<void> Open() {
    auto init = co_await Exchange(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(nextId++) +
            R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"mcp-http-load","version":"1.0.0"}}})",
        false);
    if (init.result() != http::status::ok) throw std::runtime_error("initialize: HTTP " + std::to_string(init.result_int()));
    session_ = std::string(init["Mcp-Session-Id"]);
    if (session_.empty()) throw std::runtime_error("initialize: no Mcp-Session-Id");
    if (Payload(init).find("\"result\"") == std::string::npos) throw std::runtime_error("initialize: " + init.body());

    auto note = co_await Exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true);
    if (note.result() != http::status::accepted) {
      throw std::runtime_error("notifications/initialized: HTTP " + std::to_string(note.result_int()));
    }
    slot_.id = session_;
    slot_.open.store(true, std::memory_order_release);
  }

  template <class Req>
  void Headers(Req& req, bool inSession) {
    req.set(http::field::host, o_.host + ":" + o_.port);
    req.set(http::field::authorization, "Bearer " + o_.token);
    req.set(http::field::accept, "application/json, text/event-stream");
    if (inSession) {
      req.set("Mcp-Session-Id", session_);
      req.set("MCP-Protocol-Version", "2025-06-18");
    }
  }

  asio::awaitable<http::response<http::string_body>> Exchange(std::string body, bool inSession) {
    http::request<http::string_body> req{http::verb::post, o_.path, 11};
    Headers(req, inSession);
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    co_await http::async_write(socket_, req, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    co_await http::async_read(socket_, buf_, parser, asio::use_awaitable);
    co_return parser.release();
  }

  const Options& o_;
  Run& run_;
  Run::Session& slot_;
  const bool opener_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  beast::flat_buffer buf_;
  std::string session_;
};

struct Result {
  long calls = 0;
  double perSecond = 0;
  double p50 = 0, p99 = 0, max = 0;
  long errors = 0;
  std::string firstError;
  double serverCpuPerCallUs = -1;
  long serverHwmKb = -1, serverThreads = -1;
};

Result RunOnce(const Options& o, int clients, double warmup, double seconds) {
  asio::io_context io(o.threads);
  Run run;
  run.clients = static_cast<size_t>(clients);
  run.sessions = std::vector<Run::Session>(static_cast<size_t>(std::min(clients, o.sessions)));
  const auto runStart = Clock::now();
  if (o.calls > 0) {
    run.remaining = o.calls;
    run.countFrom = Clock::time_point::min().time_since_epoch().count();
  }
  std::vector<std::shared_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_shared<Client>(io, o, run, i);
    all.push_back(c);
    asio::co_spawn(io, c->Go(), asio::detached);
  }
  // A timer on the loop fixes the window once every session is open; until
  // then the clients already call (uncounted, as warm-up).
  asio::steady_timer timer(io);
  asio::steady_timer edge(io);  // the server's CPU at the window's opening, then at its close
  auto started = Clock::now();
  auto sampleServer = [&](long& ticks) {
    if (o.serverPid > 0) ticks = ServerTicks(o.serverPid);
  };
  std::function<void()> poll = [&] {
    if (run.ready.load() < clients && Clock::now() - started < std::chrono::seconds(10) && run.errors.load() == 0) {
      timer.expires_after(std::chrono::milliseconds(5));
      timer.async_wait([&](const beast::error_code&) { poll(); });
      return;
    }
    auto now = Clock::now();
    auto from = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (run.ready.load() < clients) until = now;  // a session failed: stop at once
    run.countFrom = from.time_since_epoch().count();
    run.countUntil = until.time_since_epoch().count();
    if (until == now) return;
    edge.expires_at(from);
    edge.async_wait([&, until](const beast::error_code&) {
      sampleServer(run.ticksFrom);
      edge.expires_at(until);
      edge.async_wait([&](const beast::error_code&) {
        sampleServer(run.ticksUntil);
        if (o.serverPid > 0) {
          run.hwmKb = StatusField(o.serverPid, "VmHWM");
          run.threads = StatusField(o.serverPid, "Threads");
        }
      });
    });
  };
  if (o.calls == 0) poll();
  std::vector<std::jthread> extra;
  for (int t = 1; t < o.threads; ++t) extra.emplace_back([&] { io.run(); });
  io.run();
  extra.clear();

  Result r;
  auto& l = run.latenciesUs;
  std::sort(l.begin(), l.end());
  r.calls = static_cast<long>(l.size());
  if (o.calls > 0) seconds = std::chrono::duration<double>(Clock::now() - runStart).count();
  r.perSecond = r.calls / seconds;
  if (run.ticksFrom >= 0 && run.ticksUntil >= run.ticksFrom && r.calls > 0) {
    r.serverCpuPerCallUs = static_cast<double>(run.ticksUntil - run.ticksFrom) / static_cast<double>(sysconf(_SC_CLK_TCK)) *
                           1e6 / static_cast<double>(r.calls);
  }
  r.serverHwmKb = run.hwmKb;
  r.serverThreads = run.threads;
  auto pct = [&](double p) {
    if (l.empty()) return 0.0;
    size_t i = static_cast<size_t>(p * static_cast<double>(l.size() - 1) + 0.5);
    return static_cast<double>(l[std::min(i, l.size() - 1)]);
  };
  r.p50 = pct(0.50);
  r.p99 = pct(0.99);
  r.max = l.empty() ? 0 : l.back();
  r.errors = run.errors.load();
  r.firstError = run.firstError;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  int status = 0;
  for (int n : o.clients) {
    const std::clock_t cpu0 = std::clock();
    Result r = RunOnce(o, n, o.warmup, o.seconds);
    // The generator's own CPU (all its threads), so that a script can tell
    // what else ran on the machine.
    const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    std::printf("clients=%d calls=%ld seconds=%.2f calls_per_s=%.1f p50_us=%.0f p99_us=%.0f max_us=%.0f errors=%ld cpu_s=%.2f",
                n, r.calls, o.calls > 0 ? r.calls / r.perSecond : o.seconds, r.perSecond, r.p50, r.p99, r.max, r.errors, cpu);
    if (o.serverPid > 0) {
      std::printf(" server_cpu_us_per_call=%.1f server_hwm_kb=%ld server_threads=%ld", r.serverCpuPerCallUs, r.serverHwmKb,
                  r.serverThreads);
    }
    std::printf("\n");
    std::fflush(stdout);
    if (r.errors) {
      std::fprintf(stderr, "clients=%d: %ld failed calls; the first: %s\n", n, r.errors, r.firstError.c_str());
      status = 1;
    }
    if (r.calls == 0) status = 1;
  }
  return status;
}
