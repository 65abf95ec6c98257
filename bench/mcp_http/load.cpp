// Load generator for the MCP streamable-HTTP benchmark. Each client keeps one
// keep-alive connection, opens a session (initialize at protocol 2025-06-18,
// then notifications/initialized) and calls the tool `get_config` in a loop,
// one call at a time, timing each call from the first byte written to the last
// byte of the answer read. Every answer is checked: HTTP 200, a JSON-RPC result
// for the id sent, not a tool error.
//
//   mcp_http_load --url http://127.0.0.1:PORT/PATH --token T
//                 [--clients 1,16,64] [--seconds 10] [--warmup 2] [--threads 1]
//
// For each number of clients: a fresh set of sessions, `--warmup` seconds of
// calls that are not counted, then `--seconds` of counted ones; calls that
// start in the counted window and finish before it closes are counted. The
// sessions are then ended with DELETE. One line per number of clients:
//
//   clients=64 calls=123456 seconds=10.00 calls_per_s=12345.6 p50_us=... p99_us=... max_us=... errors=0 cpu_s=...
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
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  std::vector<int> clients = {1, 16, 64};
  double seconds = 10;
  double warmup = 2;
  int threads = 1;
};

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "mcp_http_load: " << why
            << "\nusage: mcp_http_load --url http://HOST:PORT/PATH --token T [--clients 1,16,64]"
               " [--seconds 10] [--warmup 2] [--threads 1]\n";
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
    } else {
      Usage("unknown argument " + a);
    }
  }
  if (!haveURL) Usage("--url is required");
  if (o.seconds <= 0) Usage("--seconds must be positive");
  return o;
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
  std::atomic<int> ready{0};  // clients whose session is open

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
  Client(asio::io_context& io, const Options& o, Run& run) : o_(o), run_(run), socket_(io), resolver_(io) {}

  asio::awaitable<void> Go() {
    auto self = shared_from_this();
    try {
      auto eps = co_await resolver_.async_resolve(o_.host, o_.port, asio::use_awaitable);
      co_await asio::async_connect(socket_, eps, asio::use_awaitable);
      socket_.set_option(tcp::no_delay(true));

      auto init = co_await Exchange(
          R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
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
      run_.ready++;

      std::vector<std::uint32_t> mine;
      mine.reserve(1 << 16);
      long id = 1;
      for (;;) {
        auto start = Clock::now();
        const Clock::time_point from{Clock::duration(run_.countFrom.load())};
        const Clock::time_point until{Clock::duration(run_.countUntil.load())};
        if (start >= until) break;
        std::string idText = std::to_string(id++);
        auto res = co_await Exchange(R"({"jsonrpc":"2.0","id":)" + idText +
                                         R"(,"method":"tools/call","params":{"name":"get_config","arguments":{}}})",
                                     true);
        auto end = Clock::now();
        std::string payload = Payload(res);
        if (res.result() != http::status::ok || !HasId(payload, idText) ||
            payload.find("\"result\"") == std::string::npos || payload.find("\"isError\":true") != std::string::npos) {
          run_.Fail("tools/call: HTTP " + std::to_string(res.result_int()) + " " + payload.substr(0, 300));
          continue;
        }
        if (start >= from && end <= until) {
          mine.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
        }
      }

      // Ending the session is not timed.
      http::request<http::string_body> del{http::verb::delete_, o_.path, 11};
      Headers(del, true);
      co_await http::async_write(socket_, del, asio::use_awaitable);
      http::response<http::string_body> res;
      co_await http::async_read(socket_, buf_, res, asio::use_awaitable);

      std::lock_guard lock(run_.mu);
      run_.latenciesUs.insert(run_.latenciesUs.end(), mine.begin(), mine.end());
    } catch (const std::exception& e) {
      run_.Fail(e.what());
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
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
};

Result RunOnce(const Options& o, int clients, double warmup, double seconds) {
  asio::io_context io(o.threads);
  Run run;
  std::vector<std::shared_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_shared<Client>(io, o, run);
    all.push_back(c);
    asio::co_spawn(io, c->Go(), asio::detached);
  }
  // A timer on the loop fixes the window once every session is open; until
  // then the clients already call (uncounted, as warm-up).
  asio::steady_timer timer(io);
  auto started = Clock::now();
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
  };
  poll();
  std::vector<std::jthread> extra;
  for (int t = 1; t < o.threads; ++t) extra.emplace_back([&] { io.run(); });
  io.run();
  extra.clear();

  Result r;
  auto& l = run.latenciesUs;
  std::sort(l.begin(), l.end());
  r.calls = static_cast<long>(l.size());
  r.perSecond = r.calls / seconds;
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
    std::printf("clients=%d calls=%ld seconds=%.2f calls_per_s=%.1f p50_us=%.0f p99_us=%.0f max_us=%.0f errors=%ld cpu_s=%.2f\n",
                n, r.calls, o.seconds, r.perSecond, r.p50, r.p99, r.max, r.errors, cpu);
    std::fflush(stdout);
    if (r.errors) {
      std::fprintf(stderr, "clients=%d: %ld failed calls; the first: %s\n", n, r.errors, r.firstError.c_str());
      status = 1;
    }
    if (r.calls == 0) status = 1;
  }
  return status;
}
