#include "integration/tunnel/fixture.h"
#include "util/base64.h"

namespace velmora::testing {

TunnelTest::TunnelTest() {
  auto started_ollama = fakes::FakeOllama::start();
  if (!started_ollama) throw std::runtime_error(started_ollama.error());
  ollama = std::move(*started_ollama);
  auto started_comfy = fakes::FakeComfy::start();
  if (!started_comfy) throw std::runtime_error(started_comfy.error());
  comfy = std::move(*started_comfy);
  tunnel_links.gpu = gpu;
  tunnel_links.turns = std::make_shared<AsyncSemaphore>(tunnel::max_running_requests);
  tunnel_links.ollama_port = ollama->port();
  tunnel_links.comfy_port = comfy->port();
  links.tunnel_message = [this](const std::string& kind, const Json& message) {
    if (tunnel_link) tunnel_link->on_message(kind, message);
  };
  links.end_tunnel_session = [this] {
    if (tunnel_link) tunnel_link->end_session();
  };
}

void TunnelTest::make_core() {
  HubLinkTest::make_core();
  tunnel_link = registry_with(tunnel_links);
}

std::shared_ptr<tunnel::Registry> TunnelTest::registry_with(const tunnel::TunnelLinks& links) const {
  return tunnel::make_registry(app::tunnel_links(core, links));
}

void TunnelTest::connect() {
  make_core();
  store->set_stored(hub_token());
  start_supervisor();
  ASSERT_TRUE(run_until([&] { return hub->open_agents() == 1 && core->hub_sender.get().has_value(); }));
}

std::vector<Json> TunnelTest::replies(const std::string& id) const {
  std::vector<Json> out;
  for (auto& m : hub->journal().json_messages())
    if (json_string(m, "id") == id) out.push_back(m);
  return out;
}

std::vector<std::string> TunnelTest::kinds(const std::string& id) const {
  std::vector<std::string> out;
  for (const auto& m : replies(id)) out.push_back(json_string(m, "t").value_or("?"));
  return out;
}

bool TunnelTest::until_kind(const std::string& id, const std::string& kind) {
  return run_until([&] {
    auto k = kinds(id);
    return std::find(k.begin(), k.end(), kind) != k.end();
  });
}

bool TunnelTest::until_finished(const std::string& id) {
  return run_until([&] {
    auto k = kinds(id);
    return !k.empty() && (k.back() == "end" || k.back() == "error");
  });
}

std::string TunnelTest::request(Json fields) {
  const std::string id = "r" + std::to_string(++next_id);
  Json message{{"t", "req"}, {"id", id}, {"svc", "ollama"}};
  for (auto& [key, value] : fields.items()) message[key] = value;
  if (message["svc"].is_null()) message.erase("svc");
  hub->push(message);
  return id;
}

std::string TunnelTest::body_of(const std::string& id) const {
  std::string body;
  for (const auto& m : replies(id))
    if (json_string(m, "t") == "data") body += base64_decode(json_string(m, "b64").value_or("")).value_or("?");
  return body;
}

void TunnelTest::flush_hub_queue() {
  const std::string marker = "repere-" + std::to_string(++flushes);
  (void)send_to_hub(*core, Json{{"t", "repere"}, {"id", marker}});
  ASSERT_TRUE(run_until([&] { return !replies(marker).empty(); }));
}

std::uint16_t TunnelTest::closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();  // closed again on return
}

}  // namespace velmora::testing
