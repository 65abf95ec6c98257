#include "mcp/stdio.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/stdio.h"

namespace mcp {

namespace {

class Transport {
 public:
  Transport(Server& server, const base::Context& ctx, StdioOptions opts)
      : server_(server), opts_(std::move(opts)), parent_(ctx), session_(*this) {
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  }

  base::Result<void> Run() {
    auto in = platform::StdinReader::Open();
    out_ = platform::StdoutWriter::Open();
    // Only a shutdown interrupts the streams; the end of input lets the answers
    // still due be written.
    auto stop = parent_.OnDone([&] {
      in->Interrupt();
      out_->Interrupt();
      {
        std::lock_guard l(mu_);
        stopping_ = true;
      }
      space_.notify_all();
    });
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < opts_.workers; ++i) workers.emplace_back([this] { Work(); });

    base::Result<void> result = ReadLoop(*in);

    // Input is over: work in progress is cancelled (its processes end with it),
    // whatever is still queued is answered quickly, then the workers stop.
    cancel_();
    {
      std::lock_guard l(mu_);
      inputDone_ = true;
    }
    cv_.notify_all();
    // A client that closed its input but never reads the answers still due
    // cannot keep the program: after a grace period the writes give up.
    auto [grace, endGrace] = base::WithTimeout(base::Context(), opts_.drainGrace);
    auto giveUp = grace.OnDone([&] { out_->Interrupt(); });
    workers.clear();
    giveUp.reset();
    endGrace();
    stop.reset();
    if (!result) return result;
    std::lock_guard l(writeMu_);
    if (!writeError_.empty()) return base::Fail(writeError_);
    return {};
  }

 private:
  base::Result<void> ReadLoop(platform::StdinReader& in) {
    std::string line;
    bool skipping = false;  // inside a line that is already too long
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = in.Read(buf.data(), buf.size());
      if (!n) return parent_.Done() ? base::Result<void>() : base::Result<void>(base::Fail(n.error()));
      // (An interrupted read means the shutdown context ended: a normal end.)
      if (*n == 0) {
        // A last line without a line break counts like any other.
        if (skipping) {
          Send(TooLarge());
        } else if (!line.empty()) {
          Dispatch(line);
        }
        return {};
      }
      std::string_view chunk(buf.data(), *n);
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        if (!skipping) {
          if (line.size() + piece.size() > opts_.maxMessage) {
            skipping = true;
            line.clear();
            line.shrink_to_fit();
          } else {
            line.append(piece);
          }
        }
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        if (skipping) {
          Send(TooLarge());
          skipping = false;
        } else {
          Dispatch(line);
        }
        line.clear();
      }
    }
  }

  std::string TooLarge() const {
    return Server::ErrorResponse(nullptr, kInvalidRequest,
                                 "Invalid Request: message larger than " + std::to_string(opts_.maxMessage) + " bytes");
  }

  void Dispatch(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank line
    auto parsed = base::json::Parse(raw);
    if (!parsed) {
      Send(Server::ErrorResponse(nullptr, kParseError, "Parse error"));
      return;
    }
    const Json* id = parsed->IsObject() ? parsed->Find("id") : nullptr;
    const Json* method = parsed->IsObject() ? parsed->Find("method") : nullptr;
    // Notifications (cancellation above all) take effect at once, in arrival
    // order; so does the handshake, which every later request depends on.
    if (!id || (method && method->IsString() && method->AsString() == "initialize")) {
      if (auto out = server_.Handle(session_, *parsed, ctx_)) Send(std::move(*out));
      return;
    }
    {
      // A full queue stops the reading (and so the client's writing) until a
      // worker takes a request: a client that sends early waits, never fails.
      std::unique_lock l(mu_);
      space_.wait(l, [&] { return queue_.size() < opts_.queue || stopping_; });
      if (stopping_) return;
      queue_.push_back(std::move(*parsed));
    }
    cv_.notify_one();
  }

  void Work() {
    for (;;) {
      Json msg;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty() || inputDone_; });
        if (queue_.empty()) return;
        msg = std::move(queue_.front());
        queue_.pop_front();
      }
      space_.notify_one();
      // Messages tied to a request go out on the same line-based stream.
      RelatedSender related = [this](std::string_view m) { return Send(std::string(m)); };
      if (auto out = server_.Dispatch(session_, msg, ctx_, &related)) Send(std::move(out->body));
    }
  }

  bool Send(std::string line) {
    line.push_back('\n');  // in place: a reply may be megabytes
    std::lock_guard l(writeMu_);
    if (!writeError_.empty() || !out_) return false;  // the client is gone; keep draining quietly
    if (auto r = out_->Write(line); !r) {
      writeError_ = r.error().Text();
      Log(writeError_);
      return false;
    }
    return true;
  }

  // The one client: the server's own messages go out between the answers.
  class StdioSession : public Session {
   public:
    explicit StdioSession(Transport& t) : t_(t) { SetPrincipal("stdio"); }
    bool Send(std::string_view message) override { return t_.Send(std::string(message)); }
    bool CanSend() const override { return true; }

   private:
    Transport& t_;
  };

  void Log(std::string_view text) {
    if (opts_.errorLog) opts_.errorLog(text);
  }

  Server& server_;
  StdioOptions opts_;
  std::unique_ptr<platform::StdoutWriter> out_;
  base::Context parent_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  StdioSession session_;

  std::mutex mu_;
  std::condition_variable cv_;     // a request waits, or the input is over
  std::condition_variable space_;  // the queue has room, or the program stops
  std::deque<Json> queue_;
  bool inputDone_ = false;
  bool stopping_ = false;  // shutdown: a reader waiting for room gives up

  std::mutex writeMu_;
  std::string writeError_;
};

}  // namespace

base::Result<void> ServeStdio(Server& server, const base::Context& ctx, StdioOptions opts) {
  Transport t(server, ctx, std::move(opts));
  return t.Run();
}

}  // namespace mcp
