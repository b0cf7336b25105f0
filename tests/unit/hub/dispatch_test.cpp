/*
 * Drives dispatch_message, the router for hub messages, against a real Core built over a fake
 * desktop and a recording event sink. The tests check where each kind named by "t" goes: welcome
 * and config update the snapshot and the hub config and wake tasks, catalog and notif tell the
 * page, storage kinds reach links.storage_request, and tunnel kinds reach links.tunnel_message.
 * Each test gets its own temporary data folder, which the destructor removes. The dispatch helper
 * runs the coroutine to completion on the test thread, so every effect can be checked as soon as
 * it returns.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "hub/session.h"
#include "fakes/fake_desktop.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "util/log.h"

namespace velmora::hub {
namespace {

// The notification test looks for a window labelled "main" to decide whether its focus suppresses
// the desktop notification.
platform::WindowOptions main_window() {
  platform::WindowOptions options;
  options.label = "main";
  return options;
}

class Dispatch : public ::testing::Test {
 protected:
  // The folder name joins the random seed and the test name, so separate tests and runs do not
  // share or clean up each other's data.
  Dispatch() {
    dir = std::filesystem::temp_directory_path() /
          ("velmora-dispatch-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    CoreParts parts;
    parts.app = desktop;
    parts.events = sink;
    parts.data_dir = dir;
    parts.local_dir = dir;
    // Both executors are the same io_context, so blocking work also runs inside io.run() on the
    // test thread.
    parts.executor = io.get_executor();
    parts.blocking_executor = io.get_executor();
    core = Core::create(std::move(parts));
    // The links only record what they receive, so tests can compare forwarded messages whole.
    links.storage_request = [this](Json m) { storage.push_back(std::move(m)); };
    links.tunnel_message = [this](const std::string& kind, const Json& m) { tunnel.emplace_back(kind, m); };
  }
  ~Dispatch() override { std::filesystem::remove_all(dir); }

  void dispatch(const std::string& text) {
    asio::co_spawn(io, dispatch_message(core, links, text), asio::detached);
    // restart is needed because run() leaves the context stopped once it runs out of work; without
    // it, every dispatch after the first would return without running.
    io.restart();
    io.run();
  }

  asio::io_context io;
  std::filesystem::path dir;
  std::shared_ptr<platform::FakeDesktop> desktop = std::make_shared<platform::FakeDesktop>();
  std::shared_ptr<testing::RecordedEvents> sink = std::make_shared<velmora::testing::RecordedEvents>();
  std::shared_ptr<Core> core;
  HubLinks links;
  std::vector<Json> storage;
  std::vector<std::pair<std::string, Json>> tunnel;
};

TEST_F(Dispatch, WelcomeFillsTheUserAndConfigAndWakesBothTasks) {
  dispatch(R"({"t":"welcome","utilisateur":"Camille","admin":true,"appareil":"PC salon","hub_version":"1.2",
               "config":{"gpu":{"modeles_llm":[{"nom":"m","taille":3}]}}})");
  // snapshot.get() returns a value, so s must be reread after a later dispatch.
  auto s = core->snapshot.get();
  EXPECT_EQ(s.utilisateur, "Camille");
  EXPECT_TRUE(s.admin);
  EXPECT_EQ(s.appareil, "PC salon");
  EXPECT_EQ(s.hub_version, "1.2");
  EXPECT_EQ(core->hub_config.get().modeles_llm, (std::vector<LlmModel>{{"m", 3}}));
  EXPECT_TRUE(core->gpu_wake.try_consume());
  EXPECT_TRUE(core->storage_wake.try_consume());
  // The welcome emits exactly one "etat" event for the page.
  EXPECT_EQ(sink->named("etat").size(), 1u);

  // Without "config", and with "admin" as a text: empty lists, admin false.
  dispatch(R"({"t":"welcome","admin":"oui"})");
  EXPECT_EQ(core->hub_config.get(), HubConfig{});
  s = core->snapshot.get();
  EXPECT_FALSE(s.admin);
  EXPECT_EQ(s.utilisateur, "");
  EXPECT_TRUE(core->gpu_wake.try_consume());
  EXPECT_TRUE(core->storage_wake.try_consume());
}

TEST_F(Dispatch, ConfigReplacesTheOfferAndWakesOnlyTheGpu) {
  dispatch(R"({"t":"config","config":{"gpu":{"modeles_llm":[{"nom":"a"},{"nom":"b"}]}}})");
  // The second config replaces the first rather than merging, leaving only "b", whose missing size
  // becomes 0.
  dispatch(R"({"t":"config","config":{"gpu":{"modeles_llm":[{"nom":"b"}]}}})");
  EXPECT_EQ(core->hub_config.get().modeles_llm, (std::vector<LlmModel>{{"b", 0}}));
  EXPECT_TRUE(core->gpu_wake.try_consume());
  EXPECT_FALSE(core->storage_wake.try_consume());
  // Unlike welcome, config emits no page event and leaves storage_wake unset.
  EXPECT_TRUE(sink->empty()) << "the page is not told";
}

TEST_F(Dispatch, CatalogTellsThePage) {
  dispatch(R"({"t":"catalog","x":1})");
  auto events = sink->named("catalogue-change");
  ASSERT_EQ(events.size(), 1u);
  // The page gets a null payload; the message's other fields are not forwarded.
  EXPECT_TRUE(events[0].is_null());
}

TEST_F(Dispatch, NotificationCountsAndShowsUnlessTheMainWindowHasTheFocus) {
  struct Case {
    const char* name;
    bool setting_on;
    bool main_focused;
    const char* message;
    std::optional<std::pair<std::string, std::string>> shown;
    Json payload;
  };
  // Each case gives the settings switch, the focus, the message, the expected desktop notification
  // or none, and the expected page payload.
  const Case cases[] = {
      {"shown", true, false, R"({"t":"notif","notif":{"titre":"<b>T</b>","texte":"a & b","id":4}})",
       std::pair<std::string, std::string>{"<b>T</b>", "a & b"},
       Json{{"titre", "<b>T</b>"}, {"texte", "a & b"}, {"id", 4}}},
      {"focused", true, true, R"({"t":"notif","notif":{"titre":"T","texte":"x"}})", std::nullopt,
       Json{{"titre", "T"}, {"texte", "x"}}},
      {"setting off", false, false, R"({"t":"notif","notif":{"titre":"T"}})", std::nullopt, Json{{"titre", "T"}}},
      {"no title", true, false, R"({"t":"notif","notif":{"texte":3}})",
       std::pair<std::string, std::string>{"Velmora", ""}, Json{{"texte", 3}}},
      {"no notif", true, false, R"({"t":"notif"})", std::pair<std::string, std::string>{"Velmora", ""}, Json(nullptr)},
  };
  (void)desktop->create_window(main_window());
  // The unread count must rise on every notification, whether or not it is shown on the desktop.
  std::uint32_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The main window is recreated each case, and focused only where the case asks, so focus does
    // not carry over from an earlier case.
    core->current_settings.write([&](Settings& s) { s.notifications_windows = c.setting_on; });
    (void)desktop->close_window("main");
    (void)desktop->create_window(main_window());
    if (c.main_focused) (void)desktop->focus_window("main");
    desktop->notifications.clear();
    sink->clear();

    dispatch(c.message);
    EXPECT_EQ(core->snapshot.get().non_lues, ++count);
    ASSERT_EQ(sink->named("etat").size(), 1u);
    auto notified = sink->named("notification");
    ASSERT_EQ(notified.size(), 1u);
    // The page gets the "notif" object unchanged, markup included, or null when it is absent.
    EXPECT_EQ(notified[0], c.payload);
    if (c.shown) {
      ASSERT_EQ(desktop->notifications.size(), 1u);
      // A missing title is shown as "Velmora", and a non-string text as an empty string.
      EXPECT_EQ(desktop->notifications[0], *c.shown);
    } else {
      EXPECT_TRUE(desktop->notifications.empty());
    }
  }
}

// A notification server that keeps failing is logged once, and again once
// it has shown one and fails anew; the page hears of each notification.
TEST_F(Dispatch, AFailingNotificationServerIsLoggedOnceWhileItFails) {
  core->current_settings.write([](Settings& s) { s.notifications_windows = true; });
  LogCapture log(log::hub());
  const auto failures = [&] {
    return std::ranges::count_if(log.lines(), [](const std::string& line) {
      return line.starts_with("warning notification non affichée") && line.ends_with("pas de serveur");
    });
  };
  const std::string notif = R"({"t":"notif","notif":{"titre":"T","texte":"x"}})";
  desktop->refuse_notifications = "pas de serveur";
  for (int i = 0; i < 3; ++i) dispatch(notif);
  // Three failures in a row produce one warning, but the page still hears of all three.
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(sink->named("notification").size(), 3u);

  desktop->refuse_notifications.reset();
  dispatch(notif);
  EXPECT_EQ(desktop->notifications.size(), 1u);
  // A shown notification adds no log line.
  EXPECT_EQ(failures(), 1);

  desktop->refuse_notifications = "pas de serveur";
  dispatch(notif);
  dispatch(notif);
  // Failing again after a success logs once more, and the repeat is again silent.
  EXPECT_EQ(failures(), 2);
}

TEST_F(Dispatch, StorageKindsGoWholeToStorage) {
  for (const char* kind : {"fetch", "upload", "delete", "prove"})
    dispatch(dump_compact(Json{{"t", kind}, {"blob", "b1"}, {"extra", 1}}));
  // Kind matching is case-sensitive, so "Fetch" reaches neither link.
  dispatch(R"({"t":"Fetch","blob":"x"})");
  ASSERT_EQ(storage.size(), 4u);
  EXPECT_EQ(storage[3], (Json{{"t", "prove"}, {"blob", "b1"}, {"extra", 1}}));
}

TEST_F(Dispatch, TunnelKindsGoWholeToTheTunnelWithTheirKind) {
  const std::vector<std::string> kinds = {"req", "cancel", "ws_open", "ws_msg", "ws_close"};
  for (const auto& kind : kinds) dispatch(dump_compact(Json{{"t", kind}, {"id", "x"}, {"extra", 1}}));
  // Upper-case "REQ" is dropped, which is why only one entry per listed kind is expected.
  dispatch(R"({"t":"REQ","id":"y"})");
  ASSERT_EQ(tunnel.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(tunnel[i].first, kinds[i]);
    EXPECT_EQ(tunnel[i].second, (Json{{"t", kinds[i]}, {"id", "x"}, {"extra", 1}}));
  }
  EXPECT_TRUE(storage.empty());

  links.tunnel_message = nullptr;  // a program without the tunnel drops them
  dispatch(R"({"t":"req","id":"z"})");
  // With no tunnel callback the message is dropped without error, and nothing is recorded.
  EXPECT_EQ(tunnel.size(), kinds.size());
}

TEST_F(Dispatch, UnusableMessagesChangeNothing) {
  const auto before = core->snapshot.get();
  // These texts cover invalid JSON, a non-object, a missing or non-string "t", an unknown kind and
  // a wrongly cased kind.
  for (const char* text :
       {"pas du json", "[1,2]", R"({"x":1})", R"({"t":5})", R"({"t":"inconnu"})", R"("welcome")", R"({"t":"WELCOME"})"})
    dispatch(text);
  EXPECT_EQ(core->snapshot.get(), before);
  EXPECT_TRUE(sink->empty());
  EXPECT_TRUE(storage.empty());
  EXPECT_TRUE(tunnel.empty());
  // No message here may wake the GPU task.
  EXPECT_FALSE(core->gpu_wake.try_consume());
}

}  // namespace
}  // namespace velmora::hub
