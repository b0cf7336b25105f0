// A fake ComfyUI on 127.0.0.1 (plain HTTP and WS) for tests: "/system_stats",
// "/object_info" (one key per node class), a WebSocket at "/ws" (any query)
// that echoes every text and binary frame, sends scripted frames on connect or
// on demand, and answers a close with a close; every other request is echoed
// back as JSON. Runs on a thread of its own; every method may be called from
// any other thread.
#pragma once

#include "fakes/local_service.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::fakes {

class FakeComfy : public LocalServiceFake {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FakeComfy>> start(std::uint16_t port = 0);
  ~FakeComfy();

  // Readiness: "/system_stats" (503 while not ready).
  void set_nodes(std::vector<std::string> node_classes);
  // Sent to every new WebSocket right after it opens (none by default).
  void set_greeting(std::vector<devhub::WsFrame> frames);
  void push(const devhub::WsFrame& frame);  // to every open WebSocket
  void close_sockets();                     // a close frame to every open WebSocket
  std::size_t open_sockets() const;

 private:
  FakeComfy() = default;
  devhub::Reply handle(const devhub::Request& request);

  std::vector<std::string> nodes_{"CheckpointLoaderSimple", "CLIPTextEncode", "KSampler", "SaveImage", "VAEDecode"};
  std::vector<devhub::WsFrame> greeting_;
  std::vector<std::shared_ptr<devhub::WsPeer>> peers_;
};

}  // namespace velmora::fakes
