#include "hub/session.h"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "hub/api.h"
#include "hub/config.h"
#include "net/http_client.h"
#include "net/websocket.h"
#include "platform/desktop.h"
#include "util/log.h"
#include "util/spare_buffers.h"
#include "velmora/config.h"

namespace velmora::hub {

namespace {

using namespace asio::experimental::awaitable_operators;

// What the session loop waits for: a frame (or the reader's end), the wake of
// hub_reconnect, or the pinger's finding that the hub takes nothing. One
// queue, so that no wake and no frame is lost to a race between two waits.
struct Incoming {
  enum class Kind { frame, reconnect, stalled };
  Kind kind = Kind::frame;
  Result<net::WsMessage> frame{};
  // Every event counts in the queue's bytes, so that the reader sees when the
  // session has taken the frame it read.
  [[nodiscard]] std::size_t size() const { return kind == Kind::frame && frame ? frame->data.size() + 1 : 1; }
};

// An empty text on the outgoing channel asks the writer for a ping: every
// message is a JSON object, never empty.
const std::string ping_request;

// Aborts the session's helper tasks however the session ends.
struct Helpers {
  std::vector<AbortHandle> tasks;
  Helpers() = default;
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() {
    for (const auto& t : tasks) t.abort();
  }
};

// Runs on the connection's strand, so that each message is written without a
// hop to another thread; each buffer goes back to the spares once written. A
// message may be a frame its producer built already (the tunnel's "data"):
// it is only sealed and sent. `writing` tells the pinger that a message waits
// in a write that has not ended.
Task<void> hub_writer(net::WebSocket ws, ChannelReceiver<std::string> outgoing,
                      std::shared_ptr<std::atomic<bool>> writing) {
  for (;;) {
    auto text = co_await outgoing.receive();
    if (!text) break;
    // The payload is a named local (also for the ping): g++ 12 may destroy a
    // temporary of a co_await expression twice.
    std::string payload = std::move(*text);
    Status written;
    writing->store(true);
    if (payload.empty())
      written = co_await ws.ping(std::move(payload));
    else if (net::is_built_frame(payload))
      written = co_await ws.send_built_frame(payload);
    else
      written = co_await ws.send_text_in_place(payload);
    writing->store(false);
    if (!written) break;  // the reader sees the broken connection
    give_back_message_buffer(std::move(payload));
  }
  (void)co_await ws.close();
}

// Also frees the spare message buffers once a ping period has passed without
// a message written into one, and ends the session of a hub that takes
// nothing (the stall event): its queue would otherwise hold its bound, and
// the requests waiting on it their memory, for as long as the connection.
// The ping goes ahead of the queued data.
Task<void> hub_pinger(Clock& clock, HubSender sender, std::function<IntakeSample()> intake,
                      std::shared_ptr<std::atomic<bool>> writing, ChannelSender<Incoming> events) {
  IntakeWatch watch(clock.now());
  for (;;) {
    co_await clock.sleep_for(ping_period);
    trim_idle_message_buffers();
    const IntakeSample sample = intake();
    const bool data_waits = writing->load() || sender.queued() > 0 || sample.bytes_wait;
    if (watch.stalled(clock.now(), sample.taken, data_waits)) {
      (void)events.send(Incoming{Incoming::Kind::stalled});
      co_return;
    }
    if (!sender.send_ahead(ping_request)) co_return;
  }
}

// Reads the hub's next message only while the queue towards the hub holds at
// most its bound: a hub that sends requests and takes none of the answers
// fills its own socket, not this program's memory (the TCP window closes
// against it). One frame ahead of the dispatch at most, so that each request
// is counted by the tunnel before the next is read.
Task<void> hub_reader(net::WebSocket ws, HubSender outgoing, ChannelSender<Incoming> events) {
  for (;;) {
    co_await outgoing.wait_for_room(hub_queue_limit);
    auto message = co_await ws.receive();
    const bool last = !message || message->kind == net::WsMessage::Kind::close;
    Incoming incoming{Incoming::Kind::frame, std::move(message)};
    if (!events.send(std::move(incoming)) || last) co_return;
    co_await events.wait_for_room(0);
  }
}

Task<void> reconnect_watcher(Core& core, std::shared_ptr<std::atomic<bool>> fired, ChannelSender<Incoming> events) {
  co_await core.hub_reconnect.wait();
  fired->store(true);
  (void)events.send(Incoming{Incoming::Kind::reconnect});
}

void emit_event(Core& core, std::string_view name, const Json& payload) {
  if (!core.events) return;
  try {
    core.events->emit(name, OrderedJson(payload));
  } catch (const std::exception& e) {
    log::hub()->debug("événement {} non émis : {}", name, e.what());
  }
}

std::string text_or_empty(const Json& object, std::string_view key) { return json_string(object, key).value_or(""); }

void apply_config(Core& core, const Json& message) {
  auto config = parse_hub_config(message.contains("config") ? message["config"] : Json(nullptr));
  core.hub_config.set(std::move(config));
}

void on_welcome(const std::shared_ptr<Core>& core, const Json& message) {
  apply_config(*core, message);
  update_snapshot(*core, [&](Snapshot& s) {
    s.utilisateur = text_or_empty(message, "utilisateur");
    s.appareil = text_or_empty(message, "appareil");
    s.hub_version = text_or_empty(message, "hub_version");
    s.admin = json_bool(message, "admin").value_or(false);
  });
  core->gpu_wake.raise();
  core->storage_wake.raise();
  spawn_detached(core->executor, "non lues", refresh_unread_count(core));
}

Task<void> on_notif(const std::shared_ptr<Core>& core, const Json& message) {
  const Json notif = message.contains("notif") ? message["notif"] : Json(nullptr);
  update_snapshot(*core, [](Snapshot& s) {
    if (s.non_lues < std::numeric_limits<std::uint32_t>::max()) ++s.non_lues;
  });
  emit_event(*core, "notification", notif);
  if (!core->current_settings.read([](const Settings& s) { return s.notifications_windows; })) co_return;
  auto desktop = core->app_handle;
  if (!desktop) co_return;
  bool focused = false;
  try {
    auto ask = [desktop] {
      return desktop->has_window(auth::main_window_label) && desktop->window_focused(auth::main_window_label);
    };
    focused = co_await platform::on_main(*desktop, std::move(ask));
  } catch (const std::exception&) {
    focused = false;  // a failed focus query counts as not focused
  }
  if (focused) co_return;
  // Plain texts: the desktop escapes them for the notification server.
  std::string title = json_string(notif, "titre").value_or("Velmora");
  std::string body = json_string(notif, "texte").value_or("");
  // A failure (no notification server on the bus, one that cannot start) is
  // logged once until a notification is shown again: each one fails alike.
  desktop->post([desktop, weak = std::weak_ptr(core), title = std::move(title), body = std::move(body)] {
    auto shown = desktop->notify(title, body);
    auto core = weak.lock();
    if (!core) return;
    if (shown)
      core->notifications_failing = false;
    else if (!core->notifications_failing.exchange(true))
      log::hub()->warn("notification non affichée (les suivantes ne seront notées qu'après un affichage réussi) : {}",
                       shown.error());
  });
}

void on_storage(HubLinks& links, const std::string& kind, const Json& message) {
  if (!links.storage_request) {
    log::hub()->debug("demande de sauvegarde {} ignorée : stockage absent", kind);
    return;
  }
  links.storage_request(message);
}

}  // namespace

void open_outgoing(Core& core, const HubSender& sender) {
  (void)sender.send(ping_request);  // the first ping leaves at once
  (void)sender.send(
      dump_compact(Json{{"t", "hello"}, {"version", config::version}, {"machine", auth::machine_name()}}));
  core.last_gpu_status.read([&](const std::optional<Json>& status) {
    if (status) (void)sender.send(dump_compact(*status));
    core.hub_sender.set(sender);
  });
}

std::string agent_url(std::string_view hub_url) {
  std::string url(hub_url);
  if (url.starts_with("https://"))
    url = "wss://" + url.substr(8);
  else if (url.starts_with("http://"))
    url = "ws://" + url.substr(7);
  return url + "/api/agent";
}

Task<void> dispatch_message(const std::shared_ptr<Core>& core, HubLinks& links, const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) co_return;
  const Json& message = *parsed;
  auto kind = json_string(message, "t");
  if (!kind) co_return;
  if (*kind == "welcome") {
    on_welcome(core, message);
  } else if (*kind == "config") {
    apply_config(*core, message);
    core->gpu_wake.raise();
  } else if (*kind == "catalog") {
    emit_event(*core, "catalogue-change", Json(nullptr));
  } else if (*kind == "notif") {
    co_await on_notif(core, message);
  } else if (*kind == "req" || *kind == "cancel" || *kind == "ws_open" || *kind == "ws_msg" || *kind == "ws_close") {
    if (links.tunnel_message)
      links.tunnel_message(*kind, message);
    else
      log::hub()->debug("message du tunnel {} ignoré : tunnel absent", *kind);
  } else if (*kind == "fetch" || *kind == "upload" || *kind == "delete" || *kind == "prove") {
    on_storage(links, *kind, message);
  }
}

Task<SessionResult> hub_session(std::shared_ptr<Core> core, HubLinks& links) {
  Core& c = *core;
  const std::string hub = current_hub_url(c);
  auto authorization = bearer_header(c, hub);
  if (!authorization) co_return std::unexpected(SessionError{"non connecté", std::nullopt});

  net::WsOptions options;
  options.max_message = max_hub_message;
  options.write_buffer = 128 * 1024;
  if (c.http_client) options.trust = c.http_client->trust();
  net::Headers headers{{"Authorization", std::move(*authorization)}};

  // A hub that accepts the connection and never finishes the handshake must
  // not hold the supervisor for ever: connecting is bounded and gives way to
  // hub_reconnect (a new address, a login, a logout).
  std::string url = agent_url(hub);
  auto connecting = net::WebSocket::connect(std::move(url), std::move(headers), options);
  auto limit = c.clock.sleep_for(connect_limit);
  auto reconnect = c.hub_reconnect.wait();
  auto connected = co_await (std::move(connecting) || std::move(limit) || std::move(reconnect));
  if (connected.index() == 1)
    co_return std::unexpected(SessionError{"délai de connexion au hub dépassé", std::nullopt});
  if (connected.index() == 2) co_return SessionResult{};
  auto& opened = std::get<0>(connected);
  if (!opened) {
    if (opened.error().http_status)
      co_return std::unexpected(SessionError{"refus du hub : HTTP " + std::to_string(*opened.error().http_status),
                                             opened.error().http_status});
    co_return std::unexpected(SessionError{opened.error().text, std::nullopt});
  }
  net::WebSocket ws = std::move(*opened);
  // A new session has offered nothing yet; the last one's offer may be stale.
  c.hub_config.set(HubConfig{});

  auto [sender, outgoing] = make_channel<std::string>();
  open_outgoing(c, sender);
  update_snapshot(c, [](Snapshot& s) {
    s.connexion = ConnectionState::connecte;
    s.erreur.clear();
  });
  log::hub()->info("connecté au hub {}", hub);

  Helpers helpers;
  auto [events_in, events] = make_channel<Incoming>();
  auto writing = std::make_shared<std::atomic<bool>>(false);
  auto intake = [connection = std::make_shared<net::WebSocket>(ws.share())] { return connection_intake(*connection); };
  helpers.tasks.push_back(
      spawn_abortable(ws.executor(), "écriture vers le hub", hub_writer(ws.share(), std::move(outgoing), writing)));
  helpers.tasks.push_back(
      spawn_abortable(c.executor, "ping du hub", hub_pinger(c.clock, sender, intake, writing, events_in)));

  if (links.send_inventory) co_await links.send_inventory();

  auto reconnect_fired = std::make_shared<std::atomic<bool>>(false);
  helpers.tasks.push_back(spawn_abortable(c.executor, "lecture du hub", hub_reader(ws.share(), sender, events_in)));
  helpers.tasks.push_back(
      spawn_abortable(c.executor, "reconnexion du hub", reconnect_watcher(c, reconnect_fired, events_in)));

  for (;;) {
    if (reconnect_fired->load()) co_return SessionResult{};
    auto event = co_await events.receive();
    if (!event || event->kind == Incoming::Kind::reconnect) co_return SessionResult{};
    if (event->kind == Incoming::Kind::stalled) co_return std::unexpected(SessionError{stalled_text, std::nullopt});
    auto& item = event->frame;
    if (!item) co_return std::unexpected(SessionError{item.error(), std::nullopt});
    switch (item->kind) {
      case net::WsMessage::Kind::close: co_return SessionResult{};
      case net::WsMessage::Kind::binary: break;
      case net::WsMessage::Kind::text: co_await dispatch_message(core, links, item->data); break;
    }
  }
}

namespace {

// After the hub address changed away from the token's hub, the page shows the
// login screen; a login under way keeps its own state.
void signed_out_here(Core& c) {
  const bool linked = c.snapshot.read([](const Snapshot& s) {
    return s.connexion == ConnectionState::connecte || s.connexion == ConnectionState::hors_ligne;
  });
  if (!linked) return;
  update_snapshot(c, [](Snapshot& s) {
    s.connexion = ConnectionState::non_connecte;
    s.utilisateur.clear();
    s.admin = false;
    s.appareil.clear();
  });
}

}  // namespace

bool accept_stored_token(const std::optional<std::string>& token) {
  return token && token->size() >= 4 && token->starts_with(config::token_prefix);
}

std::chrono::seconds next_backoff(std::chrono::seconds backoff) { return std::min(backoff * 2, max_backoff); }

IntakeSample connection_intake(const net::WebSocket& ws) {
  if (auto progress = ws.send_progress()) return {progress->acknowledged, progress->unacknowledged > 0};
  return {ws.bytes_sent(), false};
}

bool IntakeWatch::stalled(SteadyTime now, std::uint64_t bytes_taken, bool data_waits) {
  if (bytes_taken != taken_ || !data_waits) {
    taken_ = bytes_taken;
    since_ = now;
    return false;
  }
  return now - since_ >= stall_limit;
}

Task<void> hub_supervisor(std::shared_ptr<Core> core, HubLinks links) {
  Core& c = *core;
  auto store = links.auth->store();
  auto stored = co_await auth::read_stored_token(c.blocking_executor, std::move(store));
  if (stored && !accept_stored_token(stored->value)) stored.reset();
  c.token.set(stored);
  if (holds_token_for_current_hub(c))
    update_snapshot(c, [](Snapshot& s) { s.connexion = ConnectionState::hors_ligne; });
  if (links.on_supervisor_start) co_await links.on_supervisor_start();

  auto backoff = first_backoff;
  for (;;) {
    // No token, or one issued by another hub than the address in force: signed
    // out here until a login to this hub (the token stays for its own hub).
    if (!holds_token_for_current_hub(c)) {
      signed_out_here(c);
      co_await c.hub_reconnect.wait();
      continue;
    }
    SessionResult outcome;
    try {
      auto session_core = core;
      outcome = co_await hub_session(std::move(session_core), links);
    } catch (const std::exception& e) {
      if (is_cancellation(std::current_exception())) throw;  // shutting down
      outcome = std::unexpected(SessionError{e.what(), std::nullopt});
    }
    // A session cut short by the supervisor's own cancellation has not failed,
    // whatever its lower layers made of it (a cancelled TLS handshake comes
    // back as an error value).
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (outcome) {
      backoff = first_backoff;
    } else {
      log::hub()->warn("connexion au hub : {}", outcome.error().text);
      // Only the hub's own refusal of the upgrade says the token is revoked;
      // a "401" inside some other error text says nothing of the kind.
      if (outcome.error().http_status == 401u) {
        auto logout_core = core;
        auto logout_auth = links.auth;
        co_await auth::logout(std::move(logout_core), std::move(logout_auth));
        update_snapshot(c, [](Snapshot& s) { s.erreur = revoked_message; });
        continue;
      }
      update_snapshot(c, [](Snapshot& s) { s.connexion = ConnectionState::hors_ligne; });
    }
    c.hub_sender.set(std::nullopt);
    if (links.end_tunnel_session) links.end_tunnel_session();
    if (links.end_storage_session) links.end_storage_session();
    auto pause = c.clock.sleep_for(backoff);
    auto reconnect = c.hub_reconnect.wait();
    co_await (std::move(pause) || std::move(reconnect));
    backoff = next_backoff(backoff);
  }
}

}  // namespace velmora::hub
