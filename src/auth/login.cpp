#include "auth/login.h"

#include "net/http_client.h"
#include "net/http_status.h"
#include "platform/desktop.h"
#include "util/log.h"

namespace velmora::auth {

namespace {

using namespace std::chrono_literals;

// Desktop requests carried out on the main thread; without a desktop
// (tests of other parts) there are no windows. Every callable handed to a
// co_await is a named local: g++ 12 may destroy a temporary of the co_await
// expression twice.
Task<bool> window_exists(Core& core, std::string_view label) {
  if (!core.app_handle) co_return false;
  auto desktop = core.app_handle;
  auto ask = [desktop, label = std::string(label)] { return desktop->has_window(label); };
  co_return co_await platform::on_main(*desktop, std::move(ask));
}

Task<void> close_window(Core& core, std::string_view label) {
  if (!core.app_handle) co_return;
  auto desktop = core.app_handle;
  auto close = [desktop, label = std::string(label)] {
    if (desktop->has_window(label)) (void)desktop->close_window(label);
  };
  co_await platform::on_main(*desktop, std::move(close));
}

Task<Status> open_login_window(Core& core, const Url& url) {
  if (!core.app_handle) co_return fail("fenêtre de connexion");
  auto desktop = core.app_handle;
  platform::WindowOptions options;
  options.label = std::string(login_window_label);
  options.title = "Connexion à Velmora";
  options.url = url.href();
  options.width = 520;
  options.height = 760;
  options.centered = true;
  auto build = [desktop, options] { return desktop->create_window(options); };
  auto built = co_await platform::on_main(*desktop, std::move(build));
  if (!built) co_return fail("fenêtre de connexion");
  co_return Status{};
}

Task<void> bring_main_forward(Core& core) {
  if (!core.app_handle) co_return;
  auto desktop = core.app_handle;
  auto bring = [desktop] {
    const std::string label(main_window_label);
    if (!desktop->has_window(label)) return;
    (void)desktop->show_window(label);
    (void)desktop->focus_window(label);
  };
  co_await platform::on_main(*desktop, std::move(bring));
}

Task<Result<net::ResponseStream>> post_json(Core& core, std::string url, const Json& body) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.max_body = hub_answer_cap;
  request.https_only = true;
  net::set_json_body(request, body);
  co_return co_await core.http_client->send(std::move(request));
}

// The body as JSON; the error is the client's or the JSON reader's text.
Task<Result<Json>> read_json(net::ResponseStream& response) {
  auto body = co_await response.read_all();
  if (!body) co_return fail(body.error());
  co_return parse_json(*body);
}

std::string text_or_empty(const Json& object, std::string_view key) { return json_string(object, key).value_or(""); }

// One login, from the hub's first answer to its end. Every write to the
// snapshot or the windows first checks that no newer login has started.
class LoginRun {
 public:
  LoginRun(std::shared_ptr<Core> core, std::shared_ptr<Auth> auth)
      : core_(std::move(core)), auth_(std::move(auth)), turn_(auth_->begin_login()) {}

  Task<void> run();

 private:
  [[nodiscard]] bool current() const { return auth_->is_current(turn_); }

  // Writes the snapshot only while this login is the latest; then publishes.
  void write_snapshot(const std::function<void(Snapshot&)>& change) {
    bool written = core_->snapshot.write([&](Snapshot& s) {
      if (!current()) return false;
      change(s);
      return true;
    });
    if (written) publish_state(*core_);
  }

  void fail_login(std::string message) {
    write_snapshot([&](Snapshot& s) {
      s.connexion = ConnectionState::non_connecte;
      s.erreur = std::move(message);
    });
  }

  void end_login(std::string message) {
    const bool token_held = holds_token_for_current_hub(*core_);
    write_snapshot([&](Snapshot& s) {
      s.connexion = token_held ? ConnectionState::hors_ligne : ConnectionState::non_connecte;
      s.erreur = std::move(message);
    });
  }

  Task<void> finish(const Json& answer, const std::string& hub);

  std::shared_ptr<Core> core_;
  std::shared_ptr<Auth> auth_;
  const std::uint64_t turn_;
};

Task<void> LoginRun::run() {
  Core& core = *core_;
  const std::string hub = current_hub_url(core);

  // Bodies are named locals: g++ 12 cannot keep an initializer list's arrays
  // alive across a suspension.
  Json start_body = Json::object();
  start_body["machine"] = machine_name();
  std::string start_url = hub + "/api/appareil/debut";
  auto started = co_await post_json(core, std::move(start_url), start_body);
  if (!started) {
    fail_login("hub injoignable");
    co_return;
  }
  const unsigned status = started->head().status;
  if (status < 200 || status > 299) {
    fail_login("le hub a refusé la demande (" + net::status_line_text(status) + ")");
    co_return;
  }
  auto answer = co_await read_json(*started);
  if (!answer) {
    fail_login(answer.error());
    co_return;
  }
  auto code = json_string(*answer, "code_appareil");
  if (!code) {
    fail_login("réponse du hub invalide");
    co_return;
  }
  auto page = check_login_url(hub, answer->is_object() && answer->contains("url") ? (*answer)["url"] : Json());
  if (!page) {
    fail_login(page.error());
    co_return;
  }
  const auto interval = login_interval(*answer);
  const auto validity = login_validity(*answer);

  write_snapshot([](Snapshot& s) {
    s.connexion = ConnectionState::connexion;
    s.erreur.clear();
  });
  if (!current()) co_return;
  co_await close_window(core, login_window_label);
  if (!current()) co_return;
  if (auto opened = co_await open_login_window(core, *page); !opened) {
    fail_login(opened.error());
    co_return;
  }
  const auto opened_at = core.clock.now();

  for (;;) {
    co_await core.clock.sleep_for(interval);
    if (!current()) co_return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(core.clock.now() - opened_at);
    if (elapsed > validity) {
      end_login("Délai de connexion dépassé : recommencez.");
      co_return;
    }
    if (!co_await window_exists(core, login_window_label)) {
      if (current()) end_login("");
      co_return;
    }
    Json poll_body = Json::object();
    poll_body["code_appareil"] = *code;
    std::string poll_url = hub + "/api/appareil/jeton";
    auto poll = co_await post_json(core, std::move(poll_url), poll_body);
    if (!current()) co_return;
    if (!poll) continue;  // the hub unreachable for a moment: ask again after the interval
    const unsigned poll_status = poll->head().status;
    if (poll_status == 428) continue;
    if (poll_status == 200) {
      auto confirmed = co_await read_json(*poll);
      if (!current()) co_return;
      if (!confirmed) {
        fail_login(confirmed.error());
        co_return;
      }
      co_await finish(*confirmed, hub);
      co_return;
    }
    auto refusal = co_await read_json(*poll);
    if (!current()) co_return;
    std::string message = "Connexion refusée.";
    if (refusal)
      if (auto given = json_string(*refusal, "erreur")) message = std::move(*given);
    end_login(std::move(message));
    co_await close_window(core, login_window_label);
    co_return;
  }
}

Task<void> LoginRun::finish(const Json& answer, const std::string& hub) {
  Core& core = *core_;
  // The token belongs to the hub this login asked, whatever the settings say now.
  DeviceToken token{text_or_empty(answer, "jeton"), hub_origin(hub)};
  // A control character would let the hub's answer add header lines to every
  // later request; a token without the deployment's prefix would be dropped
  // at the next start. Either is refused outright and never stored.
  if (!token_is_header_safe(token.value) || !has_token_prefix(token.value) || token.origin.empty()) {
    fail_login("réponse du hub invalide");
    co_return;
  }
  auto store = auth_->store();
  if (auto saved = co_await save_token_task(core.blocking_executor, std::move(store), token); !saved) {
    fail_login(saved.error());
    co_return;
  }
  if (!current()) co_return;
  core.token.set(std::move(token));
  write_snapshot([&](Snapshot& s) {
    s.utilisateur = text_or_empty(answer, "utilisateur");
    s.admin = json_bool(answer, "admin").value_or(false);
    s.appareil = text_or_empty(answer, "appareil");
  });
  co_await close_window(core, login_window_label);
  co_await bring_main_forward(core);
  core.hub_reconnect.raise();
}

}  // namespace

Task<void> device_login(std::shared_ptr<Core> core, std::shared_ptr<Auth> auth) {
  LoginRun login(std::move(core), std::move(auth));
  co_await login.run();
}

Task<void> logout(std::shared_ptr<Core> core, std::shared_ptr<Auth> auth) {
  auto store = auth->store();
  if (auto deleted = co_await delete_stored_token(core->blocking_executor, std::move(store)); !deleted)
    log::hub()->warn("suppression du jeton enregistré : {}", deleted.error());
  core->token.set(std::nullopt);
  update_snapshot(*core, [](Snapshot& s) {
    s.connexion = ConnectionState::non_connecte;
    s.utilisateur.clear();
    s.admin = false;
    s.appareil.clear();
  });
  core->hub_reconnect.raise();
}

}  // namespace velmora::auth
