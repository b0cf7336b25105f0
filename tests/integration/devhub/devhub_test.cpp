/*
 * Tests a DevHub started in process, or in one test as a separate program, by reaching it only
 * through the Beast test client and checking both its HTTP answers and what it records. The
 * fixture starts a fresh hub for each test, trusts that hub's CA and registers one admin token;
 * post_json and get wrap fetch, turning transport errors into test failures and returning empty
 * values so that a test can go on. Agent tests connect a WsClient to /api/agent and alternate
 * hub-side calls such as push, ping_agents and the issue_ methods with agent.read, using
 * wait_until to line up with what the hub has journalled.
 */
#include "devhub/devhub.h"
#include "devhub/codec.h"
#include "devhub/pages.h"
#include "integration/devhub/client.h"
#include "velmora/config.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::devhub;
using velmora::testclient::fetch;
using velmora::testclient::Peer;
using velmora::testclient::WsClient;

namespace {

class DevHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevHub::start();
    ASSERT_TRUE(started) << started.error();
    hub = std::move(*started);
    peer = Peer{hub->port(), true, hub->ca_pem()};
    hub->add_token(token, Account{"Camille Martin", true, "PC de test"});
  }

  // A wrong status is only an EXPECT, so the parsed body still comes back; a failed request or a
  // body that is not JSON gives a null Json.
  Json post_json(const std::string& path, const Json& body, unsigned expected_status) {
    auto res = fetch(peer, "POST", path, {{"Content-Type", "application/json"}}, dump_compact(body));
    EXPECT_TRUE(res) << res.error();
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expected_status) << path << " " << res->body;
    return parse_json(res->body).value_or(nullptr);
  }

  // A failed fetch yields a default Response with status 0, which then fails any status check that
  // follows.
  testclient::Response get(const std::string& path, const Headers& headers = {}) {
    auto res = fetch(peer, "GET", path, headers);
    EXPECT_TRUE(res) << res.error();
    return res.value_or(testclient::Response{});
  }

  Headers auth() const { return {{"Authorization", "Bearer " + token}}; }

  std::unique_ptr<DevHub> hub;
  Peer peer;
  // Built on config::token_prefix, the same prefix the device-login test expects on issued tokens.
  const std::string token = std::string(config::token_prefix) + "jeton-de-test";
};

}  // namespace

// The right CA must work for both names, while the system roots, another hub's CA and a name
// absent from the certificate must each make fetch fail.
TEST_F(DevHubTest, TlsIsVerifiedAgainstTheThrowawayCaForBothHostNames) {
  for (std::string host : {"127.0.0.1", "localhost"}) {
    Peer named = peer;
    named.host = host;
    auto res = fetch(named, "GET", "/");
    ASSERT_TRUE(res) << host << " : " << res.error();
    EXPECT_EQ(res->status, 200u);
  }
  Peer system_roots = peer;
  system_roots.ca_pem.reset();
  EXPECT_FALSE(fetch(system_roots, "GET", "/")) << "the dev CA must not be trusted by default";

  // A second hub has a CA of its own, which must not validate the first hub's certificate.
  auto other = DevHub::start();
  ASSERT_TRUE(other);
  Peer wrong_ca = peer;
  wrong_ca.ca_pem = (*other)->ca_pem();
  EXPECT_FALSE(fetch(wrong_ca, "GET", "/"));

  Peer wrong_name = peer;
  wrong_name.host = "hub.example.org";
  EXPECT_FALSE(fetch(wrong_name, "GET", "/"));
}

// Each web application of the sample catalogue is served at the root of an
// origin of its own (another port of the host the client named), with its
// page and its icon; the hub's own origin serves none of them, and the sample
// notification about a note leads to Notes' origin.
TEST_F(DevHubTest, EachCatalogueApplicationHasAnOriginOfItsOwn) {
  // The checks run once per host name because the catalogue's app URLs follow the host the client
  // named.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Peer named = peer;
    named.host = host;
    auto catalogue = fetch(named, "GET", "/api/catalogue", auth());
    ASSERT_TRUE(catalogue) << catalogue.error();
    std::set<std::string> web_apps;
    const Json applis = parse_json(catalogue->body)->at("applis");
    for (const auto& app : applis) {
      if (app.value("type", "") != "web") continue;
      const std::string id = app.value("id", "");
      web_apps.insert(id);
      const std::string url = app.value("url", "");
      const std::string expected = hub->app_url(id);
      ASSERT_FALSE(expected.empty()) << id;
      EXPECT_EQ(url, "https://" + host + expected.substr(std::string("https://127.0.0.1").size())) << id;

      const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
      EXPECT_NE(port, hub->port()) << id;
      const Peer app_peer{port, true, hub->ca_pem(), host};
      auto page = fetch(app_peer, "GET", "/");
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(page->status, 200u) << id;
      // Titled as the catalogue names it, as a window or a shortcut shows it.
      EXPECT_NE(page->body.find("<title>" + app.value("nom", "") + "</title>"), std::string::npos) << page->body;
      EXPECT_NE(page->body.find("href=\"/icone.svg\""), std::string::npos) << page->body;
      auto icon = fetch(app_peer, "GET", "/icone.svg");
      ASSERT_TRUE(icon) << icon.error();
      EXPECT_EQ(icon->body, sample_icon_svg(id)) << id;
      // value_or turns a failed fetch into status 0, so a transport error also fails this check.
      EXPECT_EQ(fetch(app_peer, "GET", "/admin").value_or(testclient::Response{}).status, 404u)
          << "the hub's pages stay on its own origin";
    }
    // The web entries must match demo_apps exactly, with none missing and none extra.
    EXPECT_EQ(web_apps, (std::set<std::string>(demo_apps.begin(), demo_apps.end())));
  }
  EXPECT_NE(hub->app_url("notes"), hub->app_url("tableau"));
  // The hub's own origin serves neither an app page path nor an icon.
  for (const char* path : {"/applis/notes", "/icone.svg"}) EXPECT_EQ(get(path).status, 404u) << path;

  const Json notifications = parse_json(get("/api/notifications", auth()).body)->at("notifications");
  // Index 1 is the second notification of the sample data, the one about a note.
  ASSERT_EQ(notifications.at(1).value("app", ""), "Notes");
  EXPECT_EQ(notifications.at(1).value("lien", ""), hub->app_url("notes"));
}

// The demo applications take the ports after the hub's, so that their
// origins stay the same across restarts (installed shortcuts, cached icons,
// cookies); a hub on any free port gives them any free port too.
TEST(DevHubAppPorts, TheApplicationsTakeThePortsAfterTheHubs) {
  // Each case gives the hub port, the app index and the expected port, left empty when none
  // exists. A hub on port 0 gives 0 to every app; otherwise app i takes hub + 1 + i, so 29443
  // gives 29444 and 29445, and 65534 gives 65535 to index 0 but nothing to index 1, as 65535 does
  // for index 0.
  const struct {
    std::uint16_t hub;
    std::size_t index;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {0, 0, 0}, {0, 1, 0}, {29443, 0, 29444}, {29443, 1, 29445}, {65534, 0, 65535}, {65534, 1, {}}, {65535, 0, {}},
  };
  for (const auto& c : cases) {
    auto port = demo_app_port(c.hub, c.index);
    // Compares through an optional, so that the error cases and the value cases fit one check.
    EXPECT_EQ(port ? std::optional(*port) : std::nullopt, c.port) << c.hub << " " << c.index;
    if (!port) {
      // A refusal must name 65535, the highest port, in its message.
      EXPECT_NE(port.error().find("65535"), std::string::npos) << port.error();
    }
  }
}

// Walks the device flow: start gives a code and the login page URL, polling answers 428 until the
// page's form is posted, then one poll hands out the token, and later polls report the code as
// used or unknown.
TEST_F(DevHubTest, DeviceLoginThroughTheLoginPageButton) {
  Json start = post_json("/api/appareil/debut", Json{{"machine", "PC <de> Léa"}}, 200);
  const std::string code = start.value("code_appareil", "");
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(start["url"], hub->url() + "/connexion?code=" + code);
  EXPECT_EQ(start["intervalle"], 2);
  EXPECT_EQ(start["expire_dans"], 600);

  // Before the page is confirmed, the token poll answers 428.
  post_json("/api/appareil/jeton", Json{{"code_appareil", code}}, 428);

  auto page = get("/connexion?code=" + code);
  EXPECT_EQ(page.status, 200u);
  // The machine name is HTML-escaped on the page; the next check makes sure no raw copy of it
  // appears anywhere.
  EXPECT_NE(page.body.find("PC &lt;de&gt; Léa"), std::string::npos) << "the machine name is escaped";
  EXPECT_EQ(page.body.find("<de>"), std::string::npos);
  // The button the launcher's hint names.
  EXPECT_NE(page.body.find(">Autoriser</button>"), std::string::npos) << page.body;

  // Posts the form that the button submits, url-encoded as a browser would send it.
  auto confirmed =
      fetch(peer, "POST", "/connexion", {{"Content-Type", "application/x-www-form-urlencoded"}}, "code=" + code);
  ASSERT_TRUE(confirmed);
  EXPECT_NE(confirmed->body.find("est connecté"), std::string::npos);

  Json answer = post_json("/api/appareil/jeton", Json{{"code_appareil", code}}, 200);
  const std::string issued = answer.value("jeton", "");
  EXPECT_TRUE(issued.starts_with(config::token_prefix)) << issued;
  EXPECT_EQ(answer["appareil"], "PC <de> Léa");
  EXPECT_EQ(answer["admin"], true);
  // A code yields one token only: a second poll answers 400, as does a code the hub never issued.
  EXPECT_EQ(post_json("/api/appareil/jeton", Json{{"code_appareil", code}}, 400)["erreur"], "Code déjà utilisé.");
  EXPECT_EQ(post_json("/api/appareil/jeton", Json{{"code_appareil", "ZZZZ-0000"}}, 400)["erreur"], "Code inconnu.");

  auto catalogue = get("/api/catalogue", {{"Authorization", "Bearer " + issued}});
  ASSERT_EQ(catalogue.status, 200u);
  std::set<std::string> kinds;
  const Json applis = parse_json(catalogue.body)->at("applis");
  for (const auto& app : applis) kinds.insert(app.value("type", ""));
  // The issued token opens the catalogue, which must hold exactly these three kinds of entries.
  EXPECT_EQ(kinds, (std::set<std::string>{"web", "externe", "jeu"}));
}

TEST_F(DevHubTest, AutoConfirmAnswers428ThatManyTimesThen200) {
  // With auto-confirm at 2, the hub confirms by itself after two 428 polls, with no visit to the
  // page.
  hub->set_auto_confirm(2);
  const std::string code = post_json("/api/appareil/debut", Json{{"machine", "PC"}}, 200).value("code_appareil", "");
  post_json("/api/appareil/jeton", Json{{"code_appareil", code}}, 428);
  post_json("/api/appareil/jeton", Json{{"code_appareil", code}}, 428);
  EXPECT_TRUE(post_json("/api/appareil/jeton", Json{{"code_appareil", code}}, 200).contains("jeton"));
}

TEST_F(DevHubTest, AuthorisedApiRefusesMissingOrUnknownTokens) {
  struct Case {
    std::string path;
    Headers headers;
    unsigned status;
  };
  // The Authorization value must carry the Bearer scheme; the bare token is refused like an
  // unknown one.
  const Case cases[] = {
      {"/api/catalogue", {}, 401},
      {"/api/catalogue", {{"Authorization", "Bearer vlm_inconnu"}}, 401},
      {"/api/catalogue", {{"Authorization", token}}, 401},  // no "Bearer "
      {"/api/moi", auth(), 200},
      {"/api/notifications", auth(), 200},
      {"/api/inexistant", auth(), 404},
  };
  for (const auto& c : cases) {
    auto res = get(c.path, c.headers);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.status == 401) {
      // Every 401 carries a JSON body with an erreur field.
      EXPECT_TRUE(parse_json(res.body)->contains("erreur"));
    }
  }
  // Revoking the token turns its next request into a 401.
  hub->revoke_token(token);
  EXPECT_EQ(get("/api/moi", auth()).status, 401u);
}

TEST_F(DevHubTest, NotificationsAreMarkedReadByListOrAll) {
  // Counts notifications whose lu field is false or missing, since value falls back to false.
  auto unread = [&] {
    int n = 0;
    const Json list = parse_json(get("/api/notifications", auth()).body)->at("notifications");
    for (const auto& notif : list) {
      if (notif.value("lu", false) == false) ++n;
    }
    return n;
  };
  // The sample data starts with two unread notifications.
  ASSERT_EQ(unread(), 2);
  post_json("/api/notifications/lu", Json{{"ids", Json::array({1})}}, 401);  // without a token
  auto marked = fetch(peer, "POST", "/api/notifications/lu", auth(), dump_compact(Json{{"ids", Json::array({1})}}));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->status, 200u);
  EXPECT_EQ(unread(), 1);
  // ids must be an array or the word tout; a plain number answers 400 and leaves the count
  // unchanged.
  auto bad = fetch(peer, "POST", "/api/notifications/lu", auth(), dump_compact(Json{{"ids", 7}}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  EXPECT_EQ(unread(), 1) << "a refused request marks nothing";
  auto all = fetch(peer, "POST", "/api/notifications/lu", auth(), dump_compact(Json{{"ids", "tout"}}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 200u);
  EXPECT_EQ(unread(), 0);
}

TEST_F(DevHubTest, ScriptedRoutesAnswerAsToldAndAreRecorded) {
  // A scripted reply replaces the hub's own answer for that method and path, extra header
  // included.
  hub->script().on("GET", "/api/moi", Reply::json(503, Json{{"erreur", "maintenance"}}).with_header("X-Essai", "1"));
  auto res = get("/api/moi", auth());
  EXPECT_EQ(res.status, 503u);
  EXPECT_EQ(res.headers["x-essai"], "1");
  EXPECT_EQ(parse_json(res.body)->at("erreur"), "maintenance");

  // "428 N times, then the hub's own answer"
  hub->script().on_times("POST", "/api/catalogue", Reply::json(428, Json::object()), 2);
  std::vector<unsigned> statuses;
  // The two scripted 428s are used up first; the third request gets the hub's own answer, 404, as
  // it has no POST route for the catalogue.
  for (int i = 0; i < 3; ++i) statuses.push_back(fetch(peer, "POST", "/api/catalogue", auth(), "{}")->status);
  EXPECT_EQ(statuses, (std::vector<unsigned>{428, 428, 404}));

  // A sequence answers in order and keeps repeating its last reply, so three GETs give 500, b and
  // b.
  hub->script().on_sequence("GET", "/seq", {Reply::text(500, "a"), Reply::text(200, "b")});
  EXPECT_EQ(get("/seq").status, 500u);
  EXPECT_EQ(get("/seq").body, "b");
  EXPECT_EQ(get("/seq").body, "b") << "the last reply repeats";

  Reply late = Reply::text(200, "tard");
  // A 50 ms delay only slows the reply; the default 10 s time-out still gets it.
  late.delay = std::chrono::milliseconds(50);
  hub->script().on("GET", "/tard", late);
  EXPECT_EQ(get("/tard").body, "tard");

  // The journal records every request, scripted or not, with its headers, and /seq was asked three
  // times above.
  auto journal = hub->journal();
  auto seen = journal.requests_to("/api/moi");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(journal.requests_to("/seq").size(), 3u);
}

TEST_F(DevHubTest, StalledAndCutBodiesReachTheClientAsBrokenBodies) {
  Reply stall = Reply::text(200, std::string(1000, 'x'));
  stall.stall_after_headers = true;
  hub->script().on("GET", "/stall", stall);
  // The 300 ms time-out bounds the head; the stalled body then waits min(300 ms, 2 s) before the
  // read gives up.
  auto stalled = fetch(peer, "GET", "/stall", {}, {}, std::chrono::milliseconds(300));
  ASSERT_TRUE(stalled) << stalled.error();
  EXPECT_EQ(stalled->status, 200u);
  EXPECT_EQ(stalled->headers["content-length"], "1000");
  // The head announced 1000 bytes but none came, so the body is empty and the error set while
  // fetch itself succeeds.
  EXPECT_TRUE(stalled->body.empty());
  EXPECT_FALSE(stalled->body_error.empty());

  Reply cut = Reply::text(200, std::string(1000, 'y'));
  // Only the first 400 of the 1000 bytes are sent; they come back as the body, with the error set.
  cut.cut_after = 400;
  hub->script().on("GET", "/cut", cut);
  auto broken = fetch(peer, "GET", "/cut");
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_EQ(broken->body, std::string(400, 'y'));
  EXPECT_FALSE(broken->body_error.empty());

  Reply chunked;
  // The chunks are joined by the client, and the empty chunk in the middle must not end the body
  // early.
  chunked.chunks = {"un ", "deux ", "", "trois"};
  hub->script().on("GET", "/chunks", chunked);
  EXPECT_EQ(get("/chunks").body, "un deux trois");
}

TEST_F(DevHubTest, ImageModelFilesAnswerRanges) {
  std::string content;
  // 100 bytes cycling through a to z, so every offset holds a known letter.
  for (int i = 0; i < 100; ++i) content += static_cast<char>('a' + i % 26);
  hub->put_image_file("loras/è bis.safetensors", content);
  // The stored name percent-encoded: è as its UTF-8 bytes %C3%A8 and the space as %20.
  const std::string path = "/api/modeles/image/loras/%C3%A8%20bis.safetensors";
  struct Case {
    std::string range;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"", 200, content, ""},
      {"bytes=40-", 206, content.substr(40), "bytes 40-99/100"},
      {"bytes=10-19", 206, content.substr(10, 10), "bytes 10-19/100"},
      {"bytes=90-500", 206, content.substr(90), "bytes 90-99/100"},
      {"bytes=100-", 416, "", "bytes */100"},
      {"octets=5-", 200, content, ""},
  };
  for (const auto& c : cases) {
    Headers headers = auth();
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto res = get(path, headers);
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
    // operator[] on the std::map reads a missing content-range as empty, matching the cases that
    // expect none.
    EXPECT_EQ(res.headers["content-range"], c.content_range) << c.range;
  }
  EXPECT_EQ(get(path).status, 401u);
  EXPECT_EQ(get("/api/modeles/image/absent.safetensors", auth()).status, 404u);
}

TEST_F(DevHubTest, AgentUpgradeIsRefusedWithTypedStatuses) {
  struct Case {
    Headers headers;
    // The status refuse_agent forces the hub to answer with, 0 meaning none.
    unsigned forced;
    unsigned status;
  };
  const Case cases[] = {
      {{}, 0, 401},
      {{{"Authorization", "Bearer vlm_inconnu"}}, 0, 401},
      {auth(), 500, 500},
      {auth(), 401, 401},
  };
  for (const auto& c : cases) {
    hub->refuse_agent(c.forced);
    auto ws = WsClient::connect(peer, "/api/agent", c.headers);
    ASSERT_FALSE(ws);
    // The status is the one the declined upgrade carried.
    EXPECT_EQ(ws.error().status, c.status);
  }
  hub->refuse_agent(0);
  EXPECT_TRUE(WsClient::connect(peer, "/api/agent", auth()));
  // Any other WebSocket path is refused with 404.
  EXPECT_EQ(WsClient::connect(peer, "/api/autre", auth()).error().status, 404u);
}

TEST_F(DevHubTest, AgentSessionWelcomesHelloAnswersPingsAndRecordsEverything) {
  auto ws = WsClient::connect(peer, "/api/agent", auth());
  ASSERT_TRUE(ws) << ws.error().text;
  auto& agent = **ws;
  // Waits until the hub has recorded the open, so that hello is only sent afterwards.
  ASSERT_TRUE(hub->wait_until([](const Journal& j) { return j.ws_opens == 1; }));
  ASSERT_TRUE(agent.send_text(R"({"machine":"PC de test","t":"hello","version":"0.5.0"})"));
  // The hub answers hello with a welcome carrying the token's account and the hub's config.
  auto welcome = agent.read();
  ASSERT_TRUE(welcome) << welcome.error();
  Json w = *parse_json(welcome->data);
  EXPECT_EQ(w["t"], "welcome");
  EXPECT_EQ(w["utilisateur"], "Camille Martin");
  EXPECT_EQ(w["admin"], true);
  EXPECT_EQ(w["config"], hub->config());
  EXPECT_TRUE(w["hub_version"].is_string());

  ASSERT_TRUE(agent.ping());
  // The pong is only seen by the control callback during agent.read, which is why pongs() is
  // checked after the reads below.
  ASSERT_TRUE(hub->wait_until([](const Journal& j) { return j.ws_pings == 1; }));
  hub->push(Json{{"t", "catalog"}});
  hub->push_text("pas du json");
  auto catalog = agent.read();
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->data, R"({"t":"catalog"})");
  EXPECT_EQ(agent.read()->data, "pas du json");
  EXPECT_EQ(agent.pongs(), 1u) << "the pong came before the pushed frames";

  // The hub's own ping is answered while the agent reads.
  hub->ping_agents();
  // The pushed frame gives read something to return, and while reading the stream answers the
  // hub's ping, which the hub journals as a pong.
  hub->push(Json{{"t", "config"}});
  EXPECT_EQ(agent.read()->data, R"({"t":"config"})");
  EXPECT_TRUE(hub->wait_until([](const Journal& j) { return j.ws_pongs == 1; }));

  ASSERT_TRUE(agent.send_text("{\"t\":\"gpu\",\"state\":\"off\"}"));
  ASSERT_TRUE(agent.send_binary(std::string("\0\1", 2)));
  // Three messages by now: hello, gpu and the binary frame.
  ASSERT_TRUE(hub->wait_until([](const Journal& j) { return j.ws_messages.size() == 3; }));
  auto journal = hub->journal();
  EXPECT_EQ(journal.messages_of("hello").size(), 1u);
  EXPECT_EQ(journal.messages_of("gpu").at(0)["state"], "off");
  // Index 2 is the binary frame, sent last.
  EXPECT_EQ(journal.ws_messages[2].frame.kind, WsFrame::Kind::binary);

  hub->close_agents();
  // Once the hub closes the session, read fails, and the hub counts the close and no open agents.
  EXPECT_FALSE(agent.read()) << "a close frame from the hub ends the session";
  EXPECT_TRUE(hub->wait_until([&](const Journal& j) { return j.ws_closes == 1; }));
  EXPECT_EQ(hub->open_agents(), 0u);
}

TEST_F(DevHubTest, StorageRequestsCarryWhatTheBlobTransfersNeed) {
  auto ws = WsClient::connect(peer, "/api/agent", auth());
  ASSERT_TRUE(ws);
  // Waits until the hub counts the agent, so that issued messages reach it.
  ASSERT_TRUE(hub->wait_until([&](const Journal&) { return hub->open_agents() == 1; }));
  auto& agent = **ws;

  const std::string content = "contenu chiffré du blob";
  const std::string blob = hub->issue_fetch(content);
  Json fetch_msg = *parse_json(agent.read()->data);
  EXPECT_EQ(fetch_msg["t"], "fetch");
  EXPECT_EQ(fetch_msg["blob"], blob);
  EXPECT_EQ(fetch_msg["size"], content.size());
  // The fetch message carries the size and the SHA-256 of the content, so that the agent can check
  // what it downloads.
  EXPECT_EQ(fetch_msg["sha256"], sha256_hex(content));
  auto fetched = get(fetch_msg["url"].get<std::string>(), auth());
  EXPECT_EQ(fetched.status, 200u);
  EXPECT_EQ(fetched.body, content);
  // The blob URL refuses requests without the token.
  EXPECT_EQ(get(fetch_msg["url"].get<std::string>()).status, 401u);

  hub->issue_upload(blob);
  Json upload_msg = *parse_json(agent.read()->data);
  EXPECT_EQ(upload_msg["t"], "upload");
  auto uploaded = fetch(peer, "POST", upload_msg["url"].get<std::string>(), auth(), "renvoyé");
  EXPECT_EQ(uploaded->status, 200u);
  // The upload body becomes the blob's stored content.
  EXPECT_EQ(hub->uploaded_blob(blob), "renvoyé");

  const std::string nonce = hub->issue_prove(blob);
  Json prove_msg = *parse_json(agent.read()->data);
  // prove carries just the blob and the nonce the hub returned.
  EXPECT_EQ(prove_msg, (Json{{"t", "prove"}, {"blob", blob}, {"nonce", nonce}}));
  hub->issue_delete(blob);
  EXPECT_EQ(*parse_json(agent.read()->data), (Json{{"t", "delete"}, {"blob", blob}}));
}

TEST_F(DevHubTest, TunnelAndRelayRequestsAreShapedForTheLauncher) {
  auto ws = WsClient::connect(peer, "/api/agent", auth());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(hub->wait_until([&](const Journal&) { return hub->open_agents() == 1; }));
  auto& agent = **ws;

  // issue_request sends a req message with the body base64-encoded; the agent answers with res,
  // data and end messages that carry the same id.
  const std::string id = hub->issue_request("ollama", "POST", "/api/generate", R"({"model":"m"})");
  Json req = *parse_json(agent.read()->data);
  EXPECT_EQ(req["t"], "req");
  EXPECT_EQ(req["id"], id);
  EXPECT_EQ(req["svc"], "ollama");
  EXPECT_EQ(base64_decode(req["body"].get<std::string>()), R"({"model":"m"})");
  ASSERT_TRUE(
      agent.send_text(dump_compact(Json{{"t", "res"}, {"id", id}, {"status", 200}, {"headers", Json::object()}})));
  ASSERT_TRUE(agent.send_text(dump_compact(Json{{"t", "data"}, {"id", id}, {"b64", base64_encode("réponse")}})));
  ASSERT_TRUE(agent.send_text(dump_compact(Json{{"t", "end"}, {"id", id}})));

  const std::string relay = hub->issue_ws_open("/ws?clientId=1");
  EXPECT_EQ(*parse_json(agent.read()->data), (Json{{"t", "ws_open"}, {"id", relay}, {"path", "/ws?clientId=1"}}));
  ASSERT_TRUE(agent.send_text(dump_compact(Json{{"t", "ws_opened"}, {"id", relay}})));
  // Four messages by now: res, data, end and ws_opened.
  ASSERT_TRUE(hub->wait_until([](const Journal& j) { return j.ws_messages.size() == 4; }));

  // The admin page shows the relayed body and the states the agent reported for the request and
  // the relay.
  auto admin = get("/admin");
  EXPECT_EQ(admin.status, 200u);
  EXPECT_NE(admin.body.find("réponse"), std::string::npos);
  EXPECT_NE(admin.body.find("terminé"), std::string::npos);
  EXPECT_NE(admin.body.find("ouvert"), std::string::npos);
}

TEST(DevHubProgram, RunsAloneWritesItsCaAndServesTheLoginPage) {
  auto dir = std::filesystem::temp_directory_path() / ("devhub-program-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string command = std::string(VELMORA_DEVHUB_PROGRAM) + " --port 0 --ca-out " + (dir / "ca.pem").string() +
                              " --ca-bundle-out " + (dir / "bundle.pem").string() + " & echo $!";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[512];
  std::string pid_text, address;
  while ((pid_text.empty() || address.empty()) && fgets(line, sizeof line, out)) {
    std::string text = line;
    if (auto at = text.find("https://127.0.0.1:"); at != std::string::npos && address.empty()) {
      address = text.substr(at, text.find_first_of("\n", at) - at);
    } else if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
      pid_text = text;
    }
  }
  // Stopped however the test ends, so that no hub outlives it.
  struct Stop {
    pid_t pid;
    FILE* out;
    ~Stop() {
      if (pid > 0) kill(pid, SIGTERM);
      pclose(out);
    }
  } stop{pid_text.empty() ? -1 : static_cast<pid_t>(std::stoi(pid_text)), out};
  ASSERT_FALSE(address.empty());
  auto read_file = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string ca = read_file(dir / "ca.pem");
  EXPECT_TRUE(ca.starts_with("-----BEGIN CERTIFICATE-----"));
  // The bundle must end with exactly the hub's CA.
  EXPECT_TRUE(read_file(dir / "bundle.pem").ends_with(ca)) << "the bundle ends with the hub's CA";

  // Port 0 let the program pick a free port, read back from the printed address.
  Peer peer{static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))), true, ca};
  auto code = fetch(peer, "POST", "/api/appareil/debut", {}, R"({"machine":"PC"})");
  ASSERT_TRUE(code) << code.error();
  auto url = parse_json(code->body)->at("url").get<std::string>();
  // The login URL is absolute; removing the printed address leaves the path and query for fetch.
  auto page = fetch(peer, "GET", url.substr(address.size()));
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Connexion à Velmora"), std::string::npos);

  std::filesystem::remove_all(dir);
}
