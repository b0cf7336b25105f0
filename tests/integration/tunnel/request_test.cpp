/*
 * Integration tests of how the tunnel link handles the hub's "req" messages. A fake hub or a
 * direct on_req call sends each request, a scripted fake Ollama answers, and the tests check the
 * reply kinds the hub receives, what the service saw, and the GPU's in_flight count and the link's
 * running_requests count. The table-driven tests read journals by difference from a count taken
 * before each case. Each case must leave both counters at their baselines, since all cases share
 * one fixture and session. Virtual time drives the readiness gate, so its waits are crossed with
 * advance() rather than real sleeps.
 */
#include "integration/tunnel/fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using devhub::Reply;

// Kinds with runs of "data" folded into one.
std::vector<std::string> folded(std::vector<std::string> kinds) {
  // std::unique merges each element with the last one it kept, and this predicate is true only for
  // two "data" in a row. For example, res,data,data,data,end becomes res,data,end, while any other
  // repeated kind, such as two "res", is kept.
  kinds.erase(std::unique(kinds.begin(), kinds.end(),
                          [](const std::string& a, const std::string& b) { return a == "data" && b == "data"; }),
              kinds.end());
  return kinds;
}

// The folded sequence of a request that reached the service and was streamed back, whatever its
// HTTP status.
const std::vector<std::string> streamed{"res", "data", "end"};
// A request turned away before the service: one "error" and nothing else.
const std::vector<std::string> refused{"error"};

class TunnelRequest : public TunnelTest {
 protected:
  // The connection's wake of the controller is consumed after this wait, so later checks of
  // gpu_wake only see wakes caused by the requests under test.
  void SetUp() override {
    connect();
    ASSERT_TRUE(run_until([&] { return !snapshot().utilisateur.empty(); }));  // "welcome" woke the controller
    (void)core->gpu_wake.try_consume();
  }
  // The echo of the fake service, as the hub received it.
  Json echo(const std::string& id) const {
    // A body that is not JSON yields an empty Json, so a case's comparison fails instead of the
    // helper throwing.
    auto parsed = parse_json(body_of(id));
    return parsed ? *parsed : Json();
  }
};

// Each case sends one request with the given fields. It then checks the folded reply kinds, the
// error text, and whether the service was reached, and runs the case's own check.
TEST_F(TunnelRequest, HubRequestsAsTheServiceSeesThemAndAsTheHubGetsThem) {
  gpu->llm_ready = true;
  // Routes that are not scripted get the fake's echo of method, path, headers and body, which
  // echo() reads back.
  ollama->script().on("GET", "/manque", Reply::text(404, "introuvable"));
  ollama->script().on("GET", "/vide", Reply::text(200, ""));
  // The response headers mix a kept header, a tab in a value, a non-ASCII value, a control byte, a
  // duplicated name and two encoding or connection headers. The "en-têtes de réponse" case checks
  // which of them reach the hub.
  ollama->script().on("GET", "/entetes",
                      Reply::text(200, "ok")
                          .with_header("X-Ok", "oui")
                          .with_header("X-Tab", "a\tb")
                          .with_header("X-Haut", "caf\xc3\xa9")
                          .with_header("X-Ctl", std::string("a\x01z"))
                          .with_header("X-Double", "un")
                          .with_header("X-Double", "deux")
                          .with_header("Content-Encoding", "identity")
                          .with_header("Keep-Alive", "timeout=5"));
  // A header name carrying CRLF, which must be refused rather than written into the request line
  // block.
  const std::string injected_name = "X-A\r\nX-Injecte";
  struct Case {
    const char* name;
    Json fields;
    std::vector<std::string> kinds;
    std::string msg;  // for "error"; "*": the client's own text
    // Optional extra assertions, run after the common ones with the request's id.
    std::function<void(const std::string& id)> check;
  };
  const std::vector<Case> cases = {
      {"svc en majuscules",
       {{"svc", "OLLAMA"}},
       refused,
       tunnel::not_shared_text,
       [&](const std::string&) {
         // The svc match is case-sensitive: "OLLAMA" is refused without wishing a GPU mode and
         // without waking the controller.
         EXPECT_FALSE(gpu->read_wanted_mode());
         EXPECT_FALSE(core->gpu_wake.try_consume());
       }},
      {"svc absent", {{"svc", nullptr}}, refused, tunnel::not_shared_text, nullptr},
      {"svc inconnu", {{"svc", "autre"}}, refused, tunnel::not_shared_text, nullptr},
      {"prêt : aucune attente",
       {{"path", "/api/x"}},
       streamed,
       "",
       [&](const std::string& id) {
         // With llm_ready set, the request goes straight through: no mode is wished and no wake is
         // sent.
         EXPECT_FALSE(gpu->read_wanted_mode());
         EXPECT_FALSE(core->gpu_wake.try_consume());
         EXPECT_EQ(echo(id)["path"], "/api/x");
       }},
      {"chemin absent", Json::object(), streamed, "", [&](const std::string& id) { EXPECT_EQ(echo(id)["path"], "/"); }},
      {"chemin /", {{"path", "/"}}, streamed, "", [&](const std::string& id) { EXPECT_EQ(echo(id)["path"], "/"); }},
      {"chemin non texte",
       {{"path", 5}},
       streamed,
       "",
       [&](const std::string& id) { EXPECT_EQ(echo(id)["path"], "/"); }},
      {"chemin avec requête",
       {{"path", "/api/x?a=1&b=%20"}},
       streamed,
       "",
       [&](const std::string& id) { EXPECT_EQ(echo(id)["path"], "/api/x?a=1&b=%20"); }},
      {"chemin vide", {{"path", ""}}, refused, tunnel::bad_path_text, nullptr},
      {"chemin sans barre", {{"path", "api/tags"}}, refused, tunnel::bad_path_text, nullptr},
      {"chemin à deux barres", {{"path", "//ailleurs.example/x"}}, refused, tunnel::bad_path_text, nullptr},
      {"méthode absente", Json::object(), streamed, "",
       [&](const std::string& id) { EXPECT_EQ(echo(id)["method"], "GET"); }},
      {"méthode get en minuscules",
       {{"method", "get"}},
       streamed,
       "",
       [&](const std::string& id) { EXPECT_EQ(echo(id)["method"], "get"); }},
      {"méthode qui n'est pas un jeton", {{"method", "GE T"}}, refused, "*", nullptr},
      {"méthode avec saut de ligne", {{"method", "GET / HTTP/1.1\r\nX: y\r\n"}}, refused, "*", nullptr},
      {"en-têtes filtrés",
       {{"headers",
         {{"Host", "ailleurs.example"},
          {"CONTENT-LENGTH", "99"},
          {"Accept-Encoding", "gzip"},
          {"Connection", "close"},
          {"X-Nombre", 5},
          {"X-Garde", "oui"}}}},
       streamed,
       "",
       [&](const std::string& id) {
         // Headers the service received, after the link's filtering.
         const Json headers = echo(id)["headers"];
         EXPECT_EQ(headers.value("X-Garde", ""), "oui");
         // A non-string header value is dropped, not converted to text.
         EXPECT_FALSE(headers.contains("X-Nombre"));
         EXPECT_FALSE(headers.contains("Accept-Encoding"));
         // Host is rewritten to the service's loopback address and port, whatever the client sent.
         EXPECT_EQ(headers.value("Host", ""), "127.0.0.1:" + std::to_string(ollama->port()));
       }},
      {"nom d'en-tête injecté", {{"headers", {{injected_name, "1"}}}}, refused, "*", nullptr},
      {"valeur d'en-tête injectée", {{"headers", {{"X-A", "1\r\nX-Injecte: 2"}}}}, refused, "*", nullptr},
      {"corps absent",
       {{"method", "POST"}},
       streamed,
       "",
       [&](const std::string& id) { EXPECT_EQ(echo(id)["body"], ""); }},
      {"corps vide",
       {{"method", "POST"}, {"body", ""}},
       streamed,
       "",
       [&](const std::string& id) { EXPECT_EQ(echo(id)["body"], ""); }},
      {"corps sans remplissage",
       {{"method", "POST"}, {"body", "eyJhIjoxfQ"}},
       streamed,
       "",
       [&](const std::string& id) { EXPECT_EQ(echo(id)["body"], ""); }},
      {"corps hors Base64",
       {{"method", "POST"}, {"body", "pas du tout!"}},
       streamed,
       "",
       [&](const std::string& id) { EXPECT_EQ(echo(id)["body"], ""); }},
      {"corps",
       {{"method", "POST"}, {"body", "eyJhIjoxfQ=="}},
       streamed,
       "",
       [&](const std::string& id) { EXPECT_EQ(echo(id)["body"], R"({"a":1})"); }},
      {"404 avec corps",
       {{"path", "/manque"}},
       streamed,
       "",
       [&](const std::string& id) {
         // The service's status is passed on in "res" even when it is an error, so a 404 still
         // streams as res, data, end.
         EXPECT_EQ(replies(id)[0]["status"], 404);
         EXPECT_EQ(body_of(id), "introuvable");
       }},
      {"corps de réponse vide", {{"path", "/vide"}}, {"res", "end"}, "", nullptr},
      {"en-têtes de réponse",
       {{"path", "/entetes"}},
       streamed,
       "",
       [&](const std::string& id) {
         // Response header names reach the hub in lower case, so "X-Ok" is absent while "x-ok" is
         // present.
         const Json headers = replies(id)[0]["headers"];
         EXPECT_EQ(headers.value("x-ok", ""), "oui");
         EXPECT_EQ(headers.value("x-tab", ""), "a\tb");
         // Of the two X-Double headers, the later value is the one kept.
         EXPECT_EQ(headers.value("x-double", ""), "deux");
         // Values with non-ASCII or control bytes are dropped, along with the encoding, length and
         // connection headers.
         for (const char* absent : {"x-haut", "x-ctl", "content-encoding", "keep-alive", "content-length",
                                    "transfer-encoding", "connection", "X-Ok"})
           EXPECT_FALSE(headers.contains(absent)) << absent;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's request count before this case, so refused cases can prove nothing was sent.
    const auto served = ollama->journal().requests.size();
    const std::string id = request(c.fields);
    ASSERT_TRUE(until_finished(id));
    EXPECT_EQ(folded(kinds(id)), c.kinds);
    if (c.kinds == refused) {
      const std::string msg = json_string(replies(id)[0], "msg").value_or("");
      // "*" stands for a message of the client's own. It must exist and differ from both fixed
      // texts, so those texts are not reused for header or method errors.
      if (c.msg == "*") {
        EXPECT_FALSE(msg.empty());
        EXPECT_NE(msg, tunnel::not_shared_text);
        EXPECT_NE(msg, tunnel::bad_path_text);
      } else {
        EXPECT_EQ(msg, c.msg);
      }
      EXPECT_EQ(ollama->journal().requests.size(), served) << "nothing reaches the service";
    }
    if (c.check) c.check(id);
    // Every case, refused or streamed, must leave no counted request and no running entry behind.
    EXPECT_EQ(gpu->in_flight.load(), 0u);
    EXPECT_EQ(tunnel_link->running_requests(), 0u);
  }
}

TEST_F(TunnelRequest, ServiceNotListeningGivesTheClientsText) {
  tunnel::TunnelLinks nowhere = tunnel_links;
  nowhere.ollama_port = closed_port();
  // A separate link whose Ollama port has nothing listening; replies still go through the
  // fixture's hub.
  auto link = registry_with(nowhere);
  // While not ready, the request is refused by the gate, as the test's later assertions expect.
  link->on_req(Json{{"t", "req"}, {"id", "x"}, {"svc", "ollama"}});
  ASSERT_TRUE(until_finished("x"));
  gpu->llm_ready = true;
  // Once ready, the failed connection gives an error whose text is not the "not shared" one.
  link->on_req(Json{{"t", "req"}, {"id", "y"}, {"svc", "ollama"}});
  ASSERT_TRUE(until_finished("y"));
  EXPECT_EQ(kinds("x"), refused);
  EXPECT_EQ(replies("x")[0]["msg"], tunnel::not_shared_text) << "not offered, not ready";
  EXPECT_EQ(kinds("y"), refused);
  EXPECT_NE(replies("y")[0]["msg"], tunnel::not_shared_text);
  EXPECT_EQ(gpu->in_flight.load(), 0u);
  EXPECT_EQ(link->running_requests(), 0u);
}

// The gate in virtual time: polls every 0.4 s, gives up at the first check
// after 240 s, goes at once when the service is seen ready.
TEST_F(TunnelRequest, GateWaitsForTheServiceInVirtualTime) {
  gpu->text_offered = true;
  gpu->sharing_active = true;
  // One sleeper, the session's pinger, so the gate's poll can be counted as the second.
  ASSERT_TRUE(until_sleeping(1));  // the session's pinger
  const std::string late = request({{"path", "/tard"}});
  // Not ready yet: the request wishes the llm mode and its gate sleeps as the second sleeper.
  ASSERT_TRUE(run_until([&] { return gpu->read_wanted_mode() == gpu::GpuMode::llm && clock.sleepers() == 2; }));
  EXPECT_TRUE(core->gpu_wake.try_consume());
  EXPECT_FALSE(core->gpu_wake.try_consume()) << "woken once";
  // The count is taken only once the gate lets a request through, so giving up needs no release.
  EXPECT_EQ(gpu->in_flight.load(), 0u) << "a waiting request is not counted";

  advance(239'600ms);  // the check at 239.6 s: 239 whole seconds, still waiting
  ASSERT_TRUE(until_sleeping(2));
  EXPECT_TRUE(replies(late).empty());
  // At 240 s the gate gives up with the "not shared" text.
  advance(400ms);  // 240 s
  ASSERT_TRUE(until_finished(late));
  EXPECT_EQ(kinds(late), refused);
  EXPECT_EQ(replies(late)[0]["msg"], tunnel::not_shared_text);

  // Ready during the wait: the request leaves at the next poll.
  gpu->clear_wanted_mode();
  // The wanted mode was cleared first, so has_value() below shows this request's own wish.
  const std::string ready = request({{"path", "/pret"}});
  ASSERT_TRUE(run_until([&] { return gpu->read_wanted_mode().has_value() && clock.sleepers() == 2; }));
  // Twenty-five polls pass while still not ready; the request must stay unanswered.
  advance(10s);
  gpu->llm_ready = true;
  // Readiness is seen only at the next 0.4 s poll, not at once.
  EXPECT_TRUE(replies(ready).empty());
  advance(400ms);
  ASSERT_TRUE(until_finished(ready));
  EXPECT_EQ(folded(kinds(ready)), streamed);
  EXPECT_EQ(echo(ready)["path"], "/pret");

  // Sharing turned off, or the offer withdrawn, during the wait: "error" at the next poll.
  gpu->llm_ready = false;
  // Each flag in turn is cleared during a wait and set again afterwards, so the next case starts
  // offered and shared.
  for (std::atomic<bool>* flag : {&gpu->sharing_active, &gpu->text_offered}) {
    const std::string id = request(Json::object());
    ASSERT_TRUE(run_until([&] { return clock.sleepers() == 2; }));
    *flag = false;
    advance(400ms);
    ASSERT_TRUE(until_finished(id));
    EXPECT_EQ(replies(id)[0]["msg"], tunnel::not_shared_text);
    *flag = true;
  }
  // Not offered, or sharing off, at the start: refused at once, nothing wished.
  gpu->clear_wanted_mode();
  // Not offered at the start: refused at once without wishing a mode, as the next checks show.
  gpu->text_offered = false;
  const std::string unoffered = request(Json::object());
  ASSERT_TRUE(until_finished(unoffered));
  EXPECT_FALSE(gpu->read_wanted_mode());
  EXPECT_EQ(gpu->in_flight.load(), 0u);
}

// IN_FLIGHT is back to its earlier value on every way a counted request ends.
TEST_F(TunnelRequest, InFlightReturnsToItsBaselineOnEveryPath) {
  gpu->llm_ready = true;
  // The baseline of 5 shows the link restores the count by decrement, not by reset to zero.
  gpu->in_flight = 5;  // requests of someone else
  ollama->script().on("GET", "/erreur", Reply::text(500, "panne"));
  Reply cut = Reply::text(200, std::string(100'000, 'x'));
  // Cut after 1000 bytes of a 100 000-byte body: the hub gets res, data, then error.
  cut.cut_after = 1000;
  ollama->script().on("GET", "/coupe", cut);
  Reply stalled = Reply::text(200, std::string(1000, 'x'));
  // Headers are sent and the body never comes, so the request stays running until something ends
  // it.
  stalled.stall_after_headers = true;
  ollama->script().on("GET", "/lent", stalled);

  struct Case {
    const char* name;
    const char* path;
    std::function<void(const std::string& id)> end;  // ends a request that is still running
    std::vector<std::string> kinds;
    // Set for the case whose end also drops the hub sender.
    bool ends_session = false;
  };
  const std::vector<Case> cases = {
      {"succès", "/api/x", nullptr, streamed},
      {"erreur du service", "/erreur", nullptr, streamed},
      {"corps coupé", "/coupe", nullptr, {"res", "data", "error"}},
      {"annulation en cours de flux", "/lent", [&](const std::string& id) { hub->issue_cancel(id); }, {"res"}},
      {"arrêt du service", "/lent", [&](const std::string&) { tunnel_link->abort_tunnel_requests("ollama"); }, {"res"}},
      {"fin de session", "/lent", [&](const std::string&) { hub->close_agents(); }, {"res"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = request({{"path", c.path}});
    if (c.end) {
      ASSERT_TRUE(until_kind(id, "res"));
      // The baseline plus this request, counted once its "res" has gone out.
      EXPECT_EQ(gpu->in_flight.load(), 6u);
      EXPECT_EQ(tunnel_link->running_requests(), 1u);
      c.end(id);
      ASSERT_TRUE(run_until([&] { return gpu->in_flight.load() == 5u; }));
      if (c.ends_session) {
        // After the session has gone, the count must still be at the baseline, with no late
        // release.
        ASSERT_TRUE(run_until([&] { return !core->hub_sender.get().has_value(); }));
        EXPECT_EQ(gpu->in_flight.load(), 5u);
      } else {
        flush_hub_queue();  // nothing more for the request after its end
      }
      EXPECT_EQ(folded(kinds(id)), c.kinds);
    } else {
      ASSERT_TRUE(until_finished(id));
      EXPECT_EQ(folded(kinds(id)), c.kinds);
      // The cut body is the only table case ending in "error"; its message must be non-empty.
      if (c.kinds.back() == "error") {
        EXPECT_FALSE(json_string(replies(id).back(), "msg").value_or("").empty());
      }
    }
    EXPECT_EQ(gpu->in_flight.load(), 5u);
    EXPECT_EQ(tunnel_link->running_requests(), 0u);
  }
}

// A second "req" with the id of a running one: the first one's end removes only
// its own entry, so a "cancel" still reaches the second.
TEST_F(TunnelRequest, RepeatedIdKeepsTheLaterRequestCancellable) {
  gpu->llm_ready = true;
  Reply slow = Reply::text(200, "premier");
  // The delay keeps "/premier" running while the second "req" with the same id arrives.
  slow.delay = 300ms;
  ollama->script().on("GET", "/premier", slow);
  Reply stalled = Reply::text(200, std::string(1000, 'x'));
  stalled.stall_after_headers = true;
  ollama->script().on("GET", "/second", stalled);

  hub->push(Json{{"t", "req"}, {"id", "meme"}, {"svc", "ollama"}, {"path", "/premier"}});
  hub->push(Json{{"t", "req"}, {"id", "meme"}, {"svc", "ollama"}, {"path", "/second"}});
  // Both responses started and only the first ended, so only "/second" is still running.
  ASSERT_TRUE(run_until([&] {
    auto k = kinds("meme");
    return std::count(k.begin(), k.end(), "res") == 2 && std::count(k.begin(), k.end(), "end") == 1;
  }));
  // Only the still-running second request is counted.
  EXPECT_EQ(gpu->in_flight.load(), 1u);
  EXPECT_EQ(tunnel_link->running_requests(), 1u) << "the second request keeps its entry";
  // The cancel reaches the second request, which shows the first one's end did not remove its
  // entry.
  hub->issue_cancel("meme");
  ASSERT_TRUE(run_until([&] { return gpu->in_flight.load() == 0u; }));
  EXPECT_EQ(tunnel_link->running_requests(), 0u);
}

// A request replaced by a later "req" with its id ends with its session: the
// old session's requests release their count and connection, and nothing of
// theirs reaches the next session, even once the service answers.
TEST_F(TunnelRequest, ARepeatedIdEndsWithItsSession) {
  gpu->llm_ready = true;
  std::atomic<bool> answering{false};
  Reply held;
  held.chunks = {"premier"};
  // The body is held back until answering is set, so "/premier" never ends by itself during the
  // first session.
  held.chunk_gate = [&answering](std::size_t) { return answering.load(); };
  ollama->script().on("GET", "/premier", held);
  Reply stalled = Reply::text(200, std::string(1000, 'x'));
  stalled.stall_after_headers = true;
  ollama->script().on("GET", "/second", stalled);

  hub->push(Json{{"t", "req"}, {"id", "meme"}, {"svc", "ollama"}, {"path", "/premier"}});
  hub->push(Json{{"t", "req"}, {"id", "meme"}, {"svc", "ollama"}, {"path", "/second"}});
  ASSERT_TRUE(run_until([&] {
    auto k = kinds("meme");
    return std::count(k.begin(), k.end(), "res") == 2;
  }));
  EXPECT_EQ(gpu->in_flight.load(), 2u);
  // The first request, displaced by the second under the same id, is kept as a replaced request
  // rather than lost.
  EXPECT_EQ(tunnel_link->replaced_requests(), 1u);
  // Replies for "meme" so far; none may be added once this session is gone.
  const std::size_t sent_in_first_session = replies("meme").size();

  // The service holds "/premier" for 30 s: the count must drop well before,
  // by the abort, not by the request's own end.
  hub->close_agents();
  // The 10 s wait must be met by the session-end abort, since the service would hold "/premier"
  // far longer.
  ASSERT_TRUE(run_until([&] { return gpu->in_flight.load() == 0u; }, 10s));
  EXPECT_EQ(tunnel_link->running_requests(), 0u);
  EXPECT_EQ(tunnel_link->replaced_requests(), 0u);
  // The supervisor's 2 s pause before the next session.
  expect_pause(2s);
  advance(2s);
  ASSERT_TRUE(run_until([&] { return hub->open_agents() == 1 && core->hub_sender.get().has_value(); }));

  // The service now answers; a request of the new session to the same route
  // gets its body, the old session's do not.
  answering = true;
  // Same route in the new session; its body is released now that answering is set.
  const std::string later = request({{"path", "/premier"}});
  ASSERT_TRUE(until_finished(later));
  EXPECT_EQ(folded(kinds(later)), streamed);
  flush_hub_queue();
  // The old session's "/premier" got its body too, but nothing of it reached the new session.
  EXPECT_EQ(replies("meme").size(), sent_in_first_session);
  EXPECT_EQ(gpu->in_flight.load(), 0u);
}

// No session: replies are dropped and the request still ends and releases its count.
TEST_F(TunnelRequest, WithoutASessionTheRequestStillEnds) {
  gpu->llm_ready = true;
  hub->close_agents();
  ASSERT_TRUE(run_until([&] { return !core->hub_sender.get().has_value(); }));
  // Called on the link directly because no hub session exists to carry the "req".
  tunnel_link->on_req(Json{{"t", "req"}, {"id", "seul"}, {"svc", "ollama"}});
  // The request still reaches the service even though no session can take its replies.
  ASSERT_TRUE(run_until([&] { return !ollama->journal().requests.empty(); }));
  // Its replies are dropped, yet the request still ends and releases its count.
  ASSERT_TRUE(run_until([&] { return tunnel_link->running_requests() == 0; }));
  EXPECT_EQ(gpu->in_flight.load(), 0u);
}

}  // namespace
}  // namespace velmora::testing
