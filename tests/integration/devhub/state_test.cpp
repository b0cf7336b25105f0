// The development hub's state folder: a restarted hub keeps its CA and the
// devices it signed in, and never loses a state file it cannot read.
#include "devhub/devhub.h"
#include "integration/devhub/client.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "velmora/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

using namespace velmora;
using namespace velmora::devhub;
using velmora::testclient::fetch;
using velmora::testclient::Peer;
using velmora::testclient::WsClient;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

namespace {

std::unique_ptr<DevHub> start_kept(const std::filesystem::path& state) {
  DevHub::Options options;
  options.state_dir = state;
  auto started = DevHub::start(options);
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

// Signs a device in as the launcher does: a code, the page's « Autoriser », the token.
std::string sign_in(const DevHub& hub, const std::string& machine) {
  Peer peer{hub.port(), true, hub.ca_pem()};
  const Headers json{{"Content-Type", "application/json"}};
  auto start = fetch(peer, "POST", "/api/appareil/debut", json, dump_compact(Json{{"machine", machine}}));
  if (!start) return {};
  const std::string code = parse_json(start->body)->value("code_appareil", "");
  auto allowed =
      fetch(peer, "POST", "/connexion", {{"Content-Type", "application/x-www-form-urlencoded"}}, "code=" + code);
  auto answer = fetch(peer, "POST", "/api/appareil/jeton", json, dump_compact(Json{{"code_appareil", code}}));
  if (!allowed || !answer || answer->status != 200) return {};
  return parse_json(answer->body)->value("jeton", "");
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

TEST(DevHubState, ARestartedHubKeepsItsCaAndTheDevicesItSignedIn) {
  TempDir dir;
  const auto state = dir.path / "etat";
  auto hub = start_kept(state);
  ASSERT_TRUE(hub);
  const std::string ca = hub->ca_pem();
  const std::string kept = sign_in(*hub, "PC de Léa");
  const std::string revoked = sign_in(*hub, "Ancien PC");
  ASSERT_TRUE(kept.starts_with(config::token_prefix)) << kept;
  ASSERT_FALSE(revoked.empty());
  hub->revoke_token(revoked);
  hub.reset();

  // Only hashes of the tokens are kept, in files no one else may read.
  EXPECT_EQ(mode_of(state), 0700u);
  for (const char* name : {"identite.pem", "appareils.json"}) EXPECT_EQ(mode_of(state / name), 0600u) << name;
  const std::string devices = read_text(state / "appareils.json");
  EXPECT_EQ(devices.find(kept.substr(4)), std::string::npos) << devices;
  EXPECT_NE(devices.find("PC de Léa"), std::string::npos) << devices;

  hub = start_kept(state);
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->ca_pem(), ca) << "clients that trusted the hub keep trusting it";
  Peer trusting_the_old_ca{hub->port(), true, ca};
  auto me = fetch(trusting_the_old_ca, "GET", "/api/moi", {{"Authorization", "Bearer " + kept}});
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->status, 200u) << me->body;
  EXPECT_EQ(parse_json(me->body)->value("appareil", ""), "PC de Léa");
  auto agent = WsClient::connect(trusting_the_old_ca, "/api/agent", {{"Authorization", "Bearer " + kept}});
  EXPECT_TRUE(agent) << "the session opens, the device is not signed out: " << agent.error().text;

  auto gone = fetch(trusting_the_old_ca, "GET", "/api/moi", {{"Authorization", "Bearer " + revoked}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 401u) << "a revoked device stays revoked";
}

TEST(DevHubState, AnIdentityAboutToExpireIsMadeAnew) {
  TempDir dir;
  auto short_lived = make_tls_identity(std::chrono::hours(2));
  ASSERT_TRUE(short_lived) << short_lived.error();
  write_text(dir.path / "identite.pem", short_lived->key_pem + short_lived->cert_pem);

  auto hub = start_kept(dir.path);
  ASSERT_TRUE(hub);
  const std::string renewed = hub->ca_pem();
  EXPECT_NE(renewed, short_lived->ca_cert_pem);
  EXPECT_TRUE(read_text(dir.path / "identite.pem").ends_with(hub->server_cert_pem())) << "the new one is kept";
  EXPECT_TRUE(fetch(Peer{hub->port(), true, renewed}, "GET", "/"));
  hub.reset();
  auto again = start_kept(dir.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ca_pem(), renewed);
}

TEST(DevHubState, AStateFileItCannotReadStopsTheStartAndStaysAsItWas) {
  auto identity = make_tls_identity();
  auto other = make_tls_identity();
  ASSERT_TRUE(identity && other);
  struct Case {
    std::string file, content, error;
  };
  const Case cases[] = {
      {"appareils.json", "pas du JSON", "appareils illisibles"},
      {"appareils.json", R"({"appareils": {}})", "liste « appareils » attendue"},
      {"appareils.json",
       R"({"appareils": [{"empreinte": "abc", "utilisateur": "U", "admin": false, "appareil": "A"}]})",
       "appareil mal formé"},
      {"identite.pem", "-----BEGIN PRIVATE KEY-----\ntronqué\n", "identité TLS illisible"},
      {"identite.pem", identity->key_pem + identity->cert_pem.substr(0, identity->cert_pem.find("-----BEGIN", 10)),
       "identité TLS illisible"},
      {"identite.pem", other->key_pem + identity->cert_pem, "la clé n'est pas celle du certificat"},
      {"identite.pem",
       identity->key_pem + identity->cert_pem.substr(0, identity->cert_pem.find("-----BEGIN", 10)) + other->ca_cert_pem,
       "le certificat n'est pas signé par l'autorité"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir.path / c.file, c.content);
    DevHub::Options options;
    options.state_dir = dir.path;
    auto started = DevHub::start(options);
    ASSERT_FALSE(started) << c.content;
    EXPECT_NE(started.error().find(c.error), std::string::npos) << started.error();
    EXPECT_NE(started.error().find((dir.path / c.file).string()), std::string::npos) << started.error();
    EXPECT_EQ(read_text(dir.path / c.file), c.content);
  }
}
