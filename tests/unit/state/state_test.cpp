#include "state/core.h"
#include "state/snapshot.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"
#include "velmora/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using velmora::testing::RecordedEvents;
using velmora::testing::TempDir;

struct Fixture {
  TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{1};
  std::shared_ptr<RecordedEvents> sink = std::make_shared<RecordedEvents>();
  std::shared_ptr<Core> core;

  explicit Fixture(bool with_sink = true) {
    CoreParts parts;
    if (with_sink) parts.events = sink;
    parts.data_dir = dir.path / "roaming";
    parts.local_dir = dir.path / "local";
    parts.executor = io.get_executor();
    parts.blocking_executor = pool.get_executor();
    core = Core::create(std::move(parts));
  }
  ~Fixture() { pool.join(); }
};

const std::string initial_json =
    R"({"connexion":"non_connecte","utilisateur":"","admin":false,"appareil":"","hub_version":"",)"
    R"("gpu":{"etat":"desactive","raison":"","carte":"","vram_mo":0,"temperature":0,"mode":"llm",)"
    R"("capacites":[],"modeles":[],"modeles_image":[],"progression":null,"requetes":0},)"
    R"("stockage":{"actif":false,"dossier":"","quota_octets":0,"utilise_octets":0,"fichiers":0,)"
    R"("libre_disque_octets":0,"erreur":""},"non_lues":0,"mise_a_jour":null,"version":"0.5.0","erreur":""})";

}  // namespace

TEST(Snapshot, InitialJsonIsExact) {
  ASSERT_STREQ(config::version, "0.5.0");
  EXPECT_EQ(serialize_snapshot(initial_snapshot()), initial_json);
}

TEST(Snapshot, OptionalsAndNestedRecordsKeepTheirPlace) {
  Snapshot s = initial_snapshot();
  s.gpu.progression = Progress{"Téléchargement d'Ollama", 0, 1234};
  s.gpu.capacites = {"texte", "image"};
  s.mise_a_jour = "0.6.0";
  s.stockage.quota_octets = 18446744073709551615ull;
  const std::string text = serialize_snapshot(s);
  EXPECT_NE(text.find(R"("progression":{"libelle":"Téléchargement d'Ollama","fait":0,"total":1234},"requetes":0})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("capacites":["texte","image"])"), std::string::npos);
  EXPECT_NE(text.find(R"("quota_octets":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(text.find(R"("mise_a_jour":"0.6.0","version":"0.5.0","erreur":""})"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"connexion":)"));

  // Back to none: null again.
  s.gpu.progression.reset();
  s.mise_a_jour.reset();
  s.gpu.capacites.clear();
  s.stockage.quota_octets = 0;
  EXPECT_EQ(serialize_snapshot(s), initial_json);
}

TEST(Snapshot, StateWordsAreThePagesWords) {
  const std::pair<ConnectionState, const char*> connexion[] = {
      {ConnectionState::non_connecte, "non_connecte"},
      {ConnectionState::connexion, "connexion"},
      {ConnectionState::connecte, "connecte"},
      {ConnectionState::hors_ligne, "hors_ligne"},
  };
  for (const auto& [state, word] : connexion) {
    Snapshot s = initial_snapshot();
    s.connexion = state;
    EXPECT_TRUE(serialize_snapshot(s).starts_with(R"({"connexion":")" + std::string(word) + "\",")) << word;
  }
  const std::pair<GpuPageState, const char*> gpu[] = {
      {GpuPageState::desactive, "desactive"},
      {GpuPageState::preparation, "preparation"},
      {GpuPageState::en_pause, "en_pause"},
      {GpuPageState::disponible, "disponible"},
  };
  for (const auto& [state, word] : gpu) {
    Snapshot s = initial_snapshot();
    s.gpu.etat = state;
    EXPECT_NE(serialize_snapshot(s).find(R"("gpu":{"etat":")" + std::string(word) + "\","), std::string::npos) << word;
  }
}

TEST(Snapshot, EveryFieldIsWrittenUnderItsKey) {
  Snapshot s;
  s.connexion = ConnectionState::hors_ligne;
  s.utilisateur = "camille";
  s.admin = true;
  s.appareil = "pc-salon";
  s.hub_version = "1.4.0";
  s.gpu = {GpuPageState::disponible, "r", "RTX", 8192, 61, "image", {"texte"}, {"m"}, {"i"}, Progress{"p", 1, 2}, 3};
  s.stockage = {true, "/d", 4, 5, 6, 7, "e"};
  s.non_lues = 8;
  s.mise_a_jour = "0.6.0";
  s.version = "9.9.9";
  s.erreur = "x";
  EXPECT_EQ(serialize_snapshot(s),
            R"({"connexion":"hors_ligne","utilisateur":"camille","admin":true,"appareil":"pc-salon",)"
            R"("hub_version":"1.4.0","gpu":{"etat":"disponible","raison":"r","carte":"RTX","vram_mo":8192,)"
            R"("temperature":61,"mode":"image","capacites":["texte"],"modeles":["m"],"modeles_image":["i"],)"
            R"("progression":{"libelle":"p","fait":1,"total":2},"requetes":3},"stockage":{"actif":true,)"
            R"("dossier":"/d","quota_octets":4,"utilise_octets":5,"fichiers":6,"libre_disque_octets":7,)"
            R"("erreur":"e"},"non_lues":8,"mise_a_jour":"0.6.0","version":"9.9.9","erreur":"x"})");
}

// The page's fake bridges start from this file; it must stay the program's
// initial snapshot, keys and order included.
TEST(Snapshot, PageFixtureIsTheInitialSnapshot) {
  const fs::path file = fs::path(config::source_dir) / "page" / "fixtures" / "default-snapshot.json";
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  const OrderedJson fixture = OrderedJson::parse(in);
  OrderedJson expected = to_json(initial_snapshot());
  // The version is a deployment setting; the page's tests use the default one.
  if (fixture.contains("version")) expected["version"] = fixture["version"];
  EXPECT_EQ(fixture, expected) << "update " << file << " to:\n" << dump_pretty(expected);
}

TEST(CoreCreate, LoadsTheSettingsFileAndStartsFromTheInitialSnapshot) {
  TempDir dir;
  fs::create_directories(dir.path / "roaming");
  std::ofstream(dir.path / "roaming" / "reglages.json") << R"({"gpu":{"actif":true}})";
  asio::io_context io;
  CoreParts parts;
  parts.data_dir = dir.path / "roaming";
  parts.executor = io.get_executor();
  parts.blocking_executor = io.get_executor();
  auto core = Core::create(std::move(parts));
  Settings expected;
  expected.gpu.actif = true;
  EXPECT_EQ(core->current_settings.get(), expected);
  EXPECT_EQ(core->snapshot.get(), initial_snapshot());
  EXPECT_FALSE(core->token.get().has_value());
  EXPECT_FALSE(core->hub_sender.get().has_value());
  EXPECT_FALSE(core->last_gpu_status.get().has_value());
  EXPECT_FALSE(core->last_storage_status.get().has_value());
}

TEST(SendToHub, HandsCompactSortedTextToTheSession) {
  Fixture f;
  Json msg = {{"t", "gpu"}, {"state", "off"}, {"reason", "launcher fermé"}};

  // No session: dropped.
  EXPECT_FALSE(send_to_hub(*f.core, msg));

  auto [sender, receiver] = make_channel<std::string>();
  f.core->hub_sender.set(sender);
  EXPECT_TRUE(send_to_hub(*f.core, msg));
  EXPECT_TRUE(send_to_hub(*f.core, Json{{"t", "ping"}, {"n", {{"b", 1}, {"a", nullptr}}}}));
  EXPECT_EQ(receiver.try_receive(), R"({"reason":"launcher fermé","state":"off","t":"gpu"})");
  EXPECT_EQ(receiver.try_receive(), R"({"n":{"a":null,"b":1},"t":"ping"})");

  // The session's writer ended before the supervisor emptied hub_sender.
  receiver.close();
  EXPECT_FALSE(send_to_hub(*f.core, msg));
}

TEST(SendToHub, ReceiverDestroyedCountsAsGone) {
  Fixture f;
  {
    auto [sender, receiver] = make_channel<std::string>();
    f.core->hub_sender.set(sender);
  }
  EXPECT_FALSE(send_to_hub(*f.core, Json{{"t", "x"}}));
}

TEST(BearerHeader, OnlyForTheOriginThatIssuedTheToken) {
  Fixture f;
  const std::string hub = "https://hub.example";
  EXPECT_EQ(bearer_header(*f.core, hub), std::nullopt);
  f.core->token.set(DeviceToken{std::string(), hub});
  EXPECT_EQ(bearer_header(*f.core, hub), "Bearer ");
  const std::string token = std::string(config::token_prefix) + "abc";
  f.core->token.set(DeviceToken{token, hub});
  for (const char* same : {"https://hub.example", "https://hub.example/", "https://HUB.example:443/chemin"})
    EXPECT_EQ(bearer_header(*f.core, same), "Bearer " + token) << same;
  for (const char* other : {"https://hub.example:8443", "https://hub.example.evil", "https://evil.example",
                            "http://hub.example", "pas une adresse", ""})
    EXPECT_EQ(bearer_header(*f.core, other), std::nullopt) << other;
  f.core->token.set(DeviceToken{token, ""});
  EXPECT_EQ(bearer_header(*f.core, "pas une adresse"), std::nullopt) << "no origin never matches";

  // The address in force decides whether the PC counts as signed in.
  f.core->current_settings.write([&](Settings& s) { s.hub_url = hub; });
  EXPECT_FALSE(holds_token_for_current_hub(*f.core));
  f.core->token.set(DeviceToken{token, hub});
  EXPECT_TRUE(holds_token_for_current_hub(*f.core));
  f.core->current_settings.write([&](Settings& s) { s.hub_url = "https://autre.example"; });
  EXPECT_FALSE(holds_token_for_current_hub(*f.core));
}

TEST(CurrentHubUrl, NormalisesWithoutChangingTheStoredValue) {
  Fixture f;
  const std::string builtin = config::builtin_hub_url;
  const struct {
    std::string stored, used;
  } cases[] = {
      {builtin, builtin},
      {"  https://hub.example.org/  ", "https://hub.example.org"},
      {"https://hub.example.org:8443/base//", "https://hub.example.org:8443/base"},
      {"http://hub.example.org", builtin},
      {"", builtin},
  };
  for (const auto& c : cases) {
    f.core->current_settings.write([&](Settings& s) { s.hub_url = c.stored; });
    EXPECT_EQ(current_hub_url(*f.core), c.used) << c.stored;
    EXPECT_EQ(f.core->current_settings.get().hub_url, c.stored);
  }
}

TEST(PublishState, EmitsTheWholeSnapshotAsEtat) {
  Fixture f;
  publish_state(*f.core);
  auto events = f.sink->all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "etat");
  EXPECT_EQ(events[0].text(), initial_json);

  update_snapshot(*f.core, [](Snapshot& s) {
    s.connexion = ConnectionState::connecte;
    s.non_lues = 3;
  });
  events = f.sink->all();
  ASSERT_EQ(events.size(), 2u);
  Snapshot expected = initial_snapshot();
  expected.connexion = ConnectionState::connecte;
  expected.non_lues = 3;
  EXPECT_EQ(events[1].text(), serialize_snapshot(expected));
  EXPECT_EQ(f.core->snapshot.get(), expected);
}

TEST(PublishState, FailuresAndMissingWindowsAreIgnored) {
  Fixture with_sink;
  with_sink.sink->throw_on_emit = true;
  EXPECT_NO_THROW(publish_state(*with_sink.core));
  EXPECT_NO_THROW(update_snapshot(*with_sink.core, [](Snapshot& s) { s.erreur = "x"; }));
  EXPECT_EQ(with_sink.core->snapshot.get().erreur, "x");

  Fixture without_sink(false);
  EXPECT_NO_THROW(publish_state(*without_sink.core));
}
