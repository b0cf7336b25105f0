#include "hub/tunnel_link.h"

#include "util/log.h"

namespace velmora::hub {

namespace {

std::string id_of(const Json& message) { return json_string(message, "id").value_or(""); }

}  // namespace

void TunnelLink::on_req(const Json& message) {
  const std::string id = id_of(message);
  if (!starters_.start_request) {
    log::hub()->debug("requête du tunnel {} ignorée : tunnel absent", id);
    return;
  }
  // The entry is stored before the task can reach its own removal of it.
  std::lock_guard lock(requests_mutex_);
  auto handle = starters_.start_request(id, message);
  requests_[id] = Running{json_string(message, "svc").value_or(""), std::move(handle)};
}

void TunnelLink::on_cancel(const Json& message) {
  std::optional<Running> running;
  {
    std::lock_guard lock(requests_mutex_);
    auto it = requests_.find(id_of(message));
    if (it == requests_.end()) return;
    running = std::move(it->second);
    requests_.erase(it);
  }
  running->handle.abort();
}

void TunnelLink::on_ws_open(const Json& message) {
  const std::string id = id_of(message);
  if (!starters_.open_relay) {
    log::hub()->debug("relais WebSocket {} ignoré : tunnel absent", id);
    return;
  }
  starters_.open_relay(id, message);
}

void TunnelLink::on_ws_msg(const Json& message) {
  std::lock_guard lock(relays_mutex_);
  auto it = relays_.find(id_of(message));
  if (it == relays_.end()) return;
  if (auto text = json_string(message, "text")) {
    (void)it->second.send(RelayFrame{RelayFrame::Kind::text, std::move(*text)});
    return;
  }
  auto b64 = json_string(message, "b64");
  auto bytes = b64 ? base64_decode(*b64) : std::nullopt;
  (void)it->second.send(RelayFrame{RelayFrame::Kind::binary, bytes.value_or("")});
}

void TunnelLink::on_ws_close(const Json& message) {
  std::lock_guard lock(relays_mutex_);
  auto it = relays_.find(id_of(message));
  if (it == relays_.end()) return;
  (void)it->second.send(RelayFrame{RelayFrame::Kind::close, {}});
  relays_.erase(it);
}

void TunnelLink::abort_requests(std::optional<std::string> svc) {
  std::vector<AbortHandle> stopped;
  {
    std::lock_guard lock(requests_mutex_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (svc && it->second.svc != *svc) {
        ++it;
        continue;
      }
      stopped.push_back(std::move(it->second.handle));
      it = requests_.erase(it);
    }
  }
  for (const auto& handle : stopped) handle.abort();
  if (svc) return;
  std::lock_guard lock(relays_mutex_);
  relays_.clear();
}

void TunnelLink::remove_request(const std::string& id) {
  std::lock_guard lock(requests_mutex_);
  requests_.erase(id);
}

void TunnelLink::put_relay(const std::string& id, ChannelSender<RelayFrame> channel) {
  std::lock_guard lock(relays_mutex_);
  relays_[id] = std::move(channel);
}

void TunnelLink::remove_relay(const std::string& id) {
  std::lock_guard lock(relays_mutex_);
  relays_.erase(id);
}

std::size_t TunnelLink::running_requests() const {
  std::lock_guard lock(requests_mutex_);
  return requests_.size();
}

std::size_t TunnelLink::open_relays() const {
  std::lock_guard lock(relays_mutex_);
  return relays_.size();
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        group <<= 6;
        continue;
      }
      const int v = value(c);
      if (v < 0 || pad > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace velmora::hub
