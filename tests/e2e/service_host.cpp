// The connection service on its own, for the end-to-end tests: the settings
// manager of the environment's data directory, a log buffer, and the service
// listening on loopback, driven through standard input.
//
//   vd_service_host [--no-tunnel] [--legacy] [--workspace DIR] [--tunnel-mode MODE]
//                   [--addr HOST:PORT] [--cert-dir DIR]
//
// --legacy saves the settings with the fixed bearer allowed, --tunnel-mode
// saves that tunnel mode, --workspace confirms the whitelist [DIR]; --addr is
// the listen address (default 127.0.0.1:0). With --cert-dir a test CA and a
// leaf for the public host e2e-check.trycloudflare.com are written there.
//
// A failed start prints {"error":".."} and exits 1. Otherwise the first line
// is {"port":N,"path":"/<secret>","token":"<secret>"} (plus "ca", "cert" and
// "key" with --cert-dir), then one JSON line per command:
//   snapshot                -> the status snapshot
//   pending                 -> the requests waiting at the built-in OAuth server
//   decide <id> allow|deny  -> {"ok":true} or {"ok":false,"error":".."}
//   stop                    -> {"ok":true}
//   start                   -> {"ok":true,"port":N} or {"ok":false,"error":".."}
//   log                     -> the log records, oldest first
// End of input quits the service and exits 0. Log lines go to standard error
// with "[vantry] " in front.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/log_buffer.h"
#include "desktop/service.h"
#include "guard/manager.h"
#include "unit/net/tls_fixture.h"

namespace {

namespace json = base::json;

constexpr std::string_view kPublicHost = "e2e-check.trycloudflare.com";

void Line(const json::Value& v) {
  // Flushed per line: the test waits for each answer before sending more.
  std::cout << json::Write(v) << std::endl;
}

json::Value Ok() { return json::Value::Object({{"ok", json::Value::Bool(true)}}); }
json::Value NotOk(const std::string& text) {
  return json::Value::Object({{"ok", json::Value::Bool(false)}, {"error", json::Value::String(text)}});
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f.flush());
}

int PortOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(addr.substr(colon + 1));
  } catch (const std::exception&) {
    return 0;
  }
}

int Usage() {
  std::cerr << "usage: vd_service_host [--no-tunnel] [--legacy] [--workspace DIR] [--tunnel-mode MODE] "
               "[--addr HOST:PORT] [--cert-dir DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool noTunnel = false, legacy = false;
  std::string workspace, tunnelMode, addr = "127.0.0.1:0", certDir;
  bool haveMode = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--no-tunnel") {
      noTunnel = true;
    } else if (a == "--legacy") {
      legacy = true;
    } else if (a == "--workspace") {
      if (!value(workspace)) return Usage();
    } else if (a == "--tunnel-mode") {
      if (!value(tunnelMode)) return Usage();
      haveMode = true;
    } else if (a == "--addr") {
      if (!value(addr)) return Usage();
    } else if (a == "--cert-dir") {
      if (!value(certDir)) return Usage();
    } else {
      return Usage();
    }
  }
  auto fail = [](const std::string& text) {
    Line(json::Value::Object({{"error", json::Value::String(text)}}));
    return 1;
  };

  auto made = guard::NewManager();
  if (!made) return fail(made.error().Text());
  guard::Manager& manager = **made;
  if (legacy || haveMode) {
    guard::Config cfg = manager.Get();
    if (legacy) cfg.AllowLegacyToken = true;
    if (haveMode) cfg.TunnelMode = tunnelMode;
    if (auto saved = manager.Save(cfg); !saved) return fail(saved.error().Text());
  }
  if (!workspace.empty()) {
    if (auto ok = manager.AuthorizeWorkspace({workspace}); !ok) return fail(ok.error().Text());
  }

  desktop::LogBuffer logs(500);
  auto log = [&logs](std::string_view line) {
    std::string out = "[vantry] " + std::string(line) + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    logs.Add(line);
  };
  auto service = desktop::Service::New(manager, addr, noTunnel, log);
  if (auto started = service->Start(); !started) {
    service.reset();
    return fail(started.error().Text());
  }

  const std::string secret = manager.Get().SecretPath;
  json::Value hello = json::Value::Object({{"port", json::Value::Int(PortOf(service->BoundAddr()))},
                                           {"path", json::Value::String("/" + secret)},
                                           {"token", json::Value::String(secret)}});
  if (!certDir.empty()) {
    try {
      nettest::TestCA ca("Veldrin service e2e CA");
      nettest::CertKey leaf = ca.Issue({std::string(kPublicHost)});
      const std::string caPath = certDir + "/ca.pem", certPath = certDir + "/cert.pem", keyPath = certDir + "/key.pem";
      if (!WriteFile(caPath, ca.CertPem()) || !WriteFile(certPath, leaf.certPem) || !WriteFile(keyPath, leaf.keyPem)) {
        service.reset();
        return fail("cannot write the certificates to " + certDir);
      }
      hello.Add("ca", json::Value::String(caPath));
      hello.Add("cert", json::Value::String(certPath));
      hello.Add("key", json::Value::String(keyPath));
    } catch (const std::exception& e) {
      service.reset();
      return fail(e.what());
    }
  }
  Line(hello);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, id, verdict;
    in >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "snapshot") {
      Line(service->Snapshot());
    } else if (cmd == "pending") {
      json::Value snap = service->Snapshot();
      const json::Value* pending = snap.Find("oauth_pending");
      Line(pending ? *pending : json::Value::Array());
    } else if (cmd == "decide" && (in >> id >> verdict) && (verdict == "allow" || verdict == "deny")) {
      auto r = service->DecideQuickOAuth(id, verdict == "allow");
      Line(r ? Ok() : NotOk(r.error().Text()));
    } else if (cmd == "clients") {
      auto apps = service->ConnectedApps();
      Line(apps ? *apps : NotOk(apps.error().Text()));
    } else if (cmd == "revoke" && (in >> id)) {
      auto r = service->RevokeQuickOAuth(id == "all" ? "" : id);
      Line(r ? Ok() : NotOk(r.error().Text()));
    } else if (cmd == "stop") {
      service->Stop();
      Line(Ok());
    } else if (cmd == "start") {
      auto r = service->Start();
      if (r) {
        json::Value answer = Ok();
        answer.Add("port", json::Value::Int(PortOf(service->BoundAddr())));
        Line(answer);
      } else {
        Line(NotOk(r.error().Text()));
      }
    } else if (cmd == "log") {
      Line(desktop::ToJSON(logs.RecentRecords(0)));
    } else {
      Line(NotOk("unknown command: " + line));
    }
  }

  service->Quit();
  service.reset();
  return 0;
}
