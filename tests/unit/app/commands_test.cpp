#include "app/commands.h"
#include "app/bridge.h"
#include "app/voice.h"
#include "shell_fixture.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace velmora;
using namespace velmora::app;
using velmora::testing::ShellFixture;

namespace {

Json args_of(const char* text) { return Json::parse(text); }

struct Answer {
  bool taken = false;
  std::optional<Result<std::string>> reply;
};

// Through the dispatcher, as the bridge calls it.
Answer invoke(ShellFixture& f, std::string name, Json args) {
  Answer a;
  a.taken = invoke_command(f.shell, std::move(name), std::move(args), [&a](Result<std::string> r) { a.reply = r; });
  if (a.taken) f.drive([&] { return a.reply.has_value(); });
  return a;
}

}  // namespace

TEST(Dispatcher, TakesExactlyTheTwentyOneNames) {
  ShellFixture f;
  for (const char* name : {"Etat", "etat ", "", "moi2", "dialog:open", "installer_mise_a_jou"}) {
    auto a = invoke(f, name, Json::object());
    EXPECT_FALSE(a.taken) << name;
  }
  auto a = invoke(f, "etat", Json::object());
  ASSERT_TRUE(a.taken && a.reply && a.reply->has_value());
  EXPECT_EQ(Json::parse(**a.reply)["version"], "0.5.0");
}

TEST(Dispatcher, ArgumentErrorsStopTheBodyBeforeItRuns) {
  ShellFixture f;
  struct {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"autostart", "{}", "invalid args `actif` for command `autostart`: command autostart missing required key actif"},
      {"autostart", R"({"actif":"true"})",
       "invalid args `actif` for command `autostart`: invalid type: string, expected a boolean"},
      {"autostart", "null",
       "invalid args `actif` for command `autostart`: command autostart missing required key actif"},
      {"icone_site", R"({"url":3})",
       "invalid args `url` for command `icone_site`: invalid type: integer, expected a string"},
      {"desinstaller_appli", "{}",
       "invalid args `id` for command `desinstaller_appli`: command desinstaller_appli missing required key id"},
      {"ouvrir_appli", "{}",
       "invalid args `appli` for command `ouvrir_appli`: command ouvrir_appli missing required key appli"},
      {"enregistrer_reglages", "{}",
       "invalid args `reglages` for command `enregistrer_reglages`: command enregistrer_reglages missing required key "
       "reglages"},
  };
  for (const auto& c : cases) {
    auto a = invoke(f, c.name, args_of(c.args));
    ASSERT_TRUE(a.taken && a.reply) << c.name;
    ASSERT_FALSE(a.reply->has_value()) << c.name;
    EXPECT_EQ(a.reply->error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(f.shell->autostart->entry_path()));
  EXPECT_FALSE(std::filesystem::exists(f.shell->core->data_dir / "reglages.json"));
}

TEST(Dispatcher, AFractionInTheSettingsIsRefusedBeforeAnythingIsSaved) {
  ShellFixture f;
  auto a = invoke(f, "enregistrer_reglages", args_of(R"({"reglages":{"gpu":{"temperature_max":80.5}}})"));
  ASSERT_TRUE(a.reply && !a.reply->has_value());
  EXPECT_TRUE(a.reply->error().starts_with("invalid args `reglages` for command `enregistrer_reglages`: "))
      << a.reply->error();
  EXPECT_FALSE(std::filesystem::exists(f.shell->core->data_dir / "reglages.json"));
  EXPECT_FALSE(f.shell->core->gpu_wake.try_consume());
}

TEST(Dispatcher, RoutesHubCommandsThroughTheService) {
  ShellFixture f;
  std::vector<std::string> seen;
  f.shell->services.hub_request = [&](CoreRef, std::string method, std::string path,
                                      std::optional<Json> body) -> Task<Result<Json>> {
    seen.push_back(method + " " + path + (body ? " " + body->dump() : ""));
    if (path == "/api/moi") co_return fail("401 non autorisé");
    co_return Json{{"ok", true}};
  };
  EXPECT_EQ(*invoke(f, "catalogue", Json::object()).reply, R"({"ok":true})");
  EXPECT_EQ(invoke(f, "moi", Json::object()).reply->error(), "401 non autorisé");
  EXPECT_EQ(*invoke(f, "marquer_lues", args_of(R"({"ids":"tout"})")).reply, "null");
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /api/catalogue", "GET /api/moi",
                                            R"(POST /api/notifications/lu {"ids":"tout"})"}));
}

// The page words its banner from these answers.
TEST(Dispatcher, ShortcutCommandsAnswerThePlacesTheyWroteToOrRemovedFrom) {
  ShellFixture f;
  f.shell->services.install_app = [](CoreRef, Json) -> Task<Result<ShortcutLocations>> {
    co_return ShortcutLocations{.desktop = false, .menu = true};
  };
  f.shell->services.uninstall_app = [](CoreRef, std::string id) -> Task<Result<ShortcutLocations>> {
    if (id == "x") co_return fail("enregistrement de applis.json : disque plein");
    co_return ShortcutLocations{.desktop = true, .menu = true};
  };
  EXPECT_EQ(*invoke(f, "installer_appli", args_of(R"({"appli":{"id":"a"}})")).reply,
            R"({"menu":true,"bureau":false})");
  EXPECT_EQ(*invoke(f, "desinstaller_appli", args_of(R"({"id":"a"})")).reply, R"({"menu":true,"bureau":true})");
  EXPECT_EQ(invoke(f, "desinstaller_appli", args_of(R"({"id":"x"})")).reply->error(),
            "enregistrement de applis.json : disque plein");
}

TEST(SimpleCommands, AutostartRoundTrip) {
  ShellFixture f;
  EXPECT_EQ(*invoke(f, "autostart_etat", Json::object()).reply, "false");
  EXPECT_EQ(*invoke(f, "autostart", args_of(R"({"actif":true})")).reply, "null");
  EXPECT_EQ(*invoke(f, "autostart", args_of(R"({"actif":true})")).reply, "null");
  EXPECT_EQ(*invoke(f, "autostart_etat", Json::object()).reply, "true");
  std::ifstream entry(f.shell->autostart->entry_path());
  std::string text((std::istreambuf_iterator<char>(entry)), {});
  EXPECT_NE(text.find("Exec=\"/opt/velmora/velmora-launcher\" --cache\n"), std::string::npos) << text;
  EXPECT_EQ(*invoke(f, "autostart", args_of(R"({"actif":false})")).reply, "null");
  EXPECT_EQ(*invoke(f, "autostart_etat", Json::object()).reply, "false");
}

TEST(SimpleCommands, OuvrirJournauxOpensTheServicesLogFolderMadeOrFound) {
  ShellFixture f;
  auto folder = f.shell->core->local_dir / "journaux";
  std::filesystem::remove_all(f.shell->core->local_dir);
  EXPECT_EQ(*invoke(f, "ouvrir_journaux", Json::object()).reply, "null");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  velmora::testing::write_text(folder / "llm.log", "kept");
  EXPECT_EQ(*invoke(f, "ouvrir_journaux", Json::object()).reply, "null");
  EXPECT_EQ(velmora::testing::read_text(folder / "llm.log"), "kept");
  EXPECT_EQ(f.desktop->opened_snapshot(), (std::vector<std::string>{folder.string(), folder.string()}));
}

TEST(SimpleCommands, ReglagesAnswersTheSettingsInForce) {
  ShellFixture f;
  auto a = invoke(f, "reglages", Json::object());
  EXPECT_EQ(*a.reply, serialize_settings(Settings{}));
}

// enregistrer_reglages: what each kind of change wakes and pushes.
TEST(EnregistrerReglages, EffectsTable) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> before;
    std::function<void(Settings&)> change;
    bool storage, hub, voice;
  };
  const auto none = [](Settings&) {};
  std::vector<Case> cases = {
      {"unchanged", none, none, false, false, false},
      {"gpu only", none,
       [](Settings& s) {
         s.gpu.temperature_max = 70;
         s.gpu.actif = true;
       },
       false, false, false},
      {"close-to-tray only", none, [](Settings& s) { s.fermer_dans_la_barre = false; }, false, false, false},
      {"hub by spaces and slash", [](Settings& s) { s.hub_url = "https://hub.example"; },
       [](Settings& s) { s.hub_url = "  https://hub.example/ "; }, false, false, false},
      {"hub between two non-https", [](Settings& s) { s.hub_url = "http://a"; },
       [](Settings& s) { s.hub_url = "ftp://b"; }, false, false, false},
      {"hub changed", none, [](Settings& s) { s.hub_url = "https://autre.example"; }, false, true, false},
      {"dossier by spaces", [](Settings& s) { s.stockage.dossier = "/d"; },
       [](Settings& s) { s.stockage.dossier = " /d"; }, true, false, false},
      {"quota", none, [](Settings& s) { s.stockage.quota_go = 5; }, true, false, false},
      {"niveau 150 to 200", [](Settings& s) { s.voix.niveau = 150; }, [](Settings& s) { s.voix.niveau = 200; }, false,
       false, true},
      {"voix back to defaults",
       [](Settings& s) {
         s.voix = {"nvidia", 20, "Casque"};
       },
       [](Settings& s) { s.voix = VoixSettings{}; }, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShellFixture f;
    f.build_tray();
    Settings old_settings;
    c.before(old_settings);
    ASSERT_TRUE(f.run(f.shell->core->update_settings([&](const Settings&) { return old_settings; })));
    for (const char* label : {"main", "app-notes", "APP-x", "connexion"})
      ASSERT_TRUE(f.desktop->create_window(velmora::testing::window_options(label)));
    Settings wanted = old_settings;
    c.change(wanted);
    f.desktop->tray->set_count = 0;

    auto a = invoke(f, "enregistrer_reglages", Json{{"reglages", Json::parse(serialize_settings(wanted))}});
    ASSERT_TRUE(a.reply && a.reply->has_value());
    EXPECT_EQ(**a.reply, "null");
    EXPECT_EQ(f.settings(), wanted);
    EXPECT_EQ(load_settings(f.shell->core->data_dir), wanted);
    auto& core = *f.shell->core;
    EXPECT_TRUE(core.gpu_wake.try_consume());
    EXPECT_EQ(core.storage_wake.try_consume(), c.storage);
    EXPECT_EQ(core.hub_reconnect.try_consume(), c.hub);
    const std::vector<std::string> pushed =
        c.voice ? std::vector<std::string>{voice_push_script(wanted)} : std::vector<std::string>{};
    EXPECT_EQ(f.desktop->window("app-notes")->scripts, pushed);
    for (const char* other : {"main", "APP-x", "connexion"}) EXPECT_TRUE(f.desktop->window(other)->scripts.empty());
    EXPECT_EQ(f.desktop->tray->set_count, 1);
    EXPECT_EQ(f.desktop->tray->checked["gpu"], wanted.gpu.actif);
    EXPECT_TRUE(f.events->empty()) << "the command emits no event";
  }
}

TEST(EnregistrerReglages, AFailedSaveChangesNothingAndWakesNobody) {
  auto blocker = std::filesystem::temp_directory_path() / ("velmora-blocker-" + std::to_string(::getpid()));
  std::ofstream(blocker) << "x";
  ShellFixture f(blocker / "data");  // a file stands where a folder should be
  f.build_tray();
  f.desktop->tray->set_count = 0;
  Settings wanted;
  wanted.gpu.actif = true;
  wanted.voix.niveau = 3;
  auto a = invoke(f, "enregistrer_reglages", Json{{"reglages", Json::parse(serialize_settings(wanted))}});
  ASSERT_TRUE(a.reply && !a.reply->has_value());
  EXPECT_FALSE(a.reply->error().empty());
  EXPECT_EQ(f.settings(), Settings{});
  EXPECT_EQ(*invoke(f, "reglages", Json::object()).reply, serialize_settings(Settings{}));
  auto& core = *f.shell->core;
  EXPECT_FALSE(core.gpu_wake.try_consume());
  EXPECT_FALSE(core.storage_wake.try_consume());
  EXPECT_FALSE(core.hub_reconnect.try_consume());
  EXPECT_EQ(f.desktop->tray->set_count, 0);
  std::filesystem::remove(blocker);
}

// The bridge's C++ half: the check stands before dispatch, and the reply
// text is the envelope the page's script reads.
TEST(Bridge, ChecksTheSenderBeforeDispatch) {
  ShellFixture f;
  f.desktop->folder_answer = "/home/u/Sauvegardes";
  const std::string long_name(1500, 'x');
  struct {
    const char* label;
    bool local_page;
    const char* url;
    std::string body;
    std::string reply;
  } cases[] = {
      {"main", true, "velmora://localhost/", R"({"cmd":"reglages"})",
       R"({"ok":)" + serialize_settings(Settings{}) + "}"},
      {"main", true, "velmora://localhost/", R"({"cmd":"Etat","args":{}})", R"({"err":"Command Etat not found"})"},
      {"main", true, "velmora://localhost/", R"({"cmd":")" + long_name + R"("})",
       R"({"err":"Command )" + long_name + R"( not found"})"},
      {"main", true, "velmora://localhost/", R"({"cmd":"dialog:open","args":{"directory":true}})",
       R"({"ok":"/home/u/Sauvegardes"})"},
      {"main", true, "velmora://localhost/", R"({"cmd":"opener:open_url","args":{"url":"file:///"}})",
       R"({"err":"Command opener:open_url not allowed by ACL"})"},
      {"main", true, "https://evil.example/", R"({"cmd":"reglages"})",
       R"({"err":"Command reglages not allowed by ACL"})"},
      {"app-notes", false, "https://notes.velmora.cloud/", R"({"cmd":"etat"})",
       R"({"err":"Command etat not allowed by ACL"})"},
      // A remote page that points its window at the program's address is still no local content.
      {"app-notes", false, "velmora://localhost/", R"({"cmd":"etat"})", R"({"err":"Command etat not allowed by ACL"})"},
      {"connexion", false, "https://hub.velmora.cloud/login", R"({"cmd":"dialog:open"})",
       R"({"err":"Command dialog:open not allowed by ACL"})"},
      {"main", true, "velmora://localhost/", R"(not json)", R"({"err":"invalid bridge message"})"},
      {"main", true, "velmora://localhost/", R"({"cmd":7})", R"({"err":"invalid bridge message"})"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> reply;
    handle_bridge_message(f.shell, {c.label, c.local_page, c.url, c.body, [&](std::string r) { reply = r; }});
    f.drive([&] { return reply.has_value(); });
    EXPECT_EQ(*reply, c.reply) << c.label << " " << c.body.substr(0, 60);
  }
}

TEST(Bridge, ReplyTextIsTheEnvelopeWrittenByTheJsonWriter) {
  struct {
    Result<std::string> answer;
    const char* text;
  } cases[] = {
      {std::string("null"), R"({"ok":null})"},
      {std::string(R"({"a":[1,"\u2028"]})"), R"({"ok":{"a":[1,"\u2028"]}})"},
      {fail("dit \"non\"\\\n\t\x01 é"), R"({"err":"dit \"non\"\\\n\t\u0001 é"})"},
      {fail(std::string("octet \xff invalide")), "{\"err\":\"octet \xef\xbf\xbd invalide\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(c.answer), c.text);
    auto parsed = Json::parse(reply_text(c.answer));
    EXPECT_EQ(parsed.size(), 1u);
  }
}

TEST(Bridge, EventsReachOnlyTheViewsMadeForTheBuiltInPage) {
  auto desktop = std::make_shared<platform::FakeDesktop>();
  auto main = velmora::testing::window_options("main", "velmora://localhost/index.html");
  main.local_page = true;
  ASSERT_TRUE(desktop->create_window(main));
  ASSERT_TRUE(desktop->create_window(velmora::testing::window_options("app-notes", "https://notes.velmora.cloud/")));
  // A remote page that navigates its window to the program's address.
  ASSERT_TRUE(desktop->create_window(velmora::testing::window_options("app-evil", "velmora://localhost/")));
  ASSERT_TRUE(desktop->create_window(velmora::testing::window_options("connexion", "https://hub.velmora.cloud/")));
  PageEvents events(desktop);
  events.emit("catalogue-change", OrderedJson(nullptr));
  events.emit("icone-maj", OrderedJson("https://a/\u2028</script>"));
  EXPECT_EQ(desktop->window("main")->scripts,
            (std::vector<std::string>{
                R"(window.__velmora && window.__velmora.__emit("catalogue-change",null))",
                "window.__velmora && window.__velmora.__emit(\"icone-maj\",\"https://a/\u2028</script>\")"}));
  for (const char* other : {"app-notes", "app-evil", "connexion"})
    EXPECT_TRUE(desktop->window(other)->scripts.empty()) << other;
}
