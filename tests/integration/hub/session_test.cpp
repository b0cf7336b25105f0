/*
 * Tests the hub supervisor and its websocket session against the development hub under virtual
 * time. A signed-in core's supervisor upgrades to the agent route with the bearer token, sends
 * hello, the kept GPU status and the inventory, takes the welcome, then pings every 20 s. After a
 * refusal or a time-out it pauses, doubling the pause up to 60 s. Fixture helpers store a token
 * for the current hub, wait out one refused attempt and wait for the pause after a normal end.
 * Further tests cover revocation, other refusals, bad stored tokens, stalled handshakes, reconnect
 * requests and aborts.
 */
#include "hub/config.h"
#include "integration/hub/fixture.h"
#include "support/log_capture.h"
#include "util/log.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class Session : public HubLinkTest {
 protected:
  void signed_in_core(std::optional<std::string> hub_url = std::nullopt) {
    // The core comes first because the token's origin is taken from the core's current hub
    // address; a token from another origin would leave the supervisor signed out.
    make_core(std::move(hub_url));
    store->set_stored(DeviceToken{test_token, hub_origin(current_hub_url(*core))});
  }
  // An attempt that the hub refuses: it ends with "etat" (hors_ligne), after
  // which the supervisor is in its pause.
  void expect_failed_attempt_after(Duration d) {
    // A refused attempt shows up as one more upgrade and at least one more "etat" event.
    const auto before = upgrades();
    const auto published = etats();
    advance(d);
    EXPECT_TRUE(run_until([&] { return upgrades() == before + 1 && etats() > published; }));
  }
  // After a session that ended normally the supervisor empties hub_sender and
  // goes straight into its pause.
  bool until_paused_after_session() {
    return run_until([&] { return hub->open_agents() == 0 && !core->hub_sender.get().has_value(); });
  }
};

TEST_F(Session, AnnouncesItselfInOrderAndTakesTheWelcome) {
  signed_in_core();
  // The kept GPU status goes out right after hello and before the inventory.
  core->last_gpu_status.set(Json{{"t", "gpu"}, {"state", "off"}, {"vram_mb", 0}, {"capacites", Json::array()}});
  std::vector<std::string> sent_by_storage;
  links.send_inventory = [this]() -> Task<void> {
    (void)send_to_hub(*core, Json{{"t", "storage"}, {"quota", 1}, {"actif", false}});
    (void)send_to_hub(*core, Json{{"t", "inventory"}, {"blobs", Json::array()}, {"last", true}});
    co_return;
  };
  start_supervisor();
  ASSERT_TRUE(run_until([&] {
    return snapshot().hub_version != "" && snapshot().non_lues == 2 && hub->journal().ws_messages.size() >= 4;
  }));

  auto frames = hub->journal().ws_messages;
  ASSERT_GE(frames.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& f : frames) texts.push_back(f.frame.data);
  // The frames are compared as exact text, with keys in alphabetical order as serialised.
  EXPECT_EQ(texts[0], R"({"machine":")" + auth::machine_name() + R"(","t":"hello","version":"0.5.0"})");
  EXPECT_EQ(texts[1], R"({"capacites":[],"state":"off","t":"gpu","vram_mb":0})");
  EXPECT_EQ(texts[2], R"({"actif":false,"quota":1,"t":"storage"})");
  EXPECT_EQ(texts[3], R"({"blobs":[],"last":true,"t":"inventory"})");
  EXPECT_EQ(hub->journal().requests_to("/api/agent")[0].header("authorization"), std::string("Bearer ") + test_token);

  const auto s = snapshot();
  EXPECT_EQ(s.connexion, ConnectionState::connecte);
  EXPECT_EQ(s.utilisateur, "Camille Martin");
  EXPECT_TRUE(s.admin);
  EXPECT_EQ(s.appareil, "PC de test");
  EXPECT_EQ(core->hub_config.get(), hub::parse_hub_config(hub->config()));
  EXPECT_FALSE(core->hub_config.get().modeles_llm.empty());
  // The welcome raises both wake flags; try_consume also clears them.
  EXPECT_TRUE(core->gpu_wake.try_consume());
  EXPECT_TRUE(core->storage_wake.try_consume());
}

TEST_F(Session, HubMessagesReachThePageAndPingsLeaveEveryTwentySeconds) {
  signed_in_core();
  start_supervisor();
  ASSERT_TRUE(run_until([&] { return snapshot().non_lues == 2; }));
  // The first ping needs no virtual time.
  EXPECT_TRUE(run_until([&] { return hub->journal().ws_pings == 1; })) << "the first ping leaves at once";

  hub->send_catalog_changed();
  hub->notify("Nouvelle note", "Lucas a partagé « Courses »", "Notes", "/applis/notes");
  ASSERT_TRUE(run_until([&] { return !sink->named("notification").empty(); }));
  EXPECT_EQ(sink->named("catalogue-change").size(), 1u);
  EXPECT_EQ(snapshot().non_lues, 3u);
  EXPECT_EQ(sink->named("notification")[0]["titre"], "Nouvelle note");
  ASSERT_EQ(desktop->notifications.size(), 1u) << "no main window has the focus";
  EXPECT_EQ(desktop->notifications[0],
            std::make_pair(std::string("Nouvelle note"), std::string("Lucas a partagé « Courses »")));

  hub->set_config(Json{{"gpu", {{"modeles_llm", Json::array({Json{{"nom", "seul"}}})}}}});
  hub->send_config();
  ASSERT_TRUE(run_until([&] { return core->hub_config.get().modeles_llm.size() == 1; }));

  // The ping loop is the session's one sleeper: the next ping is due 20 s after the first.
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(clock.next_wake_in(), Duration(20s));
  EXPECT_EQ(hub->journal().ws_pings, 1u);
  advance(20s);
  EXPECT_TRUE(run_until([&] { return hub->journal().ws_pings == 2; }));
  advance(20s);
  EXPECT_TRUE(run_until([&] { return hub->journal().ws_pings == 3; }));
  EXPECT_EQ(upgrades(), 1u);
}

TEST_F(Session, BackoffDoublesToSixtyAndResetsAfterAGoodSession) {
  signed_in_core();
  hub->refuse_agent(503);
  start_supervisor();
  // Two "etat" events: one at the start with the token accepted, one after the refused attempt.
  ASSERT_TRUE(run_until([&] { return upgrades() == 1 && etats() == 2; }));
  // The pauses double from 2 s; 32 would double to 64, which is capped at 60, and the cap holds
  // after that.
  for (int pause : {2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE(pause);
    expect_pause(std::chrono::seconds(pause));
    expect_failed_attempt_after(std::chrono::seconds(pause));
    EXPECT_EQ(snapshot().connexion, ConnectionState::hors_ligne);
  }
  // The hub accepts again: a good session, closed by the hub, ends normally.
  hub->refuse_agent(0);
  // After the 60 s pause the hub accepts. The next session is closed by the hub, ends normally,
  // and resets the backoff to 2 s.
  advance(60s);
  ASSERT_TRUE(run_until([&] { return snapshot().connexion == ConnectionState::connecte && snapshot().non_lues == 2; }));
  hub->refuse_agent(503);
  hub->close_agents();
  ASSERT_TRUE(until_paused_after_session());
  // A normal end keeps connecte; only the next failed attempt turns it to hors_ligne.
  EXPECT_EQ(snapshot().connexion, ConnectionState::connecte) << "a normal end keeps the state through the pause";
  expect_pause(2s);  // after a normal end
  expect_failed_attempt_after(2s);
  EXPECT_EQ(snapshot().connexion, ConnectionState::hors_ligne);
  expect_pause(4s);
  expect_failed_attempt_after(4s);
}

TEST_F(Session, ReconnectCutsThePauseShortButTheBackoffStillDoubles) {
  signed_in_core();
  hub->refuse_agent(503);
  start_supervisor();
  // "etat" at start (token accepted), then after the failed attempt: the
  // supervisor is then in its pause.
  ASSERT_TRUE(run_until([&] { return upgrades() == 1 && etats() == 2; }));
  // A reconnect request cuts the 2 s pause short with no virtual time passing, yet the next pause
  // is still 4 s.
  core->hub_reconnect.raise();
  ASSERT_TRUE(run_until([&] { return upgrades() == 2 && etats() == 3; })) << "no virtual time passed";
  expect_pause(4s);
  expect_failed_attempt_after(4s);
}

TEST_F(Session, RevokedTokenLogsOutWithTheMessage) {
  // The development hub refuses this token as revoked. The supervisor drops it from the core and
  // the store and shows the message, after exactly one upgrade.
  store->set_stored(hub_token("vlm_revoque"));
  make_core();
  start_supervisor();
  ASSERT_TRUE(run_until([&] { return !snapshot().erreur.empty(); }));
  const auto s = snapshot();
  EXPECT_EQ(s.erreur, "Ce PC a été déconnecté de Velmora : reconnectez-vous.");
  EXPECT_EQ(s.connexion, ConnectionState::non_connecte);
  EXPECT_FALSE(token());
  EXPECT_FALSE(store->secret());
  ASSERT_TRUE(until_parked_signed_out());
  EXPECT_EQ(upgrades(), 1u);
}

TEST_F(Session, OtherRefusalsKeepTheToken) {
  signed_in_core();
  // A 403 keeps the token, both in the core and in the store, shows no error and retries after 2
  // s.
  hub->refuse_agent(403);
  start_supervisor();
  ASSERT_TRUE(run_until([&] { return upgrades() == 1 && etats() == 2; }));
  EXPECT_EQ(token(), test_token);
  EXPECT_EQ(store->secret(), test_token);
  EXPECT_EQ(snapshot().erreur, "");
  EXPECT_EQ(snapshot().connexion, ConnectionState::hors_ligne);
  expect_failed_attempt_after(2s);
}

TEST_F(Session, StoredTokenWithoutThePrefixCountsAsNone) {
  for (const char* stored : {"vlm", "abc_jeton"}) {
    SCOPED_TRACE(stored);
    // A stored secret without the "vlm_" prefix counts as no token: no upgrade, and the store is
    // left untouched.
    store->set_secret(stored);
    make_core();
    start_supervisor();
    ASSERT_TRUE(until_parked_signed_out());
    EXPECT_EQ(upgrades(), 0u);
    EXPECT_EQ(snapshot().connexion, ConnectionState::non_connecte);
    EXPECT_FALSE(token());
    EXPECT_EQ(store->secret(), stored) << "left in the store";
    // Aborting and settling ends this supervisor before the next case starts another.
    tasks.back().abort();
    ManualClock::settle(io);
  }
}

TEST_F(Session, StalledHandshakeIsBoundedAndGivesWayToReconnect) {
  // This server accepts the connection and never answers, so the attempt's 30 s limit is the only
  // sleeper.
  SilentServer silent;
  signed_in_core("https://127.0.0.1:" + std::to_string(silent.port()));
  start_supervisor();
  ASSERT_TRUE(run_until([&] { return silent.accepted() == 1 && clock.sleepers() == 1; }));
  EXPECT_EQ(clock.next_wake_in(), Duration(30s)) << "the attempt's limit";
  EXPECT_EQ(etats(), 1u) << "still connecting";
  advance(30s);
  ASSERT_TRUE(run_until([&] { return etats() == 2; }));
  EXPECT_EQ(snapshot().connexion, ConnectionState::hors_ligne);
  advance(2s);  // then the first pause
  ASSERT_TRUE(run_until([&] { return silent.accepted() == 2; }));

  // A change of address (hub_reconnect) ends a stalled attempt at once, as a
  // normal end: the state is not touched and the pause is 2 s.
  core->hub_reconnect.raise();
  // A reconnect ends the stalled attempt as a normal end: no new "etat" event, and the pause stays
  // 2 s.
  expect_pause(2s);
  EXPECT_EQ(etats(), 2u);
  advance(2s);
  EXPECT_TRUE(run_until([&] { return silent.accepted() == 3; }));
}

TEST_F(Session, ReconnectEndsARunningSession) {
  signed_in_core();
  start_supervisor();
  ASSERT_TRUE(run_until([&] { return snapshot().connexion == ConnectionState::connecte && hub->open_agents() == 1; }));
  // A reconnect closes a running session as a normal end, so the next session follows after the 2
  // s pause.
  core->hub_reconnect.raise();
  ASSERT_TRUE(until_paused_after_session());
  expect_pause(2s);
  advance(2s);
  EXPECT_TRUE(run_until([&] { return upgrades() == 2 && hub->open_agents() == 1; }));
}

// The program's end aborts the supervisor wherever it waits: in a session,
// connecting (the attempt raced against its limit and a reconnect) or in its
// pause. It ends without a warning or an error in the log and leaves the
// connection state as it was.
TEST_F(Session, AnAbortEndsItQuietlyWhereverItWaits) {
  SilentServer silent;
  struct Case {
    const char* what;
    std::optional<std::string> hub_url;
    unsigned refuse;
    // Each case's predicate says when the supervisor has reached its wait; it receives the upgrade
    // count taken before the start.
    std::function<bool(std::size_t upgrades_before)> parked;
  };
  const Case cases[] = {
      {"in a session", std::nullopt, 0,
       [&](std::size_t) { return hub->open_agents() == 1 && snapshot().connexion == ConnectionState::connecte; }},
      {"connecting", "https://127.0.0.1:" + std::to_string(silent.port()), 0,
       [&](std::size_t) { return silent.accepted() == 1 && clock.sleepers() == 1; }},
      {"in its pause", std::nullopt, 403,
       [&](std::size_t before) {
         // In its pause: one refused upgrade, and the only sleeper is due in 2 s.
         return upgrades() == before + 1 && clock.sleepers() == 1 && clock.next_wake_in() == Duration(2s);
       }},
  };
  // Keeps the log lines that do not start with "info ", so any warning or error shows up in the
  // comparison.
  auto loud = [](const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (!line.starts_with("info ")) out.push_back(line);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hub->refuse_agent(c.refuse);
    signed_in_core(c.hub_url);
    const auto before = upgrades();
    start_supervisor();
    ASSERT_TRUE(run_until([&] { return c.parked(before); }));
    // The captures start once the supervisor is parked, so only lines written during the abort are
    // checked.
    LogCapture hub_log(log::hub());
    LogCapture main_log(log::main());
    // The count of "etat" events is no measure here: the unread count asked
    // for at the welcome may still come in and publish its own.
    const auto state = snapshot().connexion;
    // The supervisor is the last task started; its state is taken just before the abort so the two
    // can be compared.
    tasks.back().abort();
    ASSERT_TRUE(run_until([&] { return tasks.back().finished(); }));
    EXPECT_EQ(loud(hub_log), std::vector<std::string>{});
    EXPECT_EQ(loud(main_log), std::vector<std::string>{});
    EXPECT_EQ(snapshot().connexion, state);
  }
}

}  // namespace
}  // namespace velmora::testing
