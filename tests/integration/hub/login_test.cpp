/*
 * Tests the device login against the development hub under virtual time. A login start posts the
 * machine name to the start route, opens a "connexion" window on the returned address, then polls
 * the token route at the answer's interval until a token, a refusal, an expiry or a closed window
 * ends it. The Login fixture scripts start answers and waits for the window; each test builds a
 * core with make_core, scripts replies, then drives polls by advancing the clock and waiting with
 * run_until and until_sleeping. Checks look at the snapshot's state and error text, the token
 * store's writes and which windows stay open.
 */
#include "hub/api.h"
#include "integration/hub/fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using devhub::Reply;

// The main window starts hidden, so the success path can show that a login both shows and focuses
// it.
platform::WindowOptions hidden_main() {
  platform::WindowOptions options;
  options.label = "main";
  options.visible = false;
  return options;
}

// Copies the reply and changes only its status, giving for example a 401 whose body is HTML and
// not JSON.
Reply with_status(Reply reply, unsigned status) {
  reply.status = status;
  return reply;
}

class Login : public HubLinkTest {
 protected:
  // Starts a login and waits until its window shows the hub's page.
  void open_login() {
    start_login();
    // The login counts as open once its window exists, which happens only after the start answer
    // passed its checks.
    ASSERT_TRUE(run_until([&] { return desktop->has_window("connexion"); }));
  }
  // A login start answer of our own, on the development hub's address.
  void script_start(Json answer) {
    // Replaces the hub's own start answer for every later start request in the test.
    hub->script().on("POST", "/api/appareil/debut", Reply::json(200, std::move(answer)));
  }
  Json start_answer(Json extra = Json::object()) {
    // CODE-1 and a URL on the hub's own address pass the start checks; extra fields are merged
    // over these, so {"intervalle", 2} yields three fields.
    Json answer{{"code_appareil", "CODE-1"}, {"url", hub->url() + "/connexion?code=CODE-1"}};
    answer.update(extra);
    return answer;
  }
};

TEST_F(Login, ConfirmedCodeStoresTheTokenAndTheSessionStarts) {
  make_core();
  (void)desktop->create_window(hidden_main());
  start_supervisor();
  // With no stored token the supervisor parks signed out and never upgrades to a session.
  ASSERT_TRUE(until_parked_signed_out());
  EXPECT_EQ(upgrades(), 0u) << "no token: no session until a login";

  open_login();
  auto window = desktop->window("connexion");
  EXPECT_EQ(window->options.title, "Connexion à Velmora");
  EXPECT_EQ(window->options.width, 520);
  EXPECT_EQ(window->options.height, 760);
  EXPECT_TRUE(window->options.init_script.empty());
  EXPECT_FALSE(window->options.local_page);
  EXPECT_TRUE(window->options.url.starts_with(hub->url() + "/connexion?code="));
  EXPECT_EQ(snapshot().connexion, ConnectionState::connexion);

  auto start = hub->journal().requests_to("/api/appareil/debut");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(Json::parse(start[0].body), (Json{{"machine", auth::machine_name()}}));
  EXPECT_EQ(start[0].header("content-type"), "application/json");
  EXPECT_FALSE(start[0].header("authorization"));
  EXPECT_EQ(polls(), 0u) << "the first poll waits one interval";

  // Two virtual seconds bring exactly one poll. The hub answers it as pending, and until_sleeping
  // waits until the poller sleeps again before the code is confirmed.
  advance(2s);
  ASSERT_TRUE(run_until([&] { return polls() == 1; }));
  ASSERT_TRUE(until_sleeping());
  EXPECT_EQ(Json::parse(hub->journal().requests_to("/api/appareil/jeton")[0].body),
            (Json{{"code_appareil", login_code()}}));
  // Once the code is confirmed, the next poll returns a token, and the following 2 s advance sends
  // that poll.
  ASSERT_TRUE(hub->confirm(login_code()));
  advance(2s);
  ASSERT_TRUE(run_until([&] { return snapshot().connexion == ConnectionState::connecte; }));

  ASSERT_TRUE(token());
  EXPECT_TRUE(token()->starts_with("vlm_"));
  EXPECT_EQ(store->stored(), core->token.get());
  EXPECT_EQ(store->stored()->origin, hub_origin(hub->url())) << "kept with the hub that issued it";
  const auto s = snapshot();
  EXPECT_EQ(s.utilisateur, "Camille Martin");
  EXPECT_EQ(s.erreur, "");
  EXPECT_FALSE(desktop->has_window("connexion"));
  // Success closes the login window, then shows and focuses the main window that was created
  // hidden above.
  EXPECT_TRUE(desktop->window("main")->visible);
  EXPECT_TRUE(desktop->window("main")->focused);
  // One upgrade: the session starts right after the login, with the new token as its bearer.
  EXPECT_EQ(upgrades(), 1u);
  EXPECT_EQ(hub->journal().requests_to("/api/agent")[0].header("authorization"), "Bearer " + *token());
}

TEST_F(Login, RefusalsEndTheLoginAndCloseItsWindow) {
  // Each case gives the poll reply, whether a token is held beforehand, and the state and text
  // expected. The hub's "erreur" is shown only when it is text; a 204, an HTML 401 or a numeric
  // "erreur" give the generic refusal. A held token makes the end state hors_ligne rather than
  // non_connecte.
  struct Case {
    const char* name;
    Reply reply;
    bool token_before;
    ConnectionState connexion;
    const char* erreur;
  };
  const Case cases[] = {
      {"hub's text", Reply::json(400, Json{{"erreur", "Code expiré."}}), false, ConnectionState::non_connecte,
       "Code expiré."},
      {"204", Reply::text(204, ""), false, ConnectionState::non_connecte, "Connexion refusée."},
      {"401 html", with_status(Reply::html("<p>non</p>"), 401), false, ConnectionState::non_connecte,
       "Connexion refusée."},
      {"held token", Reply::json(403, Json{{"erreur", 5}}), true, ConnectionState::hors_ligne, "Connexion refusée."},
  };
  make_core();
  // One core serves all cases. Each refusal closes its window, so every open_login waits for a
  // fresh one, and no case ever writes the store.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub->script().on("POST", "/api/appareil/jeton", c.reply);
    core->token.set(c.token_before ? std::optional<DeviceToken>(hub_token()) : std::nullopt);
    open_login();
    advance(2s);
    ASSERT_TRUE(run_until([&] { return snapshot().connexion != ConnectionState::connexion; }));
    EXPECT_EQ(snapshot().connexion, c.connexion);
    EXPECT_EQ(snapshot().erreur, c.erreur);
    EXPECT_FALSE(desktop->has_window("connexion"));
    EXPECT_EQ(store->writes(), 0);
  }
}

TEST_F(Login, ExpiryEndsTheLoginAndLeavesTheWindowOpen) {
  make_core();
  // A 428 keeps the login pending. With interval 2 and expiry 5, polls go out at 2 s and 4 s; the
  // tick at 6 s passes the expiry and ends the login before a third poll.
  hub->script().on("POST", "/api/appareil/jeton", Reply::json(428, Json::object()));
  script_start(start_answer({{"intervalle", 2}, {"expire_dans", 5}}));
  open_login();
  for (std::size_t poll = 1; poll <= 2; ++poll) {
    advance(2s);
    ASSERT_TRUE(run_until([&] { return polls() == poll; }));
    ASSERT_TRUE(until_sleeping());
  }
  EXPECT_EQ(snapshot().connexion, ConnectionState::connexion);
  advance(2s);  // 6 whole seconds > 5
  ASSERT_TRUE(run_until([&] { return snapshot().connexion != ConnectionState::connexion; }));
  EXPECT_EQ(snapshot().erreur, "Délai de connexion dépassé : recommencez.");
  EXPECT_EQ(snapshot().connexion, ConnectionState::non_connecte);
  EXPECT_EQ(polls(), 2u);
  // An expiry leaves the window open, unlike a refusal.
  EXPECT_TRUE(desktop->has_window("connexion"));
}

TEST_F(Login, ZeroValidityEndsBeforeAnyPollAndIntervalZeroMeansOneSecond) {
  make_core();
  // Interval 0 is taken as one second, so 1 s of virtual time reaches the first tick. Expiry 0 has
  // already passed by then, so the login ends with no poll sent.
  script_start(start_answer({{"intervalle", 0}, {"expire_dans", 0}}));
  open_login();
  advance(1s);
  ASSERT_TRUE(run_until([&] { return snapshot().connexion != ConnectionState::connexion; }));
  EXPECT_EQ(snapshot().erreur, "Délai de connexion dépassé : recommencez.");
  EXPECT_EQ(polls(), 0u);
}

TEST_F(Login, ClosingTheWindowEndsTheLoginWithoutMessage) {
  make_core();
  core->token.set(hub_token());
  // The older text "ancien" must be cleared: a closed window ends the login with no message, and
  // the held token gives hors_ligne.
  core->snapshot.write([](Snapshot& s) { s.erreur = "ancien"; });
  open_login();
  // Accepts either the user closing the window or the window being gone already.
  ASSERT_TRUE(desktop->user_closes("connexion") || !desktop->has_window("connexion"));
  advance(2s);
  ASSERT_TRUE(run_until([&] { return snapshot().connexion != ConnectionState::connexion; }));
  EXPECT_EQ(snapshot().connexion, ConnectionState::hors_ligne) << "the earlier token is still held";
  EXPECT_EQ(snapshot().erreur, "");
  EXPECT_EQ(polls(), 0u);
}

TEST_F(Login, StartFailuresLeaveNoWindow) {
  make_core();
  // Same port but another loopback host. The second URL puts the hub's address before an @, so its
  // real host is another one.
  const std::string other_host = "https://127.0.0.2:" + std::to_string(hub->port()) + "/connexion";
  const std::string userinfo = hub->url() + "@evil.example/connexion";
  struct Case {
    const char* name;
    Reply reply;
    std::string erreur;  // empty: any text (the JSON reader's)
  };
  // A refused start reports the status line with its reason phrase; 499 has none, so the text
  // shows "<unknown status code>".
  const Case cases[] = {
      {"503", Reply::json(503, Json::object()), "le hub a refusé la demande (503 Service Unavailable)"},
      {"499", Reply::json(499, Json::object()), "le hub a refusé la demande (499 <unknown status code>)"},
      {"not json", Reply::text(200, "pas du json"), ""},
      {"no code", Reply::json(200, Json{{"url", hub->url() + "/c"}}), "réponse du hub invalide"},
      {"code not text", Reply::json(200, Json{{"code_appareil", 7}, {"url", hub->url() + "/c"}}),
       "réponse du hub invalide"},
      {"no url", Reply::json(200, Json{{"code_appareil", "C"}}), "adresse de connexion invalide"},
      {"other host", Reply::json(200, Json{{"code_appareil", "C"}, {"url", other_host}}),
       "adresse de connexion inattendue"},
      {"user info", Reply::json(200, Json{{"code_appareil", "C"}, {"url", userinfo}}),
       "adresse de connexion inattendue"},
  };
  core->token.set(hub_token());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub->script().on("POST", "/api/appareil/debut", c.reply);
    // Each case resets the state to connecte, so run_until sees the change made by the failed
    // start.
    core->snapshot.write([](Snapshot& s) {
      s.connexion = ConnectionState::connecte;
      s.erreur.clear();
    });
    start_login();
    ASSERT_TRUE(run_until([&] { return snapshot().connexion != ConnectionState::connecte; }));
    EXPECT_EQ(snapshot().connexion, ConnectionState::non_connecte) << "even with a token held";
    if (c.erreur.empty())
      EXPECT_FALSE(snapshot().erreur.empty());
    else
      EXPECT_EQ(snapshot().erreur, c.erreur);
    EXPECT_FALSE(desktop->has_window("connexion"));
  }
}

TEST_F(Login, UnreachableHubAndMissingWindow) {
  // A port that was free a moment ago: nothing listens there.
  const auto port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  make_core("https://127.0.0.1:" + std::to_string(port));
  start_login();
  ASSERT_TRUE(run_until([&] { return !snapshot().erreur.empty(); }));
  EXPECT_EQ(snapshot().erreur, "hub injoignable");

  // Without a desktop the login window cannot be made, and the login fails with its own text.
  make_core(std::nullopt, /*with_desktop=*/false);
  start_login();
  ASSERT_TRUE(run_until([&] { return !snapshot().erreur.empty(); }));
  EXPECT_EQ(snapshot().erreur, "fenêtre de connexion");
}

TEST_F(Login, TokenWithControlCharactersIsRefused) {
  make_core();
  // A token with CR LF is refused even with the right prefix: nothing is stored or shown, and no
  // reconnect is raised.
  hub->script().on("POST", "/api/appareil/jeton",
                   Reply::json(200, Json{{"jeton", "vlm_a\r\nX-Injecte: 1"}, {"utilisateur", "U"}}));
  open_login();
  advance(2s);
  ASSERT_TRUE(run_until([&] { return snapshot().connexion != ConnectionState::connexion; }));
  EXPECT_EQ(snapshot().erreur, "réponse du hub invalide");
  EXPECT_EQ(snapshot().connexion, ConnectionState::non_connecte);
  EXPECT_EQ(store->writes(), 0);
  EXPECT_FALSE(token());
  EXPECT_EQ(snapshot().utilisateur, "");
  EXPECT_FALSE(core->hub_reconnect.try_consume());
}

TEST_F(Login, StoreFailureIsShownAndTheOldTokenStays) {
  make_core();
  core->token.set(hub_token());
  store->set_write_fails(true);
  hub->set_auto_confirm(0);
  open_login();
  advance(2s);
  ASSERT_TRUE(run_until([&] { return snapshot().connexion != ConnectionState::connexion; }));
  EXPECT_EQ(snapshot().erreur, "impossible d'enregistrer le jeton");
  // After a failed store the core keeps the token it held before the login.
  EXPECT_EQ(token(), test_token);
  EXPECT_TRUE(desktop->has_window("connexion")) << "left open after a failure to store";
}

TEST_F(Login, ATokenWithoutTheDeploymentsPrefixIsRefused) {
  // No jeton, an empty one, "vlm" alone, another prefix and uppercase "VLM_" are all refused; only
  // a token starting with "vlm_" passes, as the first test shows.
  for (Json answer : {Json{{"admin", "oui"}}, Json{{"jeton", ""}}, Json{{"jeton", "vlm"}}, Json{{"jeton", "abc_jeton"}},
                      Json{{"jeton", "VLM_jeton"}}}) {
    SCOPED_TRACE(answer.dump());
    (void)desktop->close_window("connexion");  // left open by the refusal before
    make_core();
    hub->script().on("POST", "/api/appareil/jeton", Reply::json(200, answer));
    open_login();
    advance(2s);
    ASSERT_TRUE(run_until([&] { return snapshot().connexion != ConnectionState::connexion; }));
    EXPECT_EQ(snapshot().erreur, "réponse du hub invalide");
    EXPECT_EQ(snapshot().connexion, ConnectionState::non_connecte);
    EXPECT_EQ(store->writes(), 0);
    EXPECT_FALSE(token());
    EXPECT_FALSE(core->hub_reconnect.try_consume());
  }
}

// A new login replaces the running one: the first code is never polled, and its login ends without
// touching the snapshot.
TEST_F(Login, ASecondLoginSupersedesTheFirst) {
  make_core();
  open_login();
  const std::string first = login_code();
  start_login();
  ASSERT_TRUE(run_until([&] { return !login_code().empty() && login_code() != first; }));
  const std::string second = login_code();
  // The first code would be refused: its login must neither poll nor show it.
  hub->script().on("POST", "/api/appareil/jeton", [&](const devhub::Request& r) {
    auto body = Json::parse(r.body);
    if (body["code_appareil"] == first) return Reply::json(400, Json{{"erreur", "premier refusé"}});
    return Reply::json(428, Json::object());
  });
  advance(2s);
  // Only one poll in those 2 s, and as the loop below checks, it carries the second code.
  ASSERT_TRUE(run_until([&] { return polls() == 1; }));
  ASSERT_TRUE(until_sleeping());
  hub->script().remove("POST", "/api/appareil/jeton");
  ASSERT_TRUE(hub->confirm(second));
  advance(2s);
  ASSERT_TRUE(run_until([&] { return token().has_value(); }));
  // Ten minutes later the first login has long ended: no time-out overwrites the success.
  advance(700s);
  const auto s = snapshot();
  EXPECT_EQ(s.erreur, "");
  // The snapshot keeps the login's state; only the user name and the empty error show the success.
  EXPECT_EQ(s.connexion, ConnectionState::connexion);
  EXPECT_EQ(s.utilisateur, "Camille Martin");
  for (const auto& poll : hub->journal().requests_to("/api/appareil/jeton"))
    EXPECT_EQ(Json::parse(poll.body)["code_appareil"], second);
  // No sleeper is left, so neither login keeps a timer running.
  EXPECT_EQ(clock.sleepers(), 0u);
}

// The token goes only to the hub that issued it: on another hub address the
// PC is signed out there, and nothing is even sent to that address.
TEST_F(Login, AChangedHubAddressSignsOutThereAndTheTokenStaysHome) {
  make_core();
  store->set_stored(hub_token());
  start_supervisor();
  ASSERT_TRUE(run_until([&] { return snapshot().connexion == ConnectionState::connecte && upgrades() == 1; }));

  SilentServer other;
  const std::string elsewhere = "https://127.0.0.1:" + std::to_string(other.port());
  core->current_settings.write([&](Settings& s) { s.hub_url = elsewhere; });
  core->hub_reconnect.raise();
  ASSERT_TRUE(until_sleeping());  // the supervisor's pause after the session
  advance(2s);
  // After the reconnect and the 2 s pause, the supervisor finds a token from another origin and
  // signs out without connecting.
  ASSERT_TRUE(run_until([&] { return snapshot().connexion == ConnectionState::non_connecte; }));
  EXPECT_EQ(snapshot().utilisateur, "");
  std::optional<Result<Json>> answer;
  asio::co_spawn(io, hub::hub_request(*core, "GET", "/api/notifications", std::nullopt),
                 [&](std::exception_ptr, Result<Json> r) { answer = std::move(r); });
  ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
  // Hub requests are refused too, rather than sending the token to the new address.
  EXPECT_EQ(answer->error(), "non connecté");
  ASSERT_TRUE(until_parked_signed_out());
  EXPECT_EQ(other.accepted(), 0u) << "not even a connection to the new address";
  EXPECT_EQ(snapshot().connexion, ConnectionState::non_connecte);
  EXPECT_EQ(store->stored(), hub_token()) << "kept for its own hub";

  // Back on the hub that issued it, the PC is signed in again.
  core->current_settings.write([&](Settings& s) { s.hub_url = hub->url(); });
  core->hub_reconnect.raise();
  ASSERT_TRUE(run_until([&] { return snapshot().connexion == ConnectionState::connecte && upgrades() == 2; }));
  // The second session's upgrade carries the same stored token.
  EXPECT_EQ(hub->journal().requests_to("/api/agent")[1].header("authorization"), std::string("Bearer ") + test_token);
}

TEST_F(Login, ATokenStoredWithoutItsOriginBelongsToTheBuiltInHub) {
  // A bare secret with no origin is given the built-in hub's origin. The test's hub lives
  // elsewhere, so the supervisor parks signed out with no upgrade.
  store->set_secret(test_token);  // as an older version stored it
  make_core();
  start_supervisor();
  ASSERT_TRUE(until_parked_signed_out());
  EXPECT_EQ(upgrades(), 0u);
  EXPECT_EQ(snapshot().connexion, ConnectionState::non_connecte);
  EXPECT_EQ(core->token.get(), (DeviceToken{test_token, hub_origin(builtin_hub_url())}));
}

TEST_F(Login, LogoutForgetsEverythingEvenWithNothingStored) {
  make_core();
  // Logout clears the token, the store and the user fields in both cases, whether or not a token
  // was stored. It keeps the error text and the unread count, raises hub_reconnect and publishes
  // an "etat" event.
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored);
    store->set_stored(stored ? std::optional<DeviceToken>(hub_token()) : std::nullopt);
    core->token.set(hub_token());
    core->snapshot.write([](Snapshot& s) {
      s.connexion = ConnectionState::connecte;
      s.utilisateur = "U";
      s.admin = true;
      s.appareil = "A";
      s.erreur = "garde";
      s.non_lues = 3;
    });
    asio::co_spawn(io, auth::logout(core, auth), asio::detached);
    ASSERT_TRUE(run_until([&] { return !token(); }));
    const auto s = snapshot();
    EXPECT_EQ(s.connexion, ConnectionState::non_connecte);
    EXPECT_EQ(s.utilisateur, "");
    EXPECT_FALSE(s.admin);
    EXPECT_EQ(s.appareil, "");
    EXPECT_EQ(s.erreur, "garde");
    EXPECT_EQ(s.non_lues, 3u);
    EXPECT_FALSE(store->secret());
    EXPECT_TRUE(core->hub_reconnect.try_consume());
    EXPECT_FALSE(sink->named("etat").empty());
  }
}

}  // namespace
}  // namespace velmora::testing
