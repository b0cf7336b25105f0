#include "tunnel/tunnel.h"
#include "util/base64.h"

namespace velmora::tunnel {

Task<void> wait_for_hub_room(const TunnelLinks& links);  // request.cpp

Task<void> tunnel_ws_writer(ChannelReceiver<RelayFrame> frames, net::WebSocket socket) {
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) co_return;  // no sending end left
    Status written;
    switch (frame->kind) {
      case RelayFrame::Kind::text: written = co_await socket.send_text(std::move(frame->data)); break;
      case RelayFrame::Kind::binary: written = co_await socket.send_binary(std::move(frame->data)); break;
      case RelayFrame::Kind::close: written = co_await socket.close(); break;
    }
    if (!written || frame->kind == RelayFrame::Kind::close) co_return;
  }
}

Task<void> tunnel_ws_relay(TunnelCall call, TunnelLinks links) {
  // On every way out (an abort at session end included) the relay's own entry
  // and handle go, and its writer stops.
  struct Ending {
    TunnelCall& call;
    AbortHandle writer;
    ~Ending() {
      writer.abort();
      call.registry->remove_relay(call.id, call.generation);
    }
  } ending{call, {}};
  const std::string& id = call.id;

  if (!links.gpu->image_ready.load()) {
    Json refused{{"t", "error"}, {"id", id}, {"msg", comfy_not_shared_text}};
    co_await send_when_room(links, std::move(refused));
    co_return;
  }
  // Always 127.0.0.1 on the image service's port; the path cannot add a host,
  // a header line or a second request target.
  const std::string path = json_string(call.message, "path").value_or("/ws");
  if (!valid_relay_path(path)) {
    Json refused{{"t", "error"}, {"id", id}, {"msg", bad_path_text}};
    co_await send_when_room(links, std::move(refused));
    co_return;
  }
  std::string url = "ws://127.0.0.1:" + std::to_string(links.comfy_port) + path;
  net::Headers headers;
  net::WsOptions options;
  auto connecting = net::WebSocket::connect(std::move(url), std::move(headers), options);
  auto opened = co_await std::move(connecting);
  if (!opened) {
    Json failed{{"t", "error"}, {"id", id}, {"msg", opened.error().text}};
    co_await send_when_room(links, std::move(failed));
    co_return;
  }
  net::WebSocket socket = std::move(*opened);

  auto [sender, frames] = make_channel<RelayFrame>();
  // Registered before "ws_opened", so every frame the hub sends after it finds
  // the channel. A session that ended meanwhile takes the relay with it.
  if (!call.registry->put_relay(id, call.generation, std::move(sender))) co_return;
  Json opened_reply{{"t", "ws_opened"}, {"id", id}};
  co_await send_when_room(links, std::move(opened_reply));
  ending.writer =
      spawn_abortable(links.executor, "écriture du relais", tunnel_ws_writer(std::move(frames), socket.share()));

  for (;;) {
    co_await wait_for_hub_room(links);
    auto frame = co_await socket.receive();
    if (!frame || frame->kind == net::WsMessage::Kind::close) break;
    if (frame->kind == net::WsMessage::Kind::text)
      (void)send_to_hub(links, Json{{"t", "ws_msg"}, {"id", id}, {"text", std::move(frame->data)}});
    else
      (void)send_to_hub(links, Json{{"t", "ws_msg"}, {"id", id}, {"b64", base64_encode(frame->data)}});
  }
  ending.writer.abort();
  call.registry->remove_relay(id, call.generation);
  Json closed{{"t", "ws_close"}, {"id", id}};
  co_await send_when_room(links, std::move(closed));
}

}  // namespace velmora::tunnel
