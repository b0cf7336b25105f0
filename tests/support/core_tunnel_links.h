// The tunnel's links filled from a Core, as the program's wiring fills them,
// for the tests and benchmarks that run the tunnel beside a hub session.
#pragma once

#include "state/core.h"
#include "tunnel/tunnel.h"

#include <memory>
#include <string>

namespace velmora::testing {

inline Task<void> wait_for_hub_room(std::shared_ptr<Core> core, std::size_t limit) {
  auto sender = core->hub_sender.get();
  if (sender) co_await sender->wait_for_room(limit);
}

// `links` with the parts that come from `core` filled in.
inline tunnel::TunnelLinks with_core(tunnel::TunnelLinks links, const std::shared_ptr<Core>& core) {
  links.executor = core->executor;
  links.clock = &core->clock;
  links.http = core->http_client;
  links.send = [core](std::string message) {
    return core->hub_sender.read(
        [&](const std::optional<HubSender>& sender) { return sender && sender->send(std::move(message)); });
  };
  links.wait_for_room = [core](std::size_t limit) { return wait_for_hub_room(core, limit); };
  links.wake_gpu = [core] { core->gpu_wake.raise(); };
  return links;
}

}  // namespace velmora::testing
