/*
 * A local hub for development. It serves device login, a small admin page, backup blobs and model
 * files over TLS, and accepts agents on a WebSocket. start builds the shared World, can also start
 * demo application servers, and then starts the main Server, whose handlers call handle, upgrade
 * and the on_agent_* methods. Every read or change of the World happens under its one mutex. The
 * push and issue_* methods turn test or admin actions into JSON messages sent to every open agent,
 * and on_agent_message records the agents' answers for the admin view. The recorder's Journal
 * keeps requests and WebSocket events, which tests wait on.
 */
#include "devhub/devhub.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "devhub/codec.h"
#include "devhub/pages.h"
#include "util/private_files.h"
#include "velmora/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace velmora::devhub {

namespace {

// The admin view keeps at most this many of the agents' latest messages, newest first, each cut to
// its first 400 bytes.
constexpr std::size_t recent_limit = 40;

// Whole seconds since the Unix epoch from the system clock. Used for notification timestamps and
// as a seed that changes between fetches.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Deterministic filler for the sample model files.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  // A 32-bit xorshift generator, started from the constant plus seed, emits the low byte of each
  // step. Equal size and seed always give equal bytes.
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u + seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// Every error reply is a JSON object with a single "erreur" field holding the text.
Reply error_reply(unsigned status, std::string text) { return Reply::json(status, Json{{"erreur", std::move(text)}}); }

// A 303 to /admin makes the browser follow an admin form POST with a GET of the admin page.
Reply redirect_to_admin() {
  Reply reply;
  reply.status = 303;
  reply.headers.emplace_back("Location", "/admin");
  return reply;
}

// "host:port" or "[v6]:port" without its port.
std::string_view host_name(std::string_view host) {
  // The last colon is taken as the port separator unless a ']' follows it, which puts that colon
  // inside a bracketed IPv6 literal. "example:8443" gives "example", "[::1]:8443" gives "[::1]",
  // and "[::1]" stays whole.
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) return host;
  return host.substr(0, colon);
}

// A demo application at the root of its own origin: its page and its icon.
Reply demo_app_reply(std::string_view app, const Request& request) {
  // Only GET of "/" and "/icone.svg" is served; any other method or path gets a 404 JSON error.
  if (request.method == "GET" && request.path() == "/") return Reply::html(demo_app_page(app));
  if (request.method == "GET" && request.path() == "/icone.svg")
    return Reply::text(200, sample_icon_svg(app), "image/svg+xml");
  return error_reply(404, "introuvable");
}

bool host_is_plain(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// All mutable hub state. It is shared by the HTTP handlers, the WebSocket callbacks and the
// test-facing methods, and each of them takes the mutex before touching it.
struct DevHub::World {
  // One pending device login, keyed in logins by its displayed code. confirmed is set by the login
  // page or confirm(). used is set once a token has been issued. polls counts token requests
  // answered with 428.
  struct Login {
    std::string machine;
    bool confirmed = false;
    bool used = false;
    unsigned polls = 0;
  };
  // One open WebSocket. account is copied from the token's device when the socket opens, or is a
  // default Account if the token no longer resolves. hello holds the agent's last hello message.
  struct Agent {
    std::shared_ptr<WsPeer> peer;
    Account account;
    Json hello;
  };
  // A request sent through agents by issue_request. status, body and outcome are filled in from
  // the agents' res, data, end and error messages.
  struct TunnelCall {
    std::string svc, method, path;
    Json status;
    std::string body;
    std::string outcome = "en cours";
  };
  // A WebSocket relay started with issue_ws_open. state moves on with the agents' ws_opened,
  // ws_close or error messages, and frames collects each ws_msg in arrival order.
  struct Relay {
    std::string path;
    std::string state = "ouverture";
    std::vector<std::string> frames;
  };

  // Declared mutable so that DevHub's const accessors can lock it.
  mutable std::mutex mutex;
  std::map<std::string, Login> logins;
  std::optional<unsigned> auto_confirm;
  // Keyed by token_hash of a device token; every lookup, insertion and removal here goes through
  // the hash, never through the token itself.
  Devices devices;
  std::optional<std::filesystem::path> devices_file;  // where they are kept, when they are
  Json catalogue;
  Json notifications = Json::array();
  Json config;
  std::map<std::string, std::string> image_files, blobs, uploads;
  // The expected value is the SHA-256 of the nonce's raw bytes followed by the blob's content,
  // computed when the prove was issued.
  std::map<std::string, std::string> expected_proofs;  // nonce -> hash
  // When non-zero, upgrade refuses every agent connection with this HTTP status.
  unsigned refuse_agent = 0;
  std::vector<Agent> agents;
  Json last_gpu, last_storage;
  std::vector<std::string> gpu_states;  // "state" of every gpu message, in order
  // inventory_count sums blob counts over an inventory sent in several parts. inventory_done
  // records that the last part arrived, so the next inventory message restarts the count at zero.
  std::size_t inventory_count = 0;
  bool inventory_done = true;
  std::deque<std::string> recent;
  std::vector<std::string> storage_log;
  std::map<std::string, TunnelCall> tunnel;
  std::map<std::string, Relay> relays;
  // One counter feeds both "req-N" and "ws-N" ids, so tunnel and relay ids never repeat within a
  // hub. Notification ids from notify start at 100, above the sample notifications' ids 1 to 3.
  unsigned next_id = 1;
  int next_notification = 100;

  // The caller must hold the mutex. The returned pointer stays valid only while it does and
  // devices is not changed.
  const Account* device(const std::string& token) const {
    auto it = devices.find(token_hash(token));
    return it == devices.end() ? nullptr : &it->second;
  }

  // Rewrites the whole device map when the hub has a state directory. Without one it succeeds and
  // writes nothing.
  Status keep_devices() const { return devices_file ? write_devices(*devices_file, devices) : Status{}; }

  // Callers hold the mutex, so agents cannot be added or removed while sending.
  void push_all(const std::string& text) const {
    for (const auto& agent : agents) agent.peer->send_text(text);
  }
};

DevHub::DevHub() : world_(std::make_unique<World>()) {}

// Builds the World, then any demo servers, then the main server. On any failure the error is
// returned and the hub being built is destroyed with it.
Result<std::unique_ptr<DevHub>> DevHub::start(Options options) {
  std::unique_ptr<DevHub> hub(new DevHub());
  auto& world = *hub->world_;
  Result<TlsIdentity> tls;
  // With a state directory, the TLS identity and the devices are read from it, so both survive
  // restarts, and an unreadable device file stops the start. Without one, a fresh identity is made
  // and no device is known.
  if (options.state_dir) {
    if (int err = create_private_dirs(*options.state_dir); err != 0) {
      return fail("dossier d'état " + options.state_dir->string() + " : " + std::strerror(err));
    }
    tls = kept_tls_identity(*options.state_dir / "identite.pem");
    world.devices_file = *options.state_dir / "appareils.json";
    auto devices = read_devices(*world.devices_file);
    if (!devices) return fail(devices.error());
    world.devices = std::move(*devices);
  } else {
    tls = make_tls_identity();
  }
  if (!tls) return fail(tls.error());
  hub->tls_ = std::move(*tls);
  hub->options_ = options;
  world.catalogue = Json{{"applis", Json::array()}};
  world.config = Json{{"gpu", {{"modeles_llm", Json::array()}, {"modeles_image", Json::array()}}}};
  if (options.sample_world) {
    // The applications first: the sample notification links to one of them.
    for (std::size_t i = 0; i < demo_apps.size(); ++i) {
      const std::string_view app = demo_apps[i];
      // A demo app's port cannot go past 65535; that failure stops the start before any server is
      // opened on it.
      auto port = demo_app_port(options.port, i);
      if (!port) return fail(port.error());
      // Each demo application gets its own TLS server, with the hub's identity and its own port,
      // so each sits at the root of a distinct origin.
      auto served = Server::start(Server::Options{*port, hub->tls_},
                                  Handlers{.http = [app](const Request& r) { return demo_app_reply(app, r); }});
      if (!served) {
        return fail(fmt::format("appli de démonstration « {} » sur le port {} : {}", demo_app_title(app), *port,
                                served.error()));
      }
      hub->app_servers_.emplace_back(app, std::move(*served));
    }
    // 3 MiB and 1 MiB of seeded bytes. Their sizes go into config, so the listed "taille" matches
    // what the model download serves.
    const std::string image = pattern_bytes(3u << 20, 1);
    const std::string video = pattern_bytes(1u << 20, 2);
    world.image_files["checkpoints/velmora-demo.safetensors"] = image;
    world.image_files["video/clip démo.safetensors"] = video;
    world.config = Json{{"gpu",
                         {{"modeles_llm", Json::array({Json{{"nom", "llama3.2:3b"}, {"taille", 2019393189}},
                                                       Json{{"nom", "mistral:7b"}, {"taille", 4113301824}}})},
                          {"modeles_image", Json::array({Json{{"chemin", "checkpoints/velmora-demo.safetensors"},
                                                              {"taille", image.size()},
                                                              {"vram_min_mo", 4096},
                                                              {"type", "image"}},
                                                         Json{{"chemin", "video/clip démo.safetensors"},
                                                              {"taille", video.size()},
                                                              {"vram_min_mo", 8192},
                                                              {"type", "video"}}})}}}};
    // The sample notifications are dated 90 s, 7800 s and 200000 s before the start.
    const auto now = unix_now();
    world.notifications = Json::array(
        {Json{{"id", 1},
              {"titre", "Bienvenue sur Velmora"},
              {"texte", "Votre PC est prêt à rejoindre la plateforme."},
              {"app", "Velmora"},
              {"ts", now - 90},
              {"lien", ""},
              {"lu", false}},
         Json{{"id", 2},
              {"titre", "Nouvelle note partagée"},
              {"texte", "Lucas a partagé « Courses » avec vous."},
              {"app", demo_app_title("notes")},
              {"ts", now - 7800},
              {"lien", hub->app_url("notes")},
              {"lu", false}},
         Json{{"id", 3}, {"titre", "Maintenance terminée"}, {"app", "Velmora"}, {"ts", now - 200000}, {"lu", true}}});
  }
  // The handlers capture the raw hub pointer. The destructor stops this server before the hub
  // goes, so no handler runs on a destroyed hub.
  auto server = Server::start(
      Server::Options{options.port, hub->tls_},
      Handlers{
          .http = [h = hub.get()](const Request& r) { return h->handle(r); },
          .upgrade = [h = hub.get()](const Request& r) { return h->upgrade(r); },
          .ws_open = [h = hub.get()](const std::shared_ptr<WsPeer>& p) { h->on_agent_open(p); },
          .ws_message = [h = hub.get()](const std::shared_ptr<WsPeer>& p,
                                        const WsFrame& f) { h->on_agent_message(p, f); },
          .ws_ping = [h = hub.get()](
                         const std::shared_ptr<WsPeer>&) { h->recorder_.change([](Journal& j) { ++j.ws_pings; }); },
          .ws_pong = [h = hub.get()](
                         const std::shared_ptr<WsPeer>&) { h->recorder_.change([](Journal& j) { ++j.ws_pongs; }); },
          .ws_closed = [h = hub.get()](const std::shared_ptr<WsPeer>& p) { h->on_agent_closed(p); },
      });
  if (!server) return fail(server.error());
  hub->server_ = std::move(*server);
  return hub;
}

// Both kinds of server are stopped first, so no handler runs during the rest of the teardown.
DevHub::~DevHub() {
  if (server_) server_->stop();
  for (auto& [app, server] : app_servers_) server->stop();
  {
    // Peers hold channels of the server's io_context: drop them before it goes.
    std::lock_guard lock(world_->mutex);
    world_->agents.clear();
  }
  // Releasing the server here, after the agents are cleared, destroys it before any other member
  // of the hub.
  server_.reset();
}

// Valid only after start succeeded, when server_ is always set.
std::uint16_t DevHub::port() const { return server_->port(); }
std::string DevHub::url() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::optional<std::uint16_t> DevHub::app_port(std::string_view app) const {
  for (const auto& [name, server] : app_servers_)
    if (name == app) return server->port();
  return std::nullopt;
}

// Gives an empty string for an app that has no running server.
std::string DevHub::app_url(std::string_view app) const {
  auto port = app_port(app);
  return port ? "https://127.0.0.1:" + std::to_string(*port) + "/" : std::string();
}

// Demo app number index listens on hub_port + 1 + index, so hub port 8443 puts app 0 on 8444. Hub
// port 0 gives 0 for every app, so each gets a port chosen by the system. Hub port 65535 with
// index 0 gives 65536 and fails.
Result<std::uint16_t> demo_app_port(std::uint16_t hub_port, std::size_t index) {
  if (hub_port == 0) return std::uint16_t{0};
  const std::size_t port = std::size_t{hub_port} + 1 + index;
  if (port > 65535) {
    return fail(fmt::format("port {} : les applis de démonstration prennent les {} ports suivants, au-delà de 65535",
                            hub_port, demo_apps.size()));
  }
  return static_cast<std::uint16_t>(port);
}
const std::string& DevHub::ca_pem() const { return tls_.ca_cert_pem; }
const std::string& DevHub::server_cert_pem() const { return tls_.cert_pem; }
Status DevHub::write_ca(const std::filesystem::path& path) const { return write_pem_file(path, tls_.ca_cert_pem); }
RouteScript& DevHub::script() { return script_; }
Journal DevHub::journal() const { return recorder_.journal(); }
bool DevHub::wait_until(const std::function<bool(const Journal&)>& done, std::chrono::milliseconds timeout) const {
  return recorder_.wait_until(done, timeout);
}
void DevHub::clear_journal() { recorder_.clear(); }

// Replaces any account already stored under the same hash. A failed write of the device file is
// only printed; the change in memory stays.
void DevHub::add_token(const std::string& token, Account account) {
  std::lock_guard lock(world_->mutex);
  world_->devices[token_hash(token)] = std::move(account);
  if (auto kept = world_->keep_devices(); !kept) std::cerr << "velmora-devhub : " << kept.error() << "\n";
}

void DevHub::revoke_token(const std::string& token) {
  std::lock_guard lock(world_->mutex);
  world_->devices.erase(token_hash(token));
  if (auto kept = world_->keep_devices(); !kept) std::cerr << "velmora-devhub : " << kept.error() << "\n";
}

// Only a known code that has not yet produced a token can be confirmed. Confirming it twice
// returns true both times.
bool DevHub::confirm(const std::string& code) {
  std::lock_guard lock(world_->mutex);
  auto it = world_->logins.find(code);
  if (it == world_->logins.end() || it->second.used) return false;
  it->second.confirmed = true;
  return true;
}

// With N, the token endpoint confirms a pending login once it has answered N polls with 428. With
// N=2, polls one and two get 428 and the third gets a token; N=0 gives a token at the first poll.
// nullopt leaves confirmation to confirm() or the login page.
void DevHub::set_auto_confirm(std::optional<unsigned> polls) {
  std::lock_guard lock(world_->mutex);
  world_->auto_confirm = polls;
}

void DevHub::set_catalogue(Json catalogue) {
  std::lock_guard lock(world_->mutex);
  world_->catalogue = std::move(catalogue);
}

void DevHub::set_notifications(Json notifications) {
  std::lock_guard lock(world_->mutex);
  world_->notifications = std::move(notifications);
}

Json DevHub::notifications() const {
  std::lock_guard lock(world_->mutex);
  return world_->notifications;
}

void DevHub::set_config(Json config) {
  std::lock_guard lock(world_->mutex);
  world_->config = std::move(config);
}

Json DevHub::config() const {
  std::lock_guard lock(world_->mutex);
  return world_->config;
}

void DevHub::put_image_file(const std::string& chemin, std::string content) {
  std::lock_guard lock(world_->mutex);
  world_->image_files[chemin] = std::move(content);
}

void DevHub::put_blob(const std::string& blob, std::string content) {
  std::lock_guard lock(world_->mutex);
  world_->blobs[blob] = std::move(content);
}

std::optional<std::string> DevHub::uploaded_blob(const std::string& blob) const {
  std::lock_guard lock(world_->mutex);
  auto it = world_->uploads.find(blob);
  if (it == world_->uploads.end()) return std::nullopt;
  return it->second;
}

void DevHub::refuse_agent(unsigned status) {
  std::lock_guard lock(world_->mutex);
  world_->refuse_agent = status;
}

std::size_t DevHub::open_agents() const {
  std::lock_guard lock(world_->mutex);
  return world_->agents.size();
}

// Serialised once, compact and with sorted keys; the same text goes to every agent.
void DevHub::push(const Json& message) { push_text(dump_compact(message)); }

void DevHub::push_text(std::string text) {
  std::lock_guard lock(world_->mutex);
  world_->push_all(text);
}

// The same bytes go to every open agent as a binary frame.
void DevHub::push_binary(std::string bytes) {
  std::lock_guard lock(world_->mutex);
  for (const auto& agent : world_->agents) agent.peer->send_binary(bytes);
}

void DevHub::ping_agents() {
  std::lock_guard lock(world_->mutex);
  for (const auto& agent : world_->agents) agent.peer->ping();
}

void DevHub::close_agents() {
  std::lock_guard lock(world_->mutex);
  for (const auto& agent : world_->agents) agent.peer->close();
}

// The new notification goes to the front of the list and is also pushed to agents as a "notif"
// message. If set_notifications stored something other than an array, it is first replaced by an
// empty array and its old contents are lost.
void DevHub::notify(const std::string& titre, const std::string& texte, const std::string& app,
                    const std::string& lien) {
  std::lock_guard lock(world_->mutex);
  Json notif{{"id", world_->next_notification++},
             {"titre", titre},
             {"texte", texte},
             {"app", app},
             {"ts", unix_now()},
             {"lien", lien},
             {"lu", false}};
  if (!world_->notifications.is_array()) world_->notifications = Json::array();
  world_->notifications.insert(world_->notifications.begin(), notif);
  world_->push_all(dump_compact(Json{{"t", "notif"}, {"notif", notif}}));
}

void DevHub::send_config() {
  std::lock_guard lock(world_->mutex);
  world_->push_all(dump_compact(Json{{"t", "config"}, {"config", world_->config}}));
}

void DevHub::send_catalog_changed() { push(Json{{"t", "catalog"}}); }

// The blob is named after its content's SHA-256, so the same content always gets the same name and
// replaces itself. The hash is computed before taking the lock, and the content is stored before
// agents hear of it, so an agent's GET of the url can find it.
std::string DevHub::issue_fetch(std::string content) {
  const std::string hash = sha256_hex(content);
  const std::string blob = "devhub/data/" + hash;
  const std::size_t size = content.size();
  std::lock_guard lock(world_->mutex);
  world_->blobs[blob] = std::move(content);
  world_->push_all(dump_compact(
      Json{{"t", "fetch"}, {"blob", blob}, {"url", "/api/sauvegarde/" + blob}, {"size", size}, {"sha256", hash}}));
  return blob;
}

void DevHub::issue_upload(const std::string& blob) {
  push(Json{{"t", "upload"}, {"blob", blob}, {"url", "/api/sauvegarde/" + blob}});
}

// The nonce is 16 random bytes in hex. For a blob the hub does not hold, no expected proof is
// stored, so any answer to this nonce is logged as incorrect; the prove message is sent all the
// same.
std::string DevHub::issue_prove(const std::string& blob) {
  const std::string nonce = random_hex(16);
  std::lock_guard lock(world_->mutex);
  if (auto it = world_->blobs.find(blob); it != world_->blobs.end()) {
    world_->expected_proofs[nonce] = sha256_hex(*hex_decode(nonce) + it->second);
  }
  world_->push_all(dump_compact(Json{{"t", "prove"}, {"blob", blob}, {"nonce", nonce}}));
  return nonce;
}

void DevHub::issue_delete(const std::string& blob) { push(Json{{"t", "delete"}, {"blob", blob}}); }

// The body is sent in Base64 with a JSON Content-Type only when it is non-empty. The call is
// recorded under its id before agents are told, and the mutex is held throughout, so replies
// handled later always find it.
std::string DevHub::issue_request(const std::string& svc, const std::string& method, const std::string& path,
                                  const std::string& body) {
  std::lock_guard lock(world_->mutex);
  const std::string id = "req-" + std::to_string(world_->next_id++);
  Json message{{"t", "req"}, {"id", id}, {"svc", svc}, {"method", method}, {"path", path}, {"headers", Json::object()}};
  if (!body.empty()) {
    message["body"] = base64_encode(body);
    message["headers"]["Content-Type"] = "application/json";
  }
  world_->tunnel[id] = World::TunnelCall{svc, method, path, nullptr, {}, "en cours"};
  world_->push_all(dump_compact(message));
  return id;
}

void DevHub::issue_cancel(const std::string& id) { push(Json{{"t", "cancel"}, {"id", id}}); }

std::string DevHub::issue_ws_open(const std::string& path) {
  std::lock_guard lock(world_->mutex);
  const std::string id = "ws-" + std::to_string(world_->next_id++);
  world_->relays[id] = World::Relay{path, "ouverture", {}};
  world_->push_all(dump_compact(Json{{"t", "ws_open"}, {"id", id}, {"path", path}}));
  return id;
}

void DevHub::issue_ws_msg(const std::string& id, const std::string& text) {
  push(Json{{"t", "ws_msg"}, {"id", id}, {"text", text}});
}

void DevHub::issue_ws_close(const std::string& id) { push(Json{{"t", "ws_close"}, {"id", id}}); }

// ---- the server side ----

namespace {

// Only the exact, case-sensitive "Bearer " prefix counts; everything after it, even nothing, is
// the token.
std::optional<std::string> bearer_token(const Request& request) {
  auto value = request.header("Authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

// The caller must hold the mutex. Tunnel bodies are cut to their first 2000 bytes and written as a
// JSON string, so invalid UTF-8 in them cannot make the dump fail.
Json admin_view(const DevHub::Options&, const auto& world) {
  Json view{{"agents", Json::array()},
            {"gpu", world.last_gpu},
            {"gpu_states", world.gpu_states},
            {"storage", world.last_storage},
            {"inventory", world.inventory_count},
            {"blobs", Json::array()},
            {"storage_log", Json::array()},
            {"tunnel", Json::array()},
            {"relays", Json::array()},
            {"recent", Json::array()}};
  for (const auto& agent : world.agents) {
    // The machine name comes from the agent's hello when it has one, else from the device's
    // account.
    view["agents"].push_back(Json{{"machine", agent.hello.value("machine", Json(agent.account.appareil))},
                                  {"version", agent.hello.value("version", Json("?"))}});
  }
  for (const auto& [name, content] : world.blobs) view["blobs"].push_back(name);
  for (const auto& line : world.storage_log) view["storage_log"].push_back(line);
  for (const auto& [id, call] : world.tunnel) {
    view["tunnel"].push_back(Json{{"id", id},
                                  {"requete", call.svc + " " + call.method + " " + call.path},
                                  {"status", call.status},
                                  {"outcome", call.outcome},
                                  {"body", dump_compact(Json(call.body.substr(0, 2000)))}});
  }
  for (const auto& [id, relay] : world.relays) {
    view["relays"].push_back(Json{{"id", id}, {"path", relay.path}, {"state", relay.state}, {"frames", relay.frames}});
  }
  for (const auto& line : world.recent) view["recent"].push_back(line);
  return view;
}

}  // namespace

// Every request is journaled first. A scripted reply overrides every built-in route. Then come the
// routes that need no token, and last the /api routes that need one.
Reply DevHub::handle(const Request& request) {
  recorder_.change([&](Journal& j) { j.requests.push_back(request); });
  if (auto scripted = script_.find(request)) return *scripted;

  const std::string path = request.path();
  const std::string& method = request.method;
  auto host = request.header("Host");
  // This base is the client's own Host when it passes host_is_plain, else loopback at the hub's
  // port. It builds login URLs and absolute notification links.
  const std::string base = "https://" + (host && host_is_plain(*host) ? *host : "127.0.0.1:" + std::to_string(port()));
  // An application's address on the host the client named, at its own port.
  auto app_address = [&](std::string_view app) {
    const std::string_view name = host && host_is_plain(*host) ? host_name(*host) : "127.0.0.1";
    // A demo app with no server gets port 0 in its address.
    return fmt::format("https://{}:{}/", name, app_port(app).value_or(0));
  };
  auto& world = *world_;

  if (method == "POST" && path == "/api/appareil/debut") {
    auto body = parse_json(request.body);
    if (!body || !body->is_object()) return error_reply(400, "requête invalide");
    std::string machine = json_string(*body, "machine").value_or("PC");
    // Four random bytes give eight hex digits, upper-cased and split in two, so "1a2b3c4d" becomes
    // "1A2B-3C4D". A body without "machine" is recorded as "PC".
    std::string code = random_hex(4);
    for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    code.insert(4, "-");
    std::lock_guard lock(world.mutex);
    world.logins[code] = World::Login{machine};
    return Reply::json(200, Json{{"code_appareil", code},
                                 {"url", base + "/connexion?code=" + code},
                                 {"intervalle", 2},
                                 {"expire_dans", 600}});
  }
  // The device-token poll. An unknown or missing code gets 400. A code that has already produced a
  // token gets 400. An unconfirmed code gets 428 unless auto-confirm's poll count has been
  // reached.
  if (method == "POST" && path == "/api/appareil/jeton") {
    auto body = parse_json(request.body);
    auto code = body && body->is_object() ? json_string(*body, "code_appareil") : std::nullopt;
    std::lock_guard lock(world.mutex);
    auto it = code ? world.logins.find(*code) : world.logins.end();
    if (it == world.logins.end()) return error_reply(400, "Code inconnu.");
    auto& login = it->second;
    if (login.used) return error_reply(400, "Code déjà utilisé.");
    if (!login.confirmed) {
      if (world.auto_confirm && login.polls >= *world.auto_confirm) {
        login.confirmed = true;
      } else {
        ++login.polls;
        return Reply::json(428, Json{{"erreur", "en attente de confirmation"}});
      }
    }
    // A fresh token is the configured prefix followed by 48 random hex digits. Every device
    // created here is an admin.
    const std::string token = std::string(config::token_prefix) + random_hex(24);
    const std::string hash = token_hash(token);
    Account account;
    account.admin = true;
    account.appareil = login.machine;
    world.devices[hash] = account;
    // A device the hub could not keep would be signed out at its next restart:
    // refuse it now, and the code stays good for the next poll.
    if (auto kept = world.keep_devices(); !kept) {
      world.devices.erase(hash);
      return error_reply(500, "appareil non enregistré par le hub : " + kept.error());
    }
    // The code is spent only after the device was written, so a failed write leaves it good for
    // another poll.
    login.used = true;
    return Reply::json(200, Json{{"jeton", token},
                                 {"utilisateur", account.utilisateur},
                                 {"admin", account.admin},
                                 {"appareil", account.appareil}});
  }
  if (method == "GET" && path == "/connexion") {
    std::string code = request.query("code").value_or("");
    std::lock_guard lock(world.mutex);
    auto it = world.logins.find(code);
    if (it == world.logins.end() || it->second.used) return Reply::html(login_unknown_page());
    return Reply::html(login_page(code, it->second.machine, Account{}.utilisateur));
  }
  // Confirms any known, unused code from the form, with no other check. The lock is released
  // before the page is built.
  if (method == "POST" && path == "/connexion") {
    auto form = parse_form(request.body);
    std::string code = form["code"];
    std::string machine;
    {
      std::lock_guard lock(world.mutex);
      auto it = world.logins.find(code);
      if (it == world.logins.end() || it->second.used) return Reply::html(login_unknown_page());
      it->second.confirmed = true;
      machine = it->second.machine;
    }
    return Reply::html(login_done_page(machine));
  }
  if (method == "GET" && (path == "/" || path == "/index.html")) return Reply::html(home_page());
  if (method == "GET" && path == "/admin") {
    std::lock_guard lock(world.mutex);
    return Reply::html(admin_page(admin_view(options_, world)));
  }
  if (method == "GET" && path == "/admin/etat.json") {
    std::lock_guard lock(world.mutex);
    return Reply::json(200, admin_view(options_, world));
  }
  if (method == "GET" && path.starts_with("/fichiers/") && options_.files_dir) {
    // The name must be non-empty, have no slash and not start with a dot, which keeps it a single
    // entry directly inside files_dir and rules out "..". Without files_dir, these paths reach the
    // 404 below.
    const std::string name = path.substr(10);
    if (name.empty() || name.find('/') != std::string::npos || name.starts_with("."))
      return error_reply(404, "introuvable");
    std::ifstream in(*options_.files_dir / name, std::ios::binary);
    if (!in) return error_reply(404, "introuvable");
    std::stringstream body;
    body << in.rdbuf();
    return Reply::text(200, body.str(), "application/octet-stream");
  }
  // Admin actions come as unauthenticated form posts. Each maps to one push or issue_* method and
  // then redirects back to the admin page.
  if (method == "POST" && path.starts_with("/admin/")) {
    auto form = parse_form(request.body);
    const std::string action = path.substr(7);
    if (action == "notif") {
      notify(form["titre"], form["texte"], "Hub", form["lien"]);
    } else if (action == "config") {
      send_config();
    } else if (action == "catalog") {
      send_catalog_changed();
    } else if (action == "fetch") {
      // The default is 64 KiB and sizes are capped at 64 MiB. stoul throws on an empty or
      // non-numeric field, which keeps the default, while "12abc" reads as 12.
      std::size_t size = 65536;
      try {
        size = std::min<std::size_t>(std::stoul(form["taille"]), 64u << 20);
      } catch (...) {  // NOLINT(bugprone-empty-catch): a missing or bad size keeps the default
      }
      issue_fetch(pattern_bytes(size, static_cast<unsigned>(unix_now())));
    } else if (action == "upload") {
      issue_upload(form["blob"]);
    } else if (action == "prove") {
      issue_prove(form["blob"]);
    } else if (action == "delete") {
      issue_delete(form["blob"]);
    } else if (action == "req") {
      issue_request(form["svc"], form["method"].empty() ? "GET" : form["method"], form["path"], form["body"]);
    } else if (action == "ws_open") {
      issue_ws_open(form["path"].empty() ? "/ws" : form["path"]);
    } else if (action == "ws_msg") {
      issue_ws_msg(form["id"], form["text"]);
    } else if (action == "ws_close") {
      issue_ws_close(form["id"]);
    } else {
      return error_reply(404, "action inconnue");
    }
    return redirect_to_admin();
  }

  // Everything below needs a device token.
  if (!path.starts_with("/api/")) return error_reply(404, "introuvable");
  auto token = bearer_token(request);
  // The lock stays held for the rest of the request, which keeps account valid; the unique_lock
  // releases it on return.
  std::unique_lock lock(world.mutex);
  const Account* account = token ? world.device(*token) : nullptr;
  if (!account) return error_reply(401, "Jeton invalide ou révoqué.");

  if (method == "GET" && path == "/api/catalogue") {
    Json catalogue = world.catalogue;
    // The sample applications are filled in only when sample_world is set and the catalogue has
    // none. Their URLs go through app_address, so they use the host the client named.
    if (options_.sample_world && catalogue["applis"].empty()) {
      catalogue["applis"] = Json::array({Json{{"id", "notes"},
                                              {"nom", demo_app_title("notes")},
                                              {"description", "Prise de notes partagée"},
                                              {"categorie", "Productivité"},
                                              {"type", "web"},
                                              {"url", app_address("notes")},
                                              {"icone", sample_icon_data_url("notes")}},
                                         Json{{"id", "tableau"},
                                              {"nom", demo_app_title("tableau")},
                                              {"description", "Tableaux de tâches de l'équipe"},
                                              {"categorie", "Productivité"},
                                              {"type", "web"},
                                              {"url", app_address("tableau")}},
                                         Json{{"id", "site-velmora"},
                                              {"nom", "Site Velmora"},
                                              {"description", "Le site public de la plateforme"},
                                              {"categorie", "Liens"},
                                              {"type", "externe"},
                                              {"url", "https://www.example.org/"},
                                              {"icone", sample_icon_data_url("site")}},
                                         Json{{"id", "factorio"},
                                              {"nom", "Factorio"},
                                              {"description", "Serveur de la communauté"},
                                              {"categorie", "Jeux"},
                                              {"type", "jeu"},
                                              {"lancer", "steam://rungameid/427520"},
                                              {"adresse", "factorio.example.org:34197"},
                                              {"icone", sample_icon_data_url("factorio")}}});
    }
    return Reply::json(200, catalogue);
  }
  if (method == "GET" && path == "/api/moi") {
    const Account& who = *account;
    return Reply::json(200, Json{{"utilisateur", who.utilisateur},
                                 {"admin", who.admin},
                                 {"appareil", who.appareil},
                                 {"contributions", {{"ce_pc", {{"gpu_heures", 12.5}, {"requetes", 340}}}}}});
  }
  if (method == "GET" && path == "/api/notifications") {
    // Links kept relative in the world point at this hub, as seen by the client.
    Json notifications = world.notifications;
    for (auto& notif : notifications) {
      auto lien = notif.is_object() ? json_string(notif, "lien") : std::nullopt;
      if (lien && lien->starts_with("/")) notif["lien"] = base + *lien;
    }
    return Reply::json(200, Json{{"notifications", notifications}});
  }
  if (method == "POST" && path == "/api/notifications/lu") {
    auto body = parse_json(request.body);
    if (!body || !body->is_object() || !body->contains("ids")) return error_reply(400, "« ids » manquant");
    const Json& ids = (*body)["ids"];
    // Past this check, a string can only be "tout", which marks every notification read. An array
    // marks those whose "id" equals one of its elements. Entries that are not objects are skipped.
    if (!(ids == Json("tout") || ids.is_array())) return error_reply(400, "« ids » invalide");
    for (auto& notif : world.notifications) {
      if (!notif.is_object()) continue;
      bool chosen = ids.is_string() || std::find(ids.begin(), ids.end(), notif.value("id", Json())) != ids.end();
      if (chosen) notif["lu"] = true;
    }
    return Reply::json(200, Json{{"ok", true}});
  }
  if (method == "GET" && path.starts_with("/api/modeles/image/")) {
    // The path after "/api/modeles/image/" is percent-decoded before lookup, so
    // "video/clip%20d%C3%A9mo.safetensors" finds the stored key with its space and accent.
    auto it = world.image_files.find(percent_decode(path.substr(19)));
    if (it == world.image_files.end()) return error_reply(404, "modèle introuvable");
    return range_reply(request, it->second);
  }
  // GET serves a blob the hub holds. POST stores the body under the blob's name and logs whether
  // it matches the hub's own copy. Any other method ends in the 404 below.
  if (path.starts_with("/api/sauvegarde/")) {
    const std::string blob = path.substr(16);
    if (method == "GET") {
      auto it = world.blobs.find(blob);
      if (it == world.blobs.end()) return error_reply(404, "blob introuvable");
      return Reply::text(200, it->second, "application/octet-stream");
    }
    if (method == "POST") {
      world.uploads[blob] = request.body;
      auto it = world.blobs.find(blob);
      bool same = it != world.blobs.end() && it->second == request.body;
      world.storage_log.push_back("upload " + blob + " : " + std::to_string(request.body.size()) + " octets" +
                                  (same ? ", identique" : ""));
      return Reply::json(200, Json{{"ok", true}});
    }
  }
  return error_reply(404, "introuvable");
}

// Returning nullopt accepts the upgrade, and a Reply refuses it. The checks run in order: path
// first, then refuse_agent, then the token.
std::optional<Reply> DevHub::upgrade(const Request& request) {
  recorder_.change([&](Journal& j) { j.requests.push_back(request); });
  if (request.path() != "/api/agent") return error_reply(404, "introuvable");
  std::lock_guard lock(world_->mutex);
  if (world_->refuse_agent != 0) return error_reply(world_->refuse_agent, "refusé par le hub de développement");
  auto token = bearer_token(request);
  if (!token || !world_->device(*token)) return error_reply(401, "Jeton invalide ou révoqué.");
  return std::nullopt;
}

// The journal changes last, so that a test that saw it sees the world changed too.
void DevHub::on_agent_open(const std::shared_ptr<WsPeer>& peer) {
  {
    std::lock_guard lock(world_->mutex);
    // The token is read again from the upgrade request. If it was revoked after the upgrade was
    // accepted, the agent is kept with a default Account.
    auto token = bearer_token(peer->upgrade());
    const Account* account = token ? world_->device(*token) : nullptr;
    world_->agents.push_back(World::Agent{peer, account ? *account : Account{}, Json::object()});
  }
  recorder_.change([](Journal& j) { ++j.ws_opens; });
}

void DevHub::on_agent_closed(const std::shared_ptr<WsPeer>& peer) {
  {
    std::lock_guard lock(world_->mutex);
    // Peers are matched by pointer, so only this connection's entry goes.
    std::erase_if(world_->agents, [&](const World::Agent& a) { return a.peer == peer; });
  }
  recorder_.change([](Journal& j) { ++j.ws_closes; });
}

void DevHub::on_agent_message(const std::shared_ptr<WsPeer>& peer, const WsFrame& frame) {
  // Every frame is journaled, binary ones included. Only text frames that parse as JSON objects go
  // further.
  recorder_.change([&](Journal& j) { j.ws_messages.push_back({peer->upgrade().target, frame}); });
  if (frame.kind != WsFrame::Kind::text) return;
  auto parsed = parse_json(frame.data);
  if (!parsed || !parsed->is_object()) return;
  const Json& m = *parsed;
  const std::string kind = json_string(m, "t").value_or("");
  const std::string id = json_string(m, "id").value_or("");
  auto& world = *world_;
  std::lock_guard lock(world.mutex);
  // Each such message is kept raw in recent, even one of an unknown kind.
  world.recent.push_front(frame.data.substr(0, 400));
  if (world.recent.size() > recent_limit) world.recent.pop_back();

  // Only the matching agent's entry takes the hello; the welcome carries the current config and
  // that agent's account.
  if (kind == "hello") {
    for (auto& agent : world.agents) {
      if (agent.peer != peer) continue;
      agent.hello = m;
      if (options_.welcome_on_hello) {
        peer->send_text(dump_compact(Json{{"t", "welcome"},
                                          {"config", world.config},
                                          {"utilisateur", agent.account.utilisateur},
                                          {"admin", agent.account.admin},
                                          {"appareil", agent.account.appareil},
                                          {"hub_version", std::string("devhub ") + config::version}}));
      }
    }
  } else if (kind == "gpu") {
    world.last_gpu = m;
    world.gpu_states.push_back(json_string(m, "state").value_or(""));
  } else if (kind == "storage") {
    world.last_storage = m;
  } else if (kind == "inventory") {
    // The first part after a finished inventory resets the count. A part counts as last only when
    // "last" is exactly true.
    if (world.inventory_done) world.inventory_count = 0;
    if (m.contains("blobs") && m["blobs"].is_array()) world.inventory_count += m["blobs"].size();
    world.inventory_done = m.value("last", Json(false)) == Json(true);
  } else if (kind == "res" || kind == "data" || kind == "end" || (kind == "error" && world.tunnel.contains(id))) {
    auto it = world.tunnel.find(id);
    if (it == world.tunnel.end()) return;
    if (kind == "res") it->second.status = m.value("status", Json());
    // Data chunks are Base64; a missing or invalid "b64" appends nothing.
    if (kind == "data") it->second.body += base64_decode(json_string(m, "b64").value_or("")).value_or("");
    if (kind == "end") it->second.outcome = "terminé";
    if (kind == "error") it->second.outcome = "erreur : " + json_string(m, "msg").value_or("");
  } else if (kind == "ws_opened" || kind == "ws_msg" || kind == "ws_close" || kind == "error") {
    auto it = world.relays.find(id);
    if (it == world.relays.end()) return;
    if (kind == "ws_opened") it->second.state = "ouvert";
    if (kind == "ws_close") it->second.state = "fermé";
    if (kind == "error") it->second.state = "erreur : " + json_string(m, "msg").value_or("");
    if (kind == "ws_msg") {
      // A frame without "text" is recorded as "(binaire) " followed by its Base64.
      it->second.frames.push_back(json_string(m, "text").value_or("(binaire) " + json_string(m, "b64").value_or("")));
    }
  } else if (kind == "stored") {
    std::string blob = json_string(m, "blob").value_or("");
    bool ok = m.value("ok", Json(false)) == Json(true);
    world.storage_log.push_back("stored " + blob + (ok ? " : ok" : " : échec, " + json_string(m, "msg").value_or("")));
  } else if (kind == "proof") {
    std::string nonce = json_string(m, "nonce").value_or("");
    auto expected = world.expected_proofs.find(nonce);
    // The proof is right only for a known nonce and a "hash" exactly equal to the one stored for
    // it; a missing hash never matches.
    bool right = expected != world.expected_proofs.end() && json_string(m, "hash") == expected->second;
    world.storage_log.push_back("proof " + json_string(m, "blob").value_or("") +
                                (right ? " : preuve correcte" : " : preuve incorrecte"));
  } else if (kind == "deleted") {
    world.storage_log.push_back("deleted " + json_string(m, "blob").value_or(""));
  }
}

}  // namespace velmora::devhub
