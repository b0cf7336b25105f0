// Power source from a fixture power_supply tree; idle and full-screen state
// from a private Xvfb display, stand-in session services on a private bus and
// a stand-in compositor's idle notifications (skipped when Xvfb or dbus-daemon
// is not installed). Idle notifications are timed in virtual time.
#include "gpu/system_probe.h"

#include "support/log_capture.h"
#include "util/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

using namespace velmora;
using namespace velmora::gpu;
namespace fs = std::filesystem;

extern char** environ;

namespace {

fs::path fresh_dir(const std::string& tag) {
  auto dir = fs::temp_directory_path() / ("velmora-gpu-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + tag);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using Supply = std::map<std::string, std::string>;  // file -> content

void write_supplies(const fs::path& root, const std::map<std::string, Supply>& supplies) {
  for (const auto& [name, files] : supplies) {
    fs::create_directories(root / name);
    for (const auto& [file, content] : files) std::ofstream(root / name / file) << content << "\n";
  }
}

}  // namespace

TEST(ReadOnBattery, BatteryDischargingWithNoOutsideSupplyOnline) {
  const Supply mains_on = {{"type", "Mains"}, {"online", "1"}};
  const Supply mains_off = {{"type", "Mains"}, {"online", "0"}};
  const Supply discharging = {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "System"}};
  const Supply discharging_no_scope = {{"type", "Battery"}, {"status", "Discharging"}};
  const Supply charging = {{"type", "Battery"}, {"status", "Charging"}};
  const Supply full = {{"type", "Battery"}, {"status", "Full"}};
  const Supply mouse = {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}};
  const Supply usb_c_on = {{"type", "USB_C"}, {"online", "1"}};
  struct Case {
    const char* name;
    std::map<std::string, Supply> supplies;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases = {
      {"desktop without supplies", {}, false},
      {"laptop on mains", {{"AC", mains_on}, {"BAT0", full}}, false},
      {"laptop unplugged", {{"AC", mains_off}, {"BAT0", discharging}}, true},
      {"battery without scope file", {{"AC", mains_off}, {"BAT1", discharging_no_scope}}, true},
      {"charging", {{"AC", mains_off}, {"BAT0", charging}}, false},
      {"mains online wins", {{"AC", mains_on}, {"BAT0", discharging}}, false},
      {"USB-C charger online", {{"ucsi", usb_c_on}, {"BAT0", discharging}}, false},
      {"only a mouse battery", {{"AC", mains_off}, {"hid-mouse", mouse}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = fresh_dir("power");
    write_supplies(root, c.supplies);
    EXPECT_EQ(read_on_battery(root), c.expected);
    fs::remove_all(root);
  }
  EXPECT_EQ(read_on_battery("/nonexistent/power_supply"), std::nullopt);
}

TEST(SystemProbe, UnknownReadingsAreNoneAndWarnOnceEach) {
  GpuSettings settings;
  settings.pause_batterie = true;
  settings.seulement_inactif = true;
  SystemProbe probe({.power_supply_root = "/nonexistent/power_supply", .display = std::nullopt});
  LogCapture log(log::gpu());
  for (int i = 0; i < 3; ++i) {
    auto state = probe.read(settings);
    EXPECT_EQ(state.on_battery, std::nullopt);
    EXPECT_EQ(state.full_screen, std::nullopt);
    EXPECT_EQ(state.idle_seconds, std::nullopt);
  }
  EXPECT_THAT(log.lines(), ::testing::ElementsAre(
                               "warning source d'alimentation inconnue : la règle de la batterie ne s'applique pas",
                               "warning état plein écran inconnu (pas d'écran X) : la règle du plein écran ne "
                               "s'applique pas",
                               "warning temps d'inactivité inconnu (ni écran X, ni bus de session, ni compositeur "
                               "Wayland) : le PC compte comme utilisé"));
}

// The warning names the sources that were asked, as the session offers them.
TEST(SystemProbe, UnknownIdleWarningNamesTheSourcesTried) {
  GpuSettings settings;
  settings.pause_batterie = false;
  settings.seulement_inactif = true;
  const std::string session_sources = "Mutter (IdleMonitor), org.freedesktop.ScreenSaver";
  const std::string compositor_sources = "ext-idle-notify-v1, org_kde_kwin_idle";
  struct Case {
    const char* name;
    SystemProbeOptions options;
    std::string sources;
  };
  const std::vector<Case> cases = {
      {"X11 display that does not answer", {.display = ":4093"}, "écran X (XScreenSaver)"},
      {"X11 and a bus without services",
       {.display = ":4093", .session_bus = "unix:path=/nonexistent/bus"},
       "écran X (XScreenSaver), " + session_sources},
      {"Wayland: XWayland's display is not asked",
       {.display = ":4093",
        .wayland = true,
        .wayland_socket = "/nonexistent/wayland-0",
        .session_bus = "unix:path=/nonexistent/bus"},
       session_sources + ", " + compositor_sources},
      {"Wayland without a session bus",
       {.wayland = true, .wayland_socket = "/nonexistent/wayland-0"},
       compositor_sources},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.options.power_supply_root = "/nonexistent/power_supply";
    c.options.bus_timeout = std::chrono::milliseconds(300);
    SystemProbe probe(c.options);
    LogCapture log(log::gpu());
    EXPECT_EQ(probe.read(settings).idle_seconds, std::nullopt);
    EXPECT_THAT(log.lines(), ::testing::Contains("warning temps d'inactivité inconnu (sources essayées : " + c.sources +
                                                 ") : le PC compte comme utilisé"));
  }
}

TEST(SystemProbe, ReadsOnlyWhatTheSettingsUse) {
  auto root = fresh_dir("power");
  write_supplies(
      root, {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}});
  GpuSettings settings;
  SystemProbe probe({.power_supply_root = root, .display = std::nullopt});
  settings.pause_batterie = true;
  EXPECT_EQ(probe.read(settings).on_battery, true);
  settings.pause_batterie = false;
  EXPECT_EQ(probe.read(settings).on_battery, std::nullopt);
  // A display that does not answer is unknown, not an error.
  SystemProbe unreachable({.power_supply_root = root, .display = ":4093"});
  settings.seulement_inactif = true;
  auto state = unreachable.read(settings);
  EXPECT_EQ(state.full_screen, std::nullopt);
  EXPECT_EQ(state.idle_seconds, std::nullopt);
  fs::remove_all(root);
}

namespace {

// A private X server on a Unix socket only, numbered by the server itself,
// which never resets (a reset as the last client leaves drops the next one).
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Plays the window manager's part: sets the EWMH properties itself.
class FakeWindowManager {
 public:
  explicit FakeWindowManager(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~FakeWindowManager() { xcb_disconnect(c_); }
  FakeWindowManager(const FakeWindowManager&) = delete;
  FakeWindowManager& operator=(const FakeWindowManager&) = delete;

  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, name.size(), name.c_str()), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  xcb_window_t window() {
    xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    return w;
  }
  void activate(xcb_window_t w) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
    xcb_aux_sync();
  }
  void set_state(xcb_window_t w, const std::vector<std::string>& names) {
    std::vector<xcb_atom_t> atoms;
    for (const auto& n : names) atoms.push_back(atom(n));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, atoms.size(),
                        atoms.data());
    xcb_aux_sync();
  }
  void set_pid(xcb_window_t w, std::uint32_t pid) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_aux_sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    xcb_aux_sync();
  }

 private:
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_window_t root_;
};

}  // namespace

TEST(SystemProbe, FullScreenFromTheActiveWindowsEwmhState) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb absent";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  GpuSettings settings;
  settings.seulement_inactif = true;
  settings.pause_batterie = false;

  // No window manager has run yet: its atoms do not exist.
  SystemProbe before({.display = server.display()});
  EXPECT_EQ(before.read(settings).full_screen, std::nullopt);

  FakeWindowManager wm(server.display());
  auto game = wm.window();
  auto editor = wm.window();
  wm.set_state(game, {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_FULLSCREEN"});
  wm.set_state(editor, {"_NET_WM_STATE_MAXIMIZED_VERT"});
  wm.activate(XCB_WINDOW_NONE);

  SystemProbe probe({.display = server.display()});
  auto state = probe.read(settings);
  EXPECT_EQ(state.full_screen, FullScreen::none);
  EXPECT_TRUE(state.idle_seconds.has_value());  // the server has the screen saver extension

  wm.activate(game);
  state = probe.read(settings);
  EXPECT_EQ(state.full_screen, FullScreen::application);
  EXPECT_EQ(state.full_screen_pid, std::nullopt);                         // the client did not say
  EXPECT_EQ(before.read(settings).full_screen, FullScreen::application);  // the atoms now exist
  wm.set_pid(game, 4242);
  wm.set_pid(editor, 4343);
  state = probe.read(settings);
  EXPECT_EQ(state.full_screen, FullScreen::application);
  EXPECT_EQ(state.full_screen_pid, 4242u);
  // With the card's graphics list, the rules tell a 3D program from any other.
  auto detector =
      detect_gpu({.nvml_library = "/nonexistent", .list_processes = [] { return std::vector<ProcessEntry>{}; }});
  GpuSample drawing;
  drawing.graphics_pids = {4242};
  EXPECT_EQ(pause_reason(detector, settings, {}, drawing, false, state), "jeu ou appli 3D en plein écran");
  drawing.graphics_pids = {17};
  EXPECT_EQ(pause_reason(detector, settings, {}, drawing, false, state), "appli en plein écran");
  wm.activate(editor);
  state = probe.read(settings);
  EXPECT_EQ(state.full_screen, FullScreen::none);
  EXPECT_EQ(state.full_screen_pid, std::nullopt);  // only a full-screen window's process is asked
  wm.activate(game);
  wm.destroy(game);  // still named active, but gone: no error, nothing full screen
  EXPECT_EQ(probe.read(settings).full_screen, FullScreen::none);

  // Under Wayland the display is XWayland's: its windows still tell full
  // screen, but its idle time counts only the input that X clients got.
  SystemProbe wayland({.display = server.display(), .wayland = true});
  state = wayland.read(settings);
  EXPECT_EQ(state.full_screen, FullScreen::none);
  EXPECT_EQ(state.idle_seconds, std::nullopt);
}

namespace {

// A helper program whose first line of output says it is ready; ended with
// SIGTERM on destruction.
class Helper {
 public:
  Helper(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line_ += c;
    ::close(fds[0]);
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  // The first line it printed; empty when it could not start.
  [[nodiscard]] const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// The idle protocols that a compositor offers.
enum class Offers { ext_idle_notify, kde_idle, both, none };

// The stand-in compositor on `socket`, driven line by line: "idle", "resume",
// "timeouts" (see tests/fakes/idle_compositor.cpp).
class FakeCompositor {
 public:
  explicit FakeCompositor(const fs::path& socket, Offers offers = Offers::ext_idle_notify) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {IDLE_COMPOSITOR_PATH, "--socket", socket.string()};
    if (offers == Offers::kde_idle || offers == Offers::none) args.emplace_back("--no-idle-notify");
    if (offers == Offers::kde_idle || offers == Offers::both) args.emplace_back("--kde-idle");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready_ = pid_ > 0 && read_line() == "READY";
  }
  ~FakeCompositor() {
    if (to_ >= 0) ::close(to_);  // the end of its input ends it
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  // Its answer, once the events it sent are on the clients' sockets.
  std::string say(const std::string& command) {
    std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
    return read_line();
  }
  // Goes away as a crashed compositor does: nothing said, the socket left behind.
  void crash() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string read_line() {
    std::string line;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool ready_ = false;
};

}  // namespace

// Each kind of session: where the idle time and full screen come from, and
// what the idle-only rule decides from them (10 minutes asked). With a
// compositor the probe reads once to register, the compositor sends its
// events, the probe reads again to take them, then virtual time runs `after`
// until the reading under test.
TEST(SystemProbe, IdleAndFullScreenOverSessionKinds) {
  if (std::system("command -v Xvfb >/dev/null 2>&1 && command -v dbus-daemon >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Xvfb or dbus-daemon absent";
  Xvfb server;  // X11's display, or XWayland's
  ASSERT_FALSE(server.display().empty());
  FakeWindowManager wm(server.display());
  auto game = wm.window();
  wm.set_state(game, {"_NET_WM_STATE_FULLSCREEN"});
  wm.set_pid(game, 4242);

  GpuSettings settings;
  settings.pause_batterie = false;
  settings.seulement_inactif = true;
  settings.inactif_minutes = 10;
  const std::string in_use = "PC utilisé (partage après 10 min sans activité)";
  enum class Idle { unknown, below_threshold, value };
  // A compositor on the Wayland socket, and what it has said by the reading.
  enum class Compositor { none, without_protocol, silent, idled, resumed };

  struct Case {
    const char* name;
    bool wayland;
    bool display;
    bool bus;
    std::vector<std::string> services;  // arguments of the stand-in services; none: not started
    bool full_screen_window;
    Idle idle;
    std::uint64_t idle_seconds;  // with Idle::value
    std::optional<FullScreen> full_screen;
    std::optional<std::string> reason;
    Compositor compositor = Compositor::none;
    std::chrono::seconds after{0};
    Offers offers = Offers::ext_idle_notify;
  };
  const std::vector<Case> cases = {
      // X11's own idle time; the server has just started, so the user counts as present.
      {"X11", false, true, true, {}, false, Idle::below_threshold, 0, FullScreen::none, in_use},
      {"X11 full-screen window",
       false,
       true,
       true,
       {},
       true,
       Idle::below_threshold,
       0,
       FullScreen::application,
       "appli en plein écran"},
      {"Wayland, Mutter idle monitor, idle 12 min",
       true,
       true,
       true,
       {"--mutter", "720000"},
       false,
       Idle::value,
       720,
       FullScreen::none,
       std::nullopt},
      {"Wayland, Mutter idle monitor, idle 9 min 59.999 s",
       true,
       true,
       true,
       {"--mutter", "599999"},
       false,
       Idle::value,
       599,
       FullScreen::none,
       in_use},
      {"Wayland, ScreenSaver service, idle 10 min",
       true,
       true,
       true,
       {"--screensaver", "600000"},
       false,
       Idle::value,
       600,
       FullScreen::none,
       std::nullopt},
      {"Wayland, ScreenSaver service, idle 30 s",
       true,
       true,
       true,
       {"--screensaver", "30000"},
       false,
       Idle::value,
       30,
       FullScreen::none,
       in_use},
      {"Wayland, Mutter before ScreenSaver",
       true,
       true,
       true,
       {"--mutter", "1000", "--screensaver", "900000"},
       false,
       Idle::value,
       1,
       FullScreen::none,
       in_use},
      {"Wayland, ScreenSaver without idle time (KDE)",
       true,
       true,
       true,
       {"--screensaver-unsupported"},
       false,
       Idle::unknown,
       0,
       FullScreen::none,
       in_use},
      {"Wayland, neither service", true, true, true, {}, false, Idle::unknown, 0, FullScreen::none, in_use},
      {"Wayland, no session bus", true, true, false, {}, false, Idle::unknown, 0, FullScreen::none, in_use},
      {"Wayland, a service that never answers",
       true,
       true,
       true,
       {"--mutter", "720000", "--silent"},
       false,
       Idle::unknown,
       0,
       FullScreen::none,
       in_use},
      {"XWayland full-screen window",
       true,
       true,
       true,
       {"--mutter", "720000"},
       true,
       Idle::value,
       720,
       FullScreen::application,
       "appli en plein écran"},
      {"Wayland without XWayland",
       true,
       false,
       true,
       {"--mutter", "720000"},
       false,
       Idle::value,
       720,
       std::nullopt,
       std::nullopt},
      // Idle notifications: the threshold plus the time since "idled"; before
      // it and after "resumed", the time since then, held below the threshold.
      {"Wayland, ext-idle-notify, idled 2 min ago",
       true,
       true,
       true,
       {},
       false,
       Idle::value,
       720,
       FullScreen::none,
       std::nullopt,
       Compositor::idled,
       std::chrono::minutes(2)},
      {"Wayland, ext-idle-notify, idled just now",
       true,
       true,
       true,
       {},
       false,
       Idle::value,
       600,
       FullScreen::none,
       std::nullopt,
       Compositor::idled,
       std::chrono::seconds(0)},
      {"Wayland, ext-idle-notify, resumed 2 min ago",
       true,
       true,
       true,
       {},
       false,
       Idle::value,
       120,
       FullScreen::none,
       in_use,
       Compositor::resumed,
       std::chrono::minutes(2)},
      {"Wayland, ext-idle-notify, 15 min without an event",
       true,
       true,
       true,
       {},
       false,
       Idle::value,
       599,
       FullScreen::none,
       in_use,
       Compositor::silent,
       std::chrono::minutes(15)},
      {"Wayland, Mutter before ext-idle-notify",
       true,
       true,
       true,
       {"--mutter", "1000"},
       false,
       Idle::value,
       1,
       FullScreen::none,
       in_use,
       Compositor::idled,
       std::chrono::minutes(2)},
      // sway 1.7's protocol where no session service answers (the rest of it:
      // IdleNotificationFollowsThresholdAndCompositor).
      {"Wayland, org_kde_kwin_idle, idled 2 min ago",
       true,
       true,
       true,
       {},
       false,
       Idle::value,
       720,
       FullScreen::none,
       std::nullopt,
       Compositor::idled,
       std::chrono::minutes(2),
       Offers::kde_idle},
      {"Wayland, compositor without an idle protocol",
       true,
       true,
       true,
       {},
       false,
       Idle::unknown,
       0,
       FullScreen::none,
       in_use,
       Compositor::without_protocol,
       std::chrono::minutes(15)},
  };
  auto detector =
      detect_gpu({.nvml_library = "/nonexistent", .list_processes = [] { return std::vector<ProcessEntry>{}; }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bus of the case's own, so that no name outlives its case.
    Helper bus({"dbus-daemon", "--session", "--nofork", "--print-address"});
    ASSERT_FALSE(bus.line().empty());
    std::optional<Helper> services;
    if (!c.services.empty()) {
      std::vector<std::string> args = {IDLE_SERVICES_PATH};
      args.insert(args.end(), c.services.begin(), c.services.end());
      services.emplace(args, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus.line()});
      ASSERT_EQ(services->line(), "READY");
    }
    wm.activate(c.full_screen_window ? game : xcb_window_t{XCB_WINDOW_NONE});
    const auto socket = fresh_dir("wayland") / "wayland-0";
    std::optional<FakeCompositor> compositor;
    if (c.compositor != Compositor::none) {
      compositor.emplace(socket, c.compositor == Compositor::without_protocol ? Offers::none : c.offers);
      ASSERT_TRUE(compositor->ready());
    }

    ManualClock clock;
    SystemProbe probe({.display = c.display ? std::optional(server.display()) : std::nullopt,
                       .wayland = c.wayland,
                       .wayland_socket = compositor ? std::optional(socket) : std::nullopt,
                       .session_bus = c.bus ? std::optional(bus.line()) : std::nullopt,
                       .bus_timeout = std::chrono::milliseconds(300),
                       .clock = &clock});
    if (compositor) {
      probe.read(settings);
      if (c.compositor == Compositor::idled || c.compositor == Compositor::resumed) {
        EXPECT_EQ(compositor->say("idle"), "OK");
      }
      if (c.compositor == Compositor::resumed) {
        EXPECT_EQ(compositor->say("resume"), "OK");
      }
      probe.read(settings);
      boost::asio::io_context io;
      clock.advance(io, c.after);
    }
    auto state = probe.read(settings);
    switch (c.idle) {
      case Idle::unknown: EXPECT_EQ(state.idle_seconds, std::nullopt); break;
      case Idle::below_threshold:
        ASSERT_TRUE(state.idle_seconds.has_value());
        EXPECT_LT(*state.idle_seconds, 600u);
        break;
      case Idle::value: EXPECT_EQ(state.idle_seconds, c.idle_seconds); break;
    }
    EXPECT_EQ(state.full_screen, c.full_screen);
    if (c.full_screen == FullScreen::application) {
      EXPECT_EQ(state.full_screen_pid, 4242u);
    }
    EXPECT_EQ(pause_reason(detector, settings, {}, std::nullopt, false, state), c.reason);
    compositor.reset();
    fs::remove_all(socket.parent_path());
  }
}

// The session's monitor may come and go (a compositor restart): the probe
// reads it again once it is back, over the same bus.
TEST(SystemProbe, IdleMonitorThatAppearsLaterIsRead) {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon absent";
  Helper bus({"dbus-daemon", "--session", "--nofork", "--print-address"});
  ASSERT_FALSE(bus.line().empty());
  GpuSettings settings;
  settings.pause_batterie = false;
  settings.seulement_inactif = true;
  SystemProbe probe({.wayland = true, .session_bus = bus.line()});
  EXPECT_EQ(probe.read(settings).idle_seconds, std::nullopt);
  {
    Helper services({IDLE_SERVICES_PATH, "--mutter", "61000"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.line()});
    ASSERT_EQ(services.line(), "READY");
    EXPECT_EQ(probe.read(settings).idle_seconds, 61u);
  }
  // Without the idle-only rule nothing is asked of the session.
  settings.seulement_inactif = false;
  Helper services({IDLE_SERVICES_PATH, "--screensaver", "5000"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.line()});
  ASSERT_EQ(services.line(), "READY");
  EXPECT_EQ(probe.read(settings).idle_seconds, std::nullopt);
  settings.seulement_inactif = true;
  EXPECT_EQ(probe.read(settings).idle_seconds, 5u);
}

// One notification follows the user's threshold; the compositor may go away
// and come back, and without the idle-only rule the probe keeps no connection.
// The same with either protocol; with both offered, ext-idle-notify-v1 is used.
TEST(SystemProbe, IdleNotificationFollowsThresholdAndCompositor) {
  struct Case {
    const char* name;
    Offers offers;
    std::string mark;  // how the compositor lists the probe's notification
  };
  const Case cases[] = {
      {"ext-idle-notify-v1", Offers::ext_idle_notify, ""},
      {"org_kde_kwin_idle", Offers::kde_idle, "kde:"},
      {"both, ext-idle-notify-v1 used", Offers::both, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto socket = fresh_dir("wayland") / "wayland-0";
    ManualClock clock;
    boost::asio::io_context io;
    GpuSettings settings;
    settings.pause_batterie = false;
    settings.seulement_inactif = true;
    settings.inactif_minutes = 10;
    auto detector =
        detect_gpu({.nvml_library = "/nonexistent", .list_processes = [] { return std::vector<ProcessEntry>{}; }});
    auto reason = [&](const SystemState& state) {
      return pause_reason(detector, settings, {}, std::nullopt, false, state);
    };
    const std::string ten_minutes = c.mark + "600000";
    SystemProbe probe({.wayland = true, .wayland_socket = socket, .clock = &clock});

    std::optional<FakeCompositor> compositor(std::in_place, socket, c.offers);
    ASSERT_TRUE(compositor->ready());
    EXPECT_EQ(probe.read(settings).idle_seconds, 0u);
    EXPECT_EQ(compositor->say("timeouts"), ten_minutes);

    // A new threshold replaces the notification; idle past it, the PC is free.
    settings.inactif_minutes = 5;
    EXPECT_EQ(probe.read(settings).idle_seconds, 0u);
    EXPECT_EQ(compositor->say("timeouts"), c.mark + "300000");
    EXPECT_EQ(compositor->say("idle"), "OK");
    clock.advance(io, std::chrono::seconds(40));
    auto state = probe.read(settings);
    EXPECT_EQ(state.idle_seconds, 300u);  // counted from when the probe saw the event
    EXPECT_EQ(reason(state), std::nullopt);
    clock.advance(io, std::chrono::seconds(40));
    EXPECT_EQ(probe.read(settings).idle_seconds, 340u);
    // Input again: in use, counted from when the probe saw it.
    EXPECT_EQ(compositor->say("resume"), "OK");
    EXPECT_EQ(probe.read(settings).idle_seconds, 0u);
    clock.advance(io, std::chrono::seconds(20));
    state = probe.read(settings);
    EXPECT_EQ(state.idle_seconds, 20u);
    EXPECT_EQ(reason(state), "PC utilisé (partage après 5 min sans activité)");
    EXPECT_EQ(compositor->say("idle"), "OK");
    EXPECT_EQ(probe.read(settings).idle_seconds, 300u);

    // Changing the threshold is the user at the PC: the new notification starts
    // as in use, whatever the old one said.
    settings.inactif_minutes = 10;
    state = probe.read(settings);
    EXPECT_EQ(state.idle_seconds, 0u);
    EXPECT_EQ(reason(state), "PC utilisé (partage après 10 min sans activité)");
    EXPECT_EQ(compositor->say("timeouts"), ten_minutes);

    // Without the rule the connection closes; with it again, a new one registers.
    settings.seulement_inactif = false;
    EXPECT_EQ(probe.read(settings).idle_seconds, std::nullopt);
    std::string timeouts = ten_minutes;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!timeouts.empty() && std::chrono::steady_clock::now() < give_up) timeouts = compositor->say("timeouts");
    EXPECT_EQ(timeouts, "");
    settings.seulement_inactif = true;
    EXPECT_EQ(probe.read(settings).idle_seconds, 0u);
    EXPECT_EQ(compositor->say("timeouts"), ten_minutes);

    // A compositor that crashed is an unknown idle time, the PC in use; once one
    // listens again the probe registers anew.
    EXPECT_EQ(compositor->say("idle"), "OK");
    EXPECT_EQ(probe.read(settings).idle_seconds, 600u);
    compositor->crash();
    for (int i = 0; i < 2; ++i) {
      state = probe.read(settings);
      EXPECT_EQ(state.idle_seconds, std::nullopt);
      EXPECT_EQ(reason(state), "PC utilisé (partage après 10 min sans activité)");
    }
    compositor.emplace(socket, c.offers);
    ASSERT_TRUE(compositor->ready());
    clock.advance(io, std::chrono::minutes(20));
    EXPECT_EQ(probe.read(settings).idle_seconds, 0u);
    EXPECT_EQ(compositor->say("timeouts"), ten_minutes);
    EXPECT_EQ(compositor->say("idle"), "OK");
    EXPECT_EQ(probe.read(settings).idle_seconds, 600u);
    compositor.reset();
    fs::remove_all(socket.parent_path());
  }
}
