#include "integration/tunnel/fixture.h"
#include "support/hub_queue.h"
#include "support/closing_server.h"
#include "util/async_semaphore.h"
#include "util/base64.h"

#include <map>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// A service that ends each connection after one answer without saying so, as
// some do, or resets it right after: the tunnel's requests, 8 or 64 at a
// time, reuse connections the service has closed or is resetting, and every
// one of them still gets its whole answer.
TEST_F(TunnelTest, AServiceThatEndsEachConnectionLosesNoRequest) {
  struct Case {
    const char* name;
    ClosingServer::Ending ending;
    std::size_t at_once;
  };
  const Case cases[] = {
      {"fermée après la réponse", ClosingServer::Ending::close, tunnel::max_running_requests},
      {"réinitialisée après la réponse", ClosingServer::Ending::reset, 8},
      {"réinitialisée après la réponse", ClosingServer::Ending::reset, tunnel::max_running_requests},
  };
  make_core();
  auto [sender, outgoing] = make_channel<std::string>();
  core->hub_sender.set(sender);
  gpu->llm_ready = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.at_once) + " à la fois");
    ClosingServer service(c.ending);
    tunnel_links.ollama_port = service.port();
    tunnel_links.turns = std::make_shared<AsyncSemaphore>(c.at_once);
    tunnel_link = registry_with(tunnel_links);

    constexpr std::size_t total = 2000;
    std::size_t sent = 0;
    std::map<std::string, std::vector<Json>> replies;
    std::size_t finished = 0;
    ASSERT_TRUE(run_until(
        [&] {
          // No more at once than the tunnel holds: the rest would be refused.
          while (sent < total && tunnel_link->running_requests() < tunnel::max_held_requests)
            tunnel_link->on_req(Json{{"t", "req"}, {"id", "c" + std::to_string(sent++)}, {"svc", "ollama"}});
          while (auto text = outgoing.try_receive()) {
            auto message = parse_json(queued_text(*text));
            if (!message) continue;
            const auto kind = json_string(*message, "t").value_or("");
            if (kind == "end" || kind == "error") ++finished;
            replies[json_string(*message, "id").value_or("")].push_back(std::move(*message));
          }
          return finished == total;
        },
        60s));
    EXPECT_EQ(tunnel_link->running_requests(), 0u);

    std::vector<std::string> lost;
    for (std::size_t i = 0; i < total; ++i) {
      const std::string id = "c" + std::to_string(i);
      const auto& got = replies[id];
      std::string kinds, body;
      for (const auto& m : got) {
        kinds += json_string(m, "t").value_or("?") + " ";
        if (json_string(m, "t") == "data") body += base64_decode(json_string(m, "b64").value_or("")).value_or("?");
      }
      if (kinds != "res data end " || got.front()["status"] != 200 || body != "ok")
        lost.push_back(id + ": " + kinds + (got.back().contains("msg") ? got.back()["msg"].dump() : ""));
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " requests without their answer, the first " << lost.front();
    EXPECT_EQ(service.answered(), total);
  }
}

}  // namespace
}  // namespace velmora::testing
