// sync_ollama_models and its two helpers against the fake Ollama.
#include "fakes/fake_ollama.h"
#include "harness.h"
#include "hub/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

namespace velmora::gpu::models {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// One mebibyte. Offered sizes are in bytes, while the totals passed to the synchronisation are in
// megabytes.
constexpr std::uint64_t mib = 1024 * 1024;

// Each test gets its own fake Ollama, and the harness's Ollama link points at it.
class OllamaModels : public ::testing::Test {
 protected:
  OllamaModels() : ollama(fakes::FakeOllama::start().value()) { h.links.ollama_url = ollama->url(); }

  // Returns the model named in the JSON body of each request with this method to this path, in
  // order. A body that is not JSON gives "?".
  std::vector<std::string> requested(const std::string& method, const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : ollama->journal().requests_to(path)) {
      if (r.method != method) continue;
      auto body = parse_json(r.body);
      out.push_back(body ? body->value("model", "") : "?");
    }
    return out;
  }
  // Returns the Ollama list that the synchronisation published in the shared state.
  std::vector<std::string> listed_models() { return clone_shared_model_lists(*h.shared).models; }

  std::unique_ptr<fakes::FakeOllama> ollama;
  testing::ModelsHarness h;
};

// Each row sets what Ollama has installed, runs one synchronisation with a total and 1500 as the
// last argument, and compares deletions, pulls and the published list. A model fits when its size
// in MiB plus 1500 stays within the total. 6692 plus 1500 is exactly 8192 and fits, while 6700
// plus 1500 is 8200 and does not. A bare name matches only its :latest tag, and case counts, so
// Mistral:latest is deleted and mistral pulled.
TEST_F(OllamaModels, BringsOllamaInLineWithWhatFits) {
  struct Case {
    std::string name;
    std::vector<std::string> installed;
    std::vector<LlmModel> offered;
    std::uint64_t total_mb;
    std::vector<std::string> deleted;
    std::vector<std::string> pulled;
    std::vector<std::string> models;  // the list after the run
  };
  const std::vector<Case> cases = {
      {"nothing offered: every model deleted", {"a:latest", "b:7b"}, {}, 8192, {"a:latest", "b:7b"}, {}, {}},
      {"nothing fits: every model deleted", {"big:latest"}, {{"big", 8000 * mib}}, 8192, {"big:latest"}, {}, {}},
      {"need equal to the total fits, above does not",
       {},
       {{"over", 6700 * mib}, {"exact", 6692 * mib}, {"under", 6692 * mib - 1}},
       8192,
       {},
       {"exact", "under"},
       {"exact", "under"}},
      {"bare name is the latest tag",
       {"llama3:latest", "Mistral:latest", "qwen:7b"},
       {{"llama3", mib}, {"mistral", mib}, {"qwen", mib}},
       8192,
       {"Mistral:latest", "qwen:7b"},
       {"mistral", "qwen"},
       {"llama3:latest", "mistral", "qwen"}},
      {"size 0: never pulled, installed copy deleted", {"z:latest"}, {{"z", 0}}, 8192, {"z:latest"}, {}, {}},
      {"the same model offered twice is pulled twice",
       {},
       {{"m", mib}, {"m:latest", mib}},
       8192,
       {},
       {"m", "m:latest"},
       {"m", "m:latest"}},
      {"card unread (total 0): nothing deleted", {"a:latest", "gone:1b"}, {{"a", mib}}, 0, {}, {}, {"a:latest"}},
  };
  // The fake keeps its journal across rows. The count taken before the run marks where this row's
  // requests begin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama->set_models(c.installed);
    auto before = ollama->journal().requests.size();
    h.run(sync_ollama_models(h.links, c.offered, true, c.total_mb, 1500));
    auto journal = ollama->journal();
    // Drops the earlier rows' requests from the copy.
    journal.requests.erase(journal.requests.begin(), journal.requests.begin() + static_cast<long>(before));
    std::vector<std::string> deleted, pulled;
    for (const auto& r : journal.requests) {
      auto body = parse_json(r.body);
      // A body that is not a JSON object gives an empty name. A malformed request then shows up as
      // a mismatch instead of a throw.
      std::string model = body && body->is_object() ? body->value("model", "") : "";
      if (r.path() == "/api/delete") deleted.push_back(model);
      if (r.path() == "/api/pull") pulled.push_back(model);
    }
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(pulled, c.pulled);
    // The published list keeps only installed models that match an offer. In the total 0 row
    // nothing is deleted, yet gone:1b is not listed.
    EXPECT_EQ(listed_models(), c.models);
    // No row may warn, not even those that delete everything.
    for (const auto& line : h.log.lines()) EXPECT_FALSE(line.starts_with("warning")) << line;
  }
}

// Only an offer the hub sent drives deletions: a "config" without "gpu" leaves
// every model, one that leaves a model out removes it.
TEST_F(OllamaModels, DeletesOnlyOnAReceivedOffer) {
  // Both the received flag and the offer come from parse_hub_config, so these rows test that
  // parser and the synchronisation together.
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> deleted;
    std::vector<std::string> models;
  };
  const std::vector<Case> cases = {
      {"config without gpu", R"({"autre":1})", {}, {}},
      {"gpu that is not an object", R"({"gpu":[]})", {}, {}},
      {"offer leaving b out", R"({"gpu":{"modeles_llm":[{"nom":"a","taille":1048576}]}})", {"b:7b"}, {"a:latest"}},
      {"empty offer", R"({"gpu":{"modeles_llm":[]}})", {"a:latest", "b:7b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from the same two installed models.
    ollama->set_models({"a:latest", "b:7b"});
    const HubConfig config = hub::parse_hub_config(*parse_json(c.config));
    auto before = ollama->journal().requests.size();
    h.run(sync_ollama_models(h.links, config.modeles_llm, config.offer_received, 8192, 1500));
    std::vector<std::string> deleted;
    auto requests = ollama->journal().requests;
    // Walks only the requests made by this row, past the count taken before it.
    for (auto r = requests.begin() + static_cast<long>(before); r != requests.end(); ++r) {
      auto body = parse_json(r->body);
      if (r->path() == "/api/delete") deleted.push_back(body ? body->value("model", "") : "?");
    }
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(listed_models(), c.models);
  }
}

// The pull stream is split so that one line spans two chunks and the last piece has no newline.
// The expected shows prove several things. The split line is joined before parsing (completed 7).
// A non-string error neither stops the pull nor warns. Negative or fractional numbers show as 0.
// The unterminated final piece, completed 9, is never shown.
TEST_F(OllamaModels, ProgressLinesAsTheyArrive) {
  ollama->set_pull_chunks("m", {"{}\n{\"completed\":1048576,\"total\":4000000000}\n\n",
                                "not json\n{\"completed\":-5,\"total\":1.5}\n{\"error\":5,\"comp",
                                "leted\":7}\n[1,2]\n", "{\"status\":\"success\"}\n{\"completed\":9}"});
  h.run(sync_ollama_models(h.links, {{"m", mib}}, true, 8192, 1500));
  const std::string label = "Modèle m";
  EXPECT_THAT(h.shows(), ElementsAre(Progress{label, 0, 0}, Progress{label, 1048576, 4000000000}, Progress{label, 0, 0},
                                     Progress{label, 7, 0}, Progress{label, 0, 0}, Progress{label, 0, 0}, std::nullopt,
                                     std::nullopt));
  EXPECT_THAT(h.log.lines(), IsEmpty());
  // The pulled model is published under the offered bare name.
  EXPECT_THAT(listed_models(), ElementsAre("m"));
}

// There are four offers. kept is already installed and is not pulled; the other three each get a
// scripted pull.
TEST_F(OllamaModels, FailedPullsAreWarnedAndTheOthersStillRun) {
  ollama->set_models({"kept:latest"});
  devhub::Reply cut = devhub::Reply::text(200, "{\"completed\":1,\"total\":10}\n{\"completed\":5,\"total\":10}\n",
                                          "application/x-ndjson");
  cut.cut_after = 20;  // the connection drops inside the second line
  // Every pull is scripted: "bad" sends an error line, "cut" is cut, the others
  // succeed without being installed.
  ollama->script().on("POST", "/api/pull", [&](const devhub::Request& r) -> devhub::Reply {
    if (r.body.find("\"cut\"") != std::string::npos) return cut;
    if (r.body.find("\"bad\"") != std::string::npos) {
      devhub::Reply reply;
      // A string error line is the failure: its text becomes the warning and nothing after it is
      // read.
      reply.chunks = {"{\"status\":\"pulling manifest\"}\n",
                      "{\"error\":\"pull model manifest: file does not exist\"}\n{\"completed\":3}\n"};
      return reply;
    }
    devhub::Reply reply;
    reply.status = 500;  // a status alone fails nothing: the body decides
    reply.chunks = {"{\"completed\":2,\"total\":2}\n"};
    return reply;
  });
  // Pulls run in offer order, and a failure on bad or cut does not stop fine from being pulled.
  h.run(sync_ollama_models(h.links, {{"bad", mib}, {"cut", mib}, {"kept", mib}, {"fine", mib}}, true, 8192, 1500));
  EXPECT_EQ(requested("POST", "/api/pull"), (std::vector<std::string>{"bad", "cut", "fine"}));
  auto lines = h.log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning téléchargement du modèle bad : pull model manifest: file does not exist");
  // The cut pull's warning must carry some reason after the colon, whatever the client reports.
  EXPECT_THAT(lines[1], ::testing::StartsWith("warning téléchargement du modèle cut : "));
  EXPECT_NE(lines[1], "warning téléchargement du modèle cut : ");
  // The error line ends the stream: the progress after it is never shown.
  for (const auto& shown : h.shows()) {
    if (shown) {
      EXPECT_NE(*shown, (Progress{"Modèle bad", 3, 0}));
    }
  }
  // Only what Ollama lists afterwards counts: the model installed before the run.
  EXPECT_THAT(listed_models(), ElementsAre("kept:latest"));
}

// A delete answered with 500 is not warned about, and the copy Ollama still lists stays published.
TEST_F(OllamaModels, FailedDeleteLeavesTheCopyListed) {
  ollama->set_models({"z:latest"});
  ollama->script().on("DELETE", "/api/delete", devhub::Reply::json(500, Json{{"error", "busy"}}));
  h.run(sync_ollama_models(h.links, {{"z", 0}}, true, 8192, 1500));
  EXPECT_EQ(requested("DELETE", "/api/delete"), (std::vector<std::string>{"z:latest"}));
  EXPECT_THAT(listed_models(), ElementsAre("z:latest"));  // offered, though never wanted
  EXPECT_THAT(h.log.lines(), IsEmpty());
}

// A listing that is not JSON reads as nothing installed, so nothing is deleted and the offered
// model is pulled. The published list ends empty because the listing after the pull is unreadable
// too.
TEST_F(OllamaModels, UnreadableListingPullsEverythingAndEndsEmpty) {
  ollama->set_models({"a:latest"});
  ollama->script().on("GET", "/api/tags", devhub::Reply::text(200, "pas du JSON"));
  h.shared->lists.write([](SharedModelLists& l) { l.models = {"stale"}; });
  h.run(sync_ollama_models(h.links, {{"a", mib}}, true, 8192, 1500));
  EXPECT_THAT(requested("DELETE", "/api/delete"), IsEmpty());
  EXPECT_EQ(requested("POST", "/api/pull"), (std::vector<std::string>{"a"}));
  EXPECT_THAT(listed_models(), IsEmpty());
}

// The listing is read even from a 404. Only objects with a string name contribute, and any other
// shape of body gives an empty list.
TEST_F(OllamaModels, ListingTakesTextNamesOfObjectsOnly) {
  struct Case {
    std::string body;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {R"({"models":[{"name":"a:1"},{"name":5},"b",{"model":"c"},{"name":"d"}]})", {"a:1", "d"}},
      {R"({"models":{}})", {}},
      {R"([{"name":"a"}])", {}},
      {R"({"other":[]})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ollama->script().on("GET", "/api/tags", devhub::Reply::text(404, c.body, "application/json"));
    std::vector<std::string> names{"unset"};
    auto list = [&]() -> Task<void> { names = co_await ollama_installed_models(h.links); };
    h.run(list());
    EXPECT_EQ(names, c.names);
  }
  // Nothing listening: empty as well.
  ModelLinks closed = h.links;
  // Nothing listens on port 1 on loopback, so the connection fails and the result is empty rather
  // than an error.
  closed.ollama_url = "http://127.0.0.1:1";
  std::vector<std::string> names{"unset"};
  auto list = [&]() -> Task<void> { names = co_await ollama_installed_models(closed); };
  h.run(list());
  EXPECT_THAT(names, IsEmpty());
}

// A silent answer holds the synchronisation exactly 60 s of virtual time, then
// the pull fails with the usual warning (a delete just gives up) and the next
// model is pulled.
TEST_F(OllamaModels, SilentAnswersEndAfterSixtySecondsAndTheSyncGoesOn) {
  const std::string success = "{\"status\":\"success\"}\n";
  const std::string stalled = "warning téléchargement du modèle muet : rien reçu d'Ollama depuis 60 s";
  struct Case {
    std::string name;
    std::vector<std::string> installed;
    std::vector<LlmModel> offered;
    std::function<devhub::Reply()> pull_muet;  // none: the delete is the silent one
    std::vector<std::string> warnings;
  };
  // The gated reply shares this flag. Held-back chunks can then be let through once the loop ends.
  auto released = std::make_shared<std::atomic<bool>>(false);
  const std::vector<Case> cases = {
      {"pull silent before its head",
       {},
       {{"muet", mib}, {"suivant", mib}},
       [] {
         auto reply = devhub::Reply::text(200, "{}\n", "application/x-ndjson");
         // An hour of delay is far past the 60 s limit, so only the timeout can end the wait.
         reply.delay = std::chrono::hours(1);
         return reply;
       },
       {stalled}},
      {"pull silent after a progress line",
       {},
       {{"muet", mib}, {"suivant", mib}},
       [released] {
         devhub::Reply reply;
         reply.chunks = {"{\"completed\":1,\"total\":10}\n", "{\"completed\":2,\"total\":10}\n"};
         // Sends the first line at once and holds the second until released.
         reply.chunk_gate = [released](std::size_t i) { return i == 0 || released->load(); };
         return reply;
       },
       {stalled}},
      {"delete silent", {"vieux:latest"}, {{"suivant", mib}}, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama->set_models(c.installed);
    // Every pull except the silent one answers with a success line at once.
    ollama->script().on("POST", "/api/pull", [&c, success](const devhub::Request& r) -> devhub::Reply {
      if (c.pull_muet && r.body.find("\"muet\"") != std::string::npos) return c.pull_muet();
      devhub::Reply reply;
      reply.chunks = {success};
      return reply;
    });
    // Only the delete row gets the hour-long delete. The pull rows need the delete to answer at
    // once.
    auto silent_delete = devhub::Reply::json(200, Json::object());
    silent_delete.delay = std::chrono::hours(1);
    ollama->script().on("DELETE", "/api/delete",
                        c.pull_muet ? devhub::Reply::json(200, Json::object()) : silent_delete);
    const auto pulls_of = [&](const std::string& model) {
      auto pulls = requested("POST", "/api/pull");
      return std::count(pulls.begin(), pulls.end(), model);
    };
    const auto suivant_before = pulls_of("suivant");
    const auto lines_before = h.log.lines().size();

    bool done = false;
    asio::co_spawn(h.io, sync_ollama_models(h.links, c.offered, true, 8192, 1500), [&done](std::exception_ptr e) {
      EXPECT_FALSE(e);
      done = true;
    });
    const std::string silent_path = c.pull_muet ? "/api/pull" : "/api/delete";
    // For the progress row, waiting until the first line is shown makes the 60 s count from that
    // line, not from the request.
    const auto shown = [&] {
      if (c.name != "pull silent after a progress line") return true;
      auto shows = h.shows();
      return !shows.empty() && shows.back() == std::optional<Progress>(Progress{"Modèle muet", 1, 10});
    };
    // One sleeper means the silence timer is the only thing waiting on the virtual clock.
    ASSERT_TRUE(velmora::testing::drive_until(h.io, [&] {
      return ollama->journal().requests_to(silent_path).size() > 0 && shown() && h.clock.sleepers() == 1;
    }));
    EXPECT_EQ(h.clock.next_wake_in(), Duration(60s));
    // At 59 s the sync must still be waiting and must not have moved on to suivant.
    h.clock.advance(h.io, 59s);
    EXPECT_FALSE(done);
    EXPECT_EQ(pulls_of("suivant"), suivant_before);
    // The 60th second fires the timer. The silent request is dropped and suivant is pulled.
    h.clock.advance(h.io, 1s);
    ASSERT_TRUE(velmora::testing::drive_until(h.io, [&] { return done; }));
    EXPECT_EQ(pulls_of("suivant"), suivant_before + 1);
    auto lines = h.log.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(lines_before), lines.end()), c.warnings);
    // Clears the handlers so the next row installs its own.
    ollama->script().clear();
  }
  // Lets the gated second chunk through so the held connection can finish.
  released->store(true);
}

// The limit counts silence, not the whole pull: each piece of the stream
// starts it again.
TEST_F(OllamaModels, EachPieceOfAPullGivesItAnotherSixtySeconds) {
  auto second = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  // Chunk 0 goes out at once, chunk 1 once second is set, and chunk 2 only on release. This gives
  // the test control of each gap.
  ollama->script().on("POST", "/api/pull", [second, released](const devhub::Request&) {
    devhub::Reply reply;
    reply.chunks = {"{\"completed\":1,\"total\":10}\n", "{\"completed\":2,\"total\":10}\n",
                    "{\"status\":\"success\"}\n"};
    reply.chunk_gate = [second, released](std::size_t i) {
      return i == 0 || (i == 1 && second->load()) || released->load();
    };
    return reply;
  });
  bool done = false;
  asio::co_spawn(h.io, sync_ollama_models(h.links, {{"lent", mib}}, true, 8192, 1500), [&done](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  const auto last_shown = [&](std::uint64_t completed) {
    auto shows = h.shows();
    return !shows.empty() && shows.back() == std::optional<Progress>(Progress{"Modèle lent", completed, 10});
  };
  ASSERT_TRUE(velmora::testing::drive_until(h.io, [&] { return last_shown(1) && h.clock.sleepers() == 1; }));
  // After 50 s of silence the second line arrives. The timer must then start over at 60 s rather
  // than keep the remaining 10 s.
  h.clock.advance(h.io, 50s);
  second->store(true);
  ASSERT_TRUE(velmora::testing::drive_until(h.io, [&] { return last_shown(2) && h.clock.sleepers() == 1; }));
  EXPECT_EQ(h.clock.next_wake_in(), Duration(60s));
  h.clock.advance(h.io, 59s);
  EXPECT_FALSE(done);
  EXPECT_THAT(h.log.lines(), IsEmpty());
  // The timeout fires 60 s after the second line, 110 s after the first.
  h.clock.advance(h.io, 1s);
  ASSERT_TRUE(velmora::testing::drive_until(h.io, [&] { return done; }));
  EXPECT_THAT(h.log.lines(), ElementsAre("warning téléchargement du modèle lent : rien reçu d'Ollama depuis 60 s"));
  released->store(true);
}

// The pull body is exactly the model name with streaming on, sent as JSON.
TEST_F(OllamaModels, PullRequestShape) {
  h.run(sync_ollama_models(h.links, {{"m", mib}}, true, 8192, 1500));
  auto pulls = ollama->journal().requests_to("/api/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].body, R"({"model":"m","stream":true})");
  EXPECT_EQ(pulls[0].header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace velmora::gpu::models
