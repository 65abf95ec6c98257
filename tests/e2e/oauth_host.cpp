// A stand-in for the program's remote side, for the OAuth end-to-end test: the
// OAuth server of the "quick" tunnel provider with its state file in a given
// data directory, in front of a tiny MCP endpoint, served over plain HTTP on
// 127.0.0.1. The test puts a TLS front before it and plays the owner through
// standard input.
//
//   vd_oauth_host <data dir> [<certificate dir>]
//
// First line on standard output: {"port":N} and, with a certificate directory,
// the paths of a test CA and of a leaf for the public host written there. Then
// one JSON line per command read on standard input:
//   pending                  -> [{"id":..,"client_name":..,...}, ...]
//   decide <id> allow|deny   -> {"ok":true} or {"ok":false,"error":".."}
// End of input shuts the server down and exits 0.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "net/http.h"
#include "net/server.h"
#include "quickoauth/server.h"
#include "unit/net/tls_fixture.h"

namespace {

namespace json = base::json;

constexpr std::string_view kPublicHost = "e2e-check.trycloudflare.com";
constexpr std::string_view kSecretPath = "/mcp-7f3c9a1e5b2d4c6e8f0a";

void Line(const json::Value& v) {
  // Flushed per line: the test waits for each answer before sending more.
  std::cout << json::Write(v) << std::endl;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: vd_oauth_host <data dir> [<certificate dir>]\n";
    return 2;
  }
  const std::string dataDir = argv[1];
  const std::string resource = "https://" + std::string(kPublicHost) + std::string(kSecretPath);

  auto oauth = quickoauth::Server::NewPersistentForProvider([resource] { return resource; }, "quick", dataDir);
  if (!oauth) {
    std::cerr << "oauth_host: " << oauth.error().Text() << "\n";
    return 1;
  }
  quickoauth::Server& as = **oauth;

  // Says which path it served, so the test sees the request got through the
  // bearer check to here rather than being answered on the way.
  net::Handler mcp = [](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(json::Write(json::Value::Object(
                      {{"endpoint", json::Value::String("mcp")}, {"path", json::Value::String(r.Path())}})) +
                  "\n");
  };
  net::Handler guarded = as.Wrap(mcp);
  net::Handler chain = [&as, guarded](net::ResponseWriter& w, net::Request& r) {
    if (!as.Handle(w, r)) guarded(w, r);
  };

  auto listener = net::Listener::Listen("127.0.0.1:0");
  if (!listener) {
    std::cerr << "oauth_host: " << listener.error().Text() << "\n";
    return 1;
  }
  const int port = listener->Port();

  json::Value hello = json::Value::Object({{"port", json::Value::Int(port)},
                                           {"resource", json::Value::String(resource)},
                                           {"state_path", json::Value::String(as.statePath())}});
  if (argc == 3) {
    try {
      nettest::TestCA ca("Veldrin OAuth e2e CA");
      nettest::CertKey leaf = ca.Issue({std::string(kPublicHost)});
      const std::string dir = argv[2];
      const std::string caPath = dir + "/ca.pem", certPath = dir + "/cert.pem", keyPath = dir + "/key.pem";
      if (!WriteFile(caPath, ca.CertPem()) || !WriteFile(certPath, leaf.certPem) || !WriteFile(keyPath, leaf.keyPem)) {
        std::cerr << "oauth_host: cannot write the certificates to " << dir << "\n";
        return 1;
      }
      hello.Add("ca", json::Value::String(caPath));
      hello.Add("cert", json::Value::String(certPath));
      hello.Add("key", json::Value::String(keyPath));
    } catch (const std::exception& e) {
      std::cerr << "oauth_host: " << e.what() << "\n";
      return 1;
    }
  }

  net::Server server(chain);
  std::thread serving([&server, l = std::move(*listener)]() mutable { (void)server.Serve(std::move(l)); });
  Line(hello);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, id, verdict;
    in >> cmd;
    if (cmd == "pending") {
      std::vector<json::Value> items;
      for (const auto& p : as.Pending()) {
        items.push_back(quickoauth::ToJSON(p));
      }
      Line(json::Value::Array(std::move(items)));
    } else if (cmd == "decide" && (in >> id >> verdict) && (verdict == "allow" || verdict == "deny")) {
      auto r = as.Decide(id, verdict == "allow");
      if (r) {
        Line(json::Value::Object({{"ok", json::Value::Bool(true)}}));
      } else {
        Line(json::Value::Object({{"ok", json::Value::Bool(false)}, {"error", json::Value::String(r.error().Text())}}));
      }
    } else {
      Line(json::Value::Object(
          {{"ok", json::Value::Bool(false)}, {"error", json::Value::String("unknown command: " + line)}}));
    }
  }

  server.Close();
  serving.join();
  return 0;
}
