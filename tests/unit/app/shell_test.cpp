#include "app/shell.h"
#include "app/shutdown.h"
#include "app/config.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace velmora;
using namespace velmora::app;
using velmora::testing::ShellFixture;
using namespace std::chrono_literals;

namespace {

const std::string off_report = R"({"reason":"launcher fermé","state":"off","t":"gpu"})";

// A running hub session whose outgoing messages the test reads.
struct Session {
  explicit Session(ShellFixture& f) {
    auto [tx, rx] = make_channel<std::string>();
    receiver.emplace(std::move(rx));
    f.shell->core->hub_sender.set(std::move(tx));
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto m = receiver->try_receive()) out.push_back(*m);
    return out;
  }
  std::optional<ChannelReceiver<std::string>> receiver;
};

}  // namespace

TEST(Tray, MenuInOrderWithTheGpuCheckItem) {
  ShellFixture f;
  f.build_tray();
  const auto& o = f.desktop->tray->options;
  EXPECT_EQ(o.id, "velmora");
  EXPECT_EQ(o.tooltip, "Velmora");
  ASSERT_EQ(o.menu.size(), 4u);
  EXPECT_EQ(o.menu[0].text, "Ouvrir Velmora");
  EXPECT_EQ(o.menu[1].id, "gpu");
  EXPECT_TRUE(o.menu[1].check);
  EXPECT_EQ(o.menu[1].text, "Partager mon GPU");
  EXPECT_TRUE(o.menu[2].id.empty());
  EXPECT_EQ(o.menu[3].text, "Quitter");
}

TEST(Tray, ToggleTwiceSavesWakesAndEmitsEachTime) {
  ShellFixture f;
  f.build_tray();
  auto& core = *f.shell->core;
  f.run(toggle_gpu_from_tray(f.shell));
  EXPECT_TRUE(f.settings().gpu.actif);
  EXPECT_TRUE(load_settings(core.data_dir).gpu.actif);
  EXPECT_TRUE(core.gpu_wake.try_consume());
  EXPECT_TRUE(f.desktop->tray->checked["gpu"]);

  f.run(toggle_gpu_from_tray(f.shell));
  EXPECT_FALSE(f.settings().gpu.actif);
  EXPECT_FALSE(load_settings(core.data_dir).gpu.actif);
  EXPECT_TRUE(core.gpu_wake.try_consume());
  EXPECT_FALSE(f.desktop->tray->checked["gpu"]);
  auto events = f.events->all();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "reglages-change");
    EXPECT_TRUE(event.payload.is_null());
  }
}

TEST(Tray, MenuItemsAndActivation) {
  ShellFixture f;
  f.build_tray();
  ASSERT_TRUE(f.desktop->create_window(main_window_options()));
  f.desktop->tray->options.on_menu("ouvrir");
  EXPECT_TRUE(f.desktop->window("main")->visible);
  EXPECT_TRUE(f.desktop->window("main")->focused);
  ASSERT_TRUE(f.desktop->hide_window("main"));
  f.desktop->tray->options.on_activate();
  EXPECT_TRUE(f.desktop->window("main")->visible);
  f.desktop->tray->options.on_menu("autre");  // unknown ids do nothing
  f.desktop->tray->options.on_menu("gpu");
  f.drive([&] { return f.shell->core->gpu_wake.try_consume(); });
  EXPECT_TRUE(f.settings().gpu.actif);
}

// "Quitter" ends the program as any other end does: one off report, queued by
// the exit handler, which the end then gives time to leave; none without a
// session.
TEST(Tray, QuitSendsOneOffReportAndExits) {
  for (const bool with_session : {true, false}) {
    SCOPED_TRACE(with_session ? "session" : "sans session");
    ShellFixture f;
    f.build_tray();
    std::optional<Session> session;
    if (with_session) session.emplace(f);
    Shutdown shutdown;
    f.shell->desktop->set_exit_handler([&] { shutdown.begin(f.shell); });
    f.desktop->tray->options.on_menu("quitter");
    EXPECT_EQ(f.desktop->exit_code, 0);
    EXPECT_EQ(f.desktop->exit_handler_runs, 1);
    EXPECT_TRUE(shutdown.closing());
    if (session) {
      EXPECT_EQ(session->drain(), std::vector<std::string>{off_report});
    }
    EXPECT_EQ(f.clock.sleepers(), 0u) << "nothing waits before the end";
  }
}

// Closing "main" hides it only while the setting asks for it and a panel
// shows the icon that brings it back; otherwise it closes as any window does,
// and the last window's close ends the program after the off report.
TEST(MainWindow, CloseGoesToTheTrayOnlyForMainWithTheSettingOnAndTheIconShown) {
  enum class Icon { shown, not_shown, no_tray };
  struct {
    const char* label;
    bool to_tray_setting;
    Icon icon;
    bool other_window_open;
    bool kept;
  } cases[] = {
      {"main", true, Icon::shown, false, true},       {"main", false, Icon::shown, false, false},
      {"main", true, Icon::not_shown, false, false},  {"main", false, Icon::not_shown, false, false},
      {"main", true, Icon::no_tray, false, false},    {"main", true, Icon::not_shown, true, false},
      {"app-notes", true, Icon::shown, false, false}, {"connexion", true, Icon::shown, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.label << " setting " << c.to_tray_setting << " icon " << int(c.icon)
                                      << " other window " << c.other_window_open);
    ShellFixture f;
    Session session(f);
    ASSERT_TRUE(f.run(f.shell->core->update_settings([&](Settings s) {
      s.fermer_dans_la_barre = c.to_tray_setting;
      return s;
    })));
    if (c.icon != Icon::no_tray) f.build_tray();
    if (c.icon == Icon::not_shown) f.desktop->tray->icon_shown = false;
    ASSERT_TRUE(f.desktop->create_window(velmora::testing::window_options(c.label, {}, true)));
    if (c.other_window_open) {
      ASSERT_TRUE(f.desktop->create_window(velmora::testing::window_options("app-notes")));
    }
    f.desktop->set_close_handler([&](const std::string& label) { return on_close_request(f.shell, label); });
    f.desktop->set_exit_handler([&] { (void)on_exit_request(f.shell); });

    bool closed = f.desktop->user_closes(c.label);
    EXPECT_EQ(closed, !c.kept);
    EXPECT_EQ(f.desktop->has_window(c.label), c.kept);
    if (c.kept) {
      EXPECT_FALSE(f.desktop->window(c.label)->visible);
    }
    const bool ended = !c.kept && !c.other_window_open;
    EXPECT_EQ(f.desktop->exit_code, ended ? std::optional<int>(0) : std::nullopt);
    EXPECT_EQ(session.drain(), ended ? std::vector<std::string>{off_report} : std::vector<std::string>{});
  }
}

TEST(MainWindow, LinksLeavingThePageOpenInTheBrowserOnlyOverHttps) {
  struct {
    const char* url;
    const char* opened;  // null: refused
  } cases[] = {
      {"https://docs.velmora.cloud/aide?x=1#y", "https://docs.velmora.cloud/aide?x=1#y"},
      {"HTTPS://Example.COM/a b", "https://example.com/a%20b"},
      {"http://example.com/", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"velmora://localhost/index.html", nullptr},
      {"mailto:x@example.com", nullptr},
      {"https://", nullptr},
      {"/home/u/.bashrc", nullptr},
  };
  for (const auto& c : cases) {
    platform::FakeDesktop desktop;
    auto result = open_link_outside(desktop, c.url);
    EXPECT_EQ(result.has_value(), c.opened != nullptr) << c.url;
    if (c.opened) {
      EXPECT_EQ(desktop.opened_snapshot(), std::vector<std::string>{c.opened});
    } else {
      EXPECT_EQ(result.error(), std::string("lien refusé (https uniquement) : ") + c.url);
      EXPECT_TRUE(desktop.opened_snapshot().empty()) << c.url;
    }
  }
}

TEST(MainWindow, ShowBuildsMainAgainAfterItWasDestroyed) {
  ShellFixture f;
  f.shell->desktop->set_exit_handler([] {});
  ASSERT_TRUE(f.desktop->create_window(main_window_options()));
  ASSERT_TRUE(f.desktop->create_window(velmora::testing::window_options("app-notes")));
  ASSERT_TRUE(f.desktop->close_window("main"));
  EXPECT_FALSE(f.desktop->exit_code) << "an application window still runs";
  show_main_window(*f.desktop);
  auto main = f.desktop->window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible && main->focused && !main->minimized);
  EXPECT_EQ(main->url, "velmora://localhost/index.html");
  EXPECT_TRUE(main->options.local_page);
}

TEST(StartArguments, WhatTheFirstAndASecondLaunchShow) {
  struct {
    std::vector<std::string> args;
    bool second_launch;
    bool main_shown;
    bool appli_opened;
  } cases[] = {
      {{"velmora-launcher"}, false, true, false},
      {{"velmora-launcher", "--cache"}, false, false, false},
      {{"velmora-launcher", "--appli", "notes", "--cache"}, false, false, true},
      {{"velmora-launcher", "--appli"}, false, true, false},
      {{"velmora-launcher", "--Cache"}, false, true, false},
      {{"velmora-launcher", "--cache"}, true, true, false},
      {{"velmora-launcher", "--appli", "notes"}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ShellFixture f;
    std::vector<std::string> opened;
    f.shell->services.open_installed_app = [&](CoreRef, std::string id) -> Task<void> {
      opened.push_back(id);
      co_return;
    };
    ASSERT_TRUE(f.desktop->create_window(main_window_options()));
    if (c.second_launch)
      on_second_instance(f.shell, c.args);
    else
      handle_start_arguments(f.shell, c.args);
    f.io.restart();
    f.io.poll();
    EXPECT_EQ(f.desktop->window("main")->visible, c.main_shown);
    EXPECT_EQ(opened, c.appli_opened ? std::vector<std::string>{"notes"} : std::vector<std::string>{});
  }
}
