#include "hub/tunnel_link.h"

#include "util/log.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmora::hub {

namespace {

std::string id_of(const Json& message) { return json_string(message, "id").value_or(""); }

}  // namespace

void TunnelLink::on_req(const std::shared_ptr<Core>& core, const Json& message) {
  std::string id = id_of(message);
  if (!starters_.start_request) {
    log::hub()->debug("requête du tunnel {} ignorée : tunnel absent", id);
    return;
  }
  // The entry is stored before the task starts, so that a task that ends at
  // once still finds its own entry to remove. The lock is not held while the
  // task starts: it may run inline up to its end.
  const std::uint64_t generation = next_generation_++;
  {
    std::lock_guard lock(requests_mutex_);
    Running entry{json_string(message, "svc").value_or(""), AbortHandle{}, generation};
    auto [it, inserted] = requests_.try_emplace(id, std::move(entry));
    if (!inserted) {
      // The earlier request runs on, out of reach of "cancel", until it ends
      // or its session does.
      replaced_.emplace(it->second.generation, std::move(it->second));
      it->second = std::move(entry);
    }
  }
  auto handle = starters_.start_request(TunnelCall{shared_from_this(), core, id, message, generation});
  std::lock_guard lock(requests_mutex_);
  auto it = requests_.find(id);
  if (it != requests_.end() && it->second.generation == generation) {
    it->second.handle = std::move(handle);
    return;
  }
  // Gone already: the task has ended (aborting it changes nothing), or an
  // abort of every request took the entry before its handle was there.
  handle.abort();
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

void TunnelLink::on_ws_open(const std::shared_ptr<Core>& core, const Json& message) {
  std::string id = id_of(message);
  if (!starters_.open_relay) {
    log::hub()->debug("relais WebSocket {} ignoré : tunnel absent", id);
    return;
  }
  // Started without the lock held: the relay may run inline up to its end.
  const std::uint64_t generation = next_generation_++;
  auto handle = starters_.open_relay(TunnelCall{shared_from_this(), core, id, message, generation});
  std::lock_guard lock(relays_mutex_);
  std::erase_if(relay_tasks_, [](const auto& entry) { return entry.second.finished(); });
  if (!handle.finished()) relay_tasks_[generation] = std::move(handle);
}

void TunnelLink::on_ws_msg(const Json& message) {
  std::lock_guard lock(relays_mutex_);
  auto it = relays_.find(id_of(message));
  if (it == relays_.end()) return;
  if (auto text = json_string(message, "text")) {
    (void)it->second.channel.send(RelayFrame{RelayFrame::Kind::text, std::move(*text)});
    return;
  }
  auto b64 = json_string(message, "b64");
  auto bytes = b64 ? base64_decode(*b64) : std::nullopt;
  (void)it->second.channel.send(RelayFrame{RelayFrame::Kind::binary, bytes.value_or("")});
}

void TunnelLink::on_ws_close(const Json& message) {
  std::lock_guard lock(relays_mutex_);
  auto it = relays_.find(id_of(message));
  if (it == relays_.end()) return;
  (void)it->second.channel.send(RelayFrame{RelayFrame::Kind::close, {}});
  relays_.erase(it);
}

bool matches_service_filter(const std::optional<std::string>& filter, const std::string& svc) {
  return !filter || *filter == svc;
}

void TunnelLink::abort_tunnel_requests(const std::optional<std::string>& filter) {
  std::vector<AbortHandle> stopped;
  std::map<std::string, Relay> dropped;  // senders released after the locks
  auto take_matching = [&](auto& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (!matches_service_filter(filter, it->second.svc)) {
        ++it;
        continue;
      }
      stopped.push_back(std::move(it->second.handle));
      it = entries.erase(it);
    }
  };
  {
    std::lock_guard lock(requests_mutex_);
    take_matching(requests_);
    take_matching(replaced_);
    if (!filter || *filter == "comfy") {
      std::lock_guard relays_lock(relays_mutex_);
      dropped.swap(relays_);
    }
  }
  for (const auto& handle : stopped) handle.abort();
}

void TunnelLink::end_session() {
  abort_tunnel_requests();
  std::map<std::uint64_t, AbortHandle> relays;
  {
    std::lock_guard lock(relays_mutex_);
    relays.swap(relay_tasks_);
    relays_ended_below_ = next_generation_.load();
  }
  for (const auto& [generation, handle] : relays) handle.abort();
}

void TunnelLink::remove_request(const std::string& id, std::uint64_t generation) {
  std::lock_guard lock(requests_mutex_);
  auto it = requests_.find(id);
  if (it != requests_.end() && it->second.generation == generation)
    requests_.erase(it);
  else
    replaced_.erase(generation);
}

bool TunnelLink::put_relay(const std::string& id, std::uint64_t generation, ChannelSender<RelayFrame> channel) {
  std::lock_guard lock(relays_mutex_);
  if (generation < relays_ended_below_) return false;
  relays_[id] = Relay{std::move(channel), generation};
  return true;
}

void TunnelLink::remove_relay(const std::string& id, std::uint64_t generation) {
  std::optional<Relay> dropped;
  std::lock_guard lock(relays_mutex_);
  relay_tasks_.erase(generation);
  auto it = relays_.find(id);
  if (it != relays_.end() && it->second.generation == generation) {
    dropped = std::move(it->second);
    relays_.erase(it);
  }
}

std::size_t TunnelLink::running_requests() const {
  std::lock_guard lock(requests_mutex_);
  return requests_.size();
}

std::size_t TunnelLink::replaced_requests() const {
  std::lock_guard lock(requests_mutex_);
  return replaced_.size();
}

std::size_t TunnelLink::open_relays() const {
  std::lock_guard lock(relays_mutex_);
  return relays_.size();
}

std::size_t TunnelLink::relay_tasks() const {
  std::lock_guard lock(relays_mutex_);
  return static_cast<std::size_t>(std::count_if(relay_tasks_.begin(), relay_tasks_.end(),
                                                [](const auto& entry) { return !entry.second.finished(); }));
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

namespace velmora::hub {

namespace {

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value, so that three bytes take two
// look-ups and two stores.
constexpr std::array<std::array<char, 2>, 4096> base64_pairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) pairs[v] = {base64_alphabet[v >> 6], base64_alphabet[v & 63]};
  return pairs;
}();

}  // namespace

char* base64_encode_to(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, base64_pairs[group >> 12].data(), 2);
    std::memcpy(out + 2, base64_pairs[group & 0xfff].data(), 2);
    out += 4;
  }
  if (const std::size_t rest = bytes.size() - whole; rest > 0) {
    std::uint32_t group = std::uint32_t{in[whole]} << 16;
    if (rest == 2) group |= std::uint32_t{in[whole + 1]} << 8;
    *out++ = base64_alphabet[group >> 18];
    *out++ = base64_alphabet[(group >> 12) & 63];
    *out++ = rest == 2 ? base64_alphabet[(group >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // The size is returned from here: g++ 12's library hands the callback the
  // new capacity, which can be larger than the size asked for.
  const std::size_t size = base64_encoded_size(bytes.size());
  std::string out;
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    (void)base64_encode_to(bytes, buffer);
    return size;
  });
  return out;
}

}  // namespace velmora::hub
