// A local HTTPS server on 127.0.0.1 (the development hub's server) that answers
// from a per-test route script and journals every request; with a client of
// the shared HTTP client that trusts its throwaway CA.
#pragma once

#include "devhub/script.h"
#include "devhub/server.h"
#include "devhub/tls.h"
#include "net/http_client.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace velmora::testing {

struct ScriptedHttpsServer {
  ScriptedHttpsServer() : ScriptedHttpsServer(fresh_identity()) {}
  // Presents `identity` (a certificate for other host names, say).
  explicit ScriptedHttpsServer(devhub::TlsIdentity identity) {
    ca_cert_pem = identity.ca_cert_pem;
    devhub::Server::Options options;
    options.tls = std::move(identity);
    devhub::Handlers handlers;
    handlers.http = [this](const devhub::Request& request) {
      recorder.change([&](devhub::Journal& j) { j.requests.push_back(request); });
      if (auto reply = script.find(request)) return *reply;
      return devhub::Reply::text(404, "absent");
    };
    auto started = devhub::Server::start(std::move(options), std::move(handlers));
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
  }
  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;
  ~ScriptedHttpsServer() { server->stop(); }

  [[nodiscard]] std::string base() const { return "https://127.0.0.1:" + std::to_string(server->port()); }

  // A client on `ex` that trusts this server's CA.
  template <class Executor>
  std::shared_ptr<net::HttpClient> client(Executor ex) const {
    auto made = net::HttpClient::create(ex, net::ClientOptions{.extra_roots = {ca_cert_pem}});
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  static devhub::TlsIdentity fresh_identity() {
    auto identity = devhub::make_tls_identity();
    if (!identity) throw std::runtime_error(identity.error());
    return std::move(*identity);
  }

  std::string ca_cert_pem;
  devhub::RouteScript script;
  devhub::Recorder recorder;
  std::unique_ptr<devhub::Server> server;
};

}  // namespace velmora::testing
