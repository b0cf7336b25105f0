// The tunnel against the development hub and the fake services: a signed-in
// session runs on the test's io_context (virtual time), the hub pushes "req" and
// "ws_open", and the fakes answer on ports of their own. The GPU flags are set
// by the tests.
#pragma once

#include "app/links.h"
#include "fakes/fake_comfy.h"
#include "fakes/fake_ollama.h"
#include "integration/hub/fixture.h"
#include "tunnel/tunnel.h"

namespace velmora::testing {

class TunnelTest : public HubLinkTest {
 protected:
  TunnelTest();

  // The hub fixture's core, and the registry the session hands its tunnel kinds to.
  void make_core();
  // A registry of its own, with `links` and the core's parts.
  std::shared_ptr<tunnel::Registry> registry_with(const tunnel::TunnelLinks& links) const;
  // Starts the session and waits until the hub holds it.
  void connect();
  // The hub's messages for `id`, in order, and their kinds.
  std::vector<Json> replies(const std::string& id) const;
  std::vector<std::string> kinds(const std::string& id) const;
  // Waits for the final reply of a request ("end" or "error").
  bool until_finished(const std::string& id);
  bool until_kind(const std::string& id, const std::string& kind);
  // Pushes a "req" for Ollama with these extra keys and returns its id.
  std::string request(Json fields);
  // The body the hub received for `id` (the "data" chunks decoded).
  std::string body_of(const std::string& id) const;
  // A message sent after everything queued so far, waited for at the hub: what
  // the hub has not received before it was never sent.
  void flush_hub_queue();
  // A port where nothing listens.
  static std::uint16_t closed_port();

  std::shared_ptr<gpu::GpuShared> gpu = std::make_shared<gpu::GpuShared>();
  tunnel::TunnelLinks tunnel_links;
  std::unique_ptr<fakes::FakeOllama> ollama;
  std::unique_ptr<fakes::FakeComfy> comfy;
  std::shared_ptr<tunnel::Registry> tunnel_link;
  unsigned next_id = 0;
  unsigned flushes = 0;
};

}  // namespace velmora::testing
