// The sharing rules: each at its boundaries, and their order.
#include "gpu/rules.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::gpu;

namespace {

// A game under a library's common folder, recognised by its path.
const std::string steam_game = "/home/u/.local/share/Steam/steamapps/common/Game/Game.exe";
// The same kind of folder in a Windows path with different letter case, for the case-blind match.
const std::string windows_game = "C:\\Program Files (x86)\\Steam\\SteamApps\\Common\\Game\\Game.exe";

// Couples a detector to a process list: the lister returns whatever processes holds when run is
// called. The lister keeps this object's address, so an Evaluation must be used where it was
// built, never copied or moved.
struct Evaluation {
  std::vector<ProcessEntry> processes;
  GpuDetector detector = detect_gpu({.nvml_library = "/nonexistent", .list_processes = [this] { return processes; }});
  // Sharing is on, and the list mixes padding, upper case and an entry made only of spaces, to
  // test how entries are trimmed and folded.
  GpuSettings settings = [] {
    GpuSettings s;
    s.actif = true;
    s.programmes = {"  OBS64.EXE ", "blender.exe", "   ", "Resolve.exe"};
    return s;
  }();

  std::optional<std::string> run(const SystemState& system = {}, const std::optional<GpuSample>& sample = {},
                                 const PidSet& own = {}, bool in_flight = false) {
    // The arguments reach pause_reason in its own order: own, sample, in_flight, then system.
    return pause_reason(detector, settings, own, sample, in_flight, system);
  }
};

// A card named card with 8192 MiB total, 1000 used and no graphics pids; the caller sets
// temperature, processes and utilisation.
GpuSample sample_with(std::uint32_t temperature, std::vector<GpuProcessUse> processes = {},
                      std::uint32_t utilisation = 0) {
  return GpuSample{"card", std::move(processes), 8192, 1000, temperature, utilisation};
}

// A card whose graphics list holds `pid`.
GpuSample drawing(std::uint32_t pid) {
  // 40 °C keeps the temperature rule quiet.
  GpuSample s = sample_with(40);
  s.graphics_pids = {pid};
  return s;
}

// Every test process has parent 1; without exe there is no executable path.
ProcessEntry process(std::uint32_t pid, std::string name, std::optional<std::string> exe = std::nullopt) {
  return ProcessEntry{pid, 1, std::move(name), std::move(exe)};
}

}  // namespace

// Rules are tried in this order: battery, full screen, user activity, listed programs then game
// folders, temperature, foreign video memory; the first that holds gives the reason. Both limits
// are inclusive: 83 °C pauses against a limit of 83 while 82 does not, and 1200 MiB held by
// another process pauses while 1199 does not, naming the first such process in list order. A
// temperature limit of 0 turns that rule off, and own processes never count as programs or games.
TEST(PauseReason, EachRuleAtItsBoundariesAndInOrder) {
  struct Case {
    const char* name;
    std::function<void(GpuSettings&)> settings;
    SystemState system;
    std::vector<ProcessEntry> processes;
    PidSet own;
    std::optional<GpuSample> sample;
    std::optional<std::string> expected;
  };
  // Keeps the defaults: battery pause on and the idle rule off.
  auto none = [](GpuSettings&) {};
  // Shares only after 10 minutes, 600 seconds, without activity.
  auto idle_only = [](GpuSettings& s) {
    s.seulement_inactif = true;
    s.inactif_minutes = 10;
  };
  // Unknown power never pauses, and unknown idle time pauses only under the idle rule, where it
  // counts as in use unless the minutes are 0. An X11 full-screen window whose pid is in the
  // card's graphics list is reported as 3D; with another pid, no sample or no pid it remains an
  // application. Listed entries are trimmed and case-folded but must match the whole name, and the
  // reason quotes the name as the system gives it.
  const std::vector<Case> cases = {
      // 1. battery
      {"on battery", none, {.on_battery = true}, {}, {}, {}, "PC sur batterie"},
      {"battery before a game",
       none,
       {.on_battery = true},
       {process(7, "Game.exe", steam_game)},
       {},
       {},
       "PC sur batterie"},
      {"on mains", none, {.on_battery = false}, {}, {}, {}, std::nullopt},
      {"power unknown", none, {}, {}, {}, {}, std::nullopt},
      {"battery allowed",
       [](GpuSettings& s) { s.pause_batterie = false; },
       {.on_battery = true},
       {},
       {},
       {},
       std::nullopt},
      // 2. full screen
      {"full-screen application", none, {.full_screen = FullScreen::application}, {}, {}, {}, "appli en plein écran"},
      {"3D full screen", none, {.full_screen = FullScreen::direct3d}, {}, {}, {}, "jeu ou appli 3D en plein écran"},
      {"nothing full screen", none, {.full_screen = FullScreen::none}, {}, {}, {}, std::nullopt},
      {"X11 full-screen window drawing on the card",
       none,
       {.full_screen = FullScreen::application, .full_screen_pid = 4242},
       {},
       {},
       drawing(4242),
       "jeu ou appli 3D en plein écran"},
      {"X11 full-screen window of another process",
       none,
       {.full_screen = FullScreen::application, .full_screen_pid = 4242},
       {},
       {},
       drawing(4243),
       "appli en plein écran"},
      {"X11 full-screen window, card unread",
       none,
       {.full_screen = FullScreen::application, .full_screen_pid = 4242},
       {},
       {},
       {},
       "appli en plein écran"},
      {"X11 full-screen window without a process",
       none,
       {.full_screen = FullScreen::application},
       {},
       {},
       drawing(4242),
       "appli en plein écran"},
      {"battery before full screen",
       none,
       {.on_battery = true, .full_screen = FullScreen::application},
       {},
       {},
       {},
       "PC sur batterie"},
      // 3. user activity
      {"idle 599 s of 10 min",
       idle_only,
       {.idle_seconds = 599},
       {},
       {},
       {},
       "PC utilisé (partage après 10 min sans activité)"},
      {"idle 600 s of 10 min", idle_only, {.idle_seconds = 600}, {}, {}, {}, std::nullopt},
      {"idle unknown counts as in use", idle_only, {}, {}, {}, {}, "PC utilisé (partage après 10 min sans activité)"},
      {"idle unknown, 0 minutes",
       [](GpuSettings& s) {
         // With 0 minutes the idle rule never pauses, even when idle time is unknown.
         s.seulement_inactif = true;
         s.inactif_minutes = 0;
       },
       {},
       {},
       {},
       {},
       std::nullopt},
      {"idle rule off", none, {.idle_seconds = 0}, {}, {}, {}, std::nullopt},
      {"0 minutes never holds",
       [](GpuSettings& s) {
         // A limit of 0 minutes is 0 seconds, which 0 idle seconds already reaches, so there is no
         // pause.
         s.seulement_inactif = true;
         s.inactif_minutes = 0;
       },
       {.idle_seconds = 0},
       {},
       {},
       {},
       std::nullopt},
      {"huge minutes do not wrap",
       [](GpuSettings& s) {
         // The threshold, 4294967295 × 60 = 257'698'037'700 seconds, is too large for 32 bits; 600
         // s stays below it, and the reason shows the minutes unchanged.
         s.seulement_inactif = true;
         s.inactif_minutes = 4'294'967'295u;
       },
       {.idle_seconds = 600},
       {},
       {},
       {},
       "PC utilisé (partage après 4294967295 min sans activité)"},
      {"full screen before activity",
       idle_only,
       {.full_screen = FullScreen::application, .idle_seconds = 0},
       {},
       {},
       {},
       "appli en plein écran"},
      {"activity before programs",
       idle_only,
       {.idle_seconds = 5},
       {process(3, "obs64.exe")},
       {},
       {},
       "PC utilisé (partage après 10 min sans activité)"},
      // 4. listed programs and games
      {"listed entry trimmed and lower-cased", none, {}, {process(3, "obs64.exe")}, {}, {}, "obs64.exe est ouvert"},
      {"name as the system gives it", none, {}, {process(3, "OBS64.exe")}, {}, {}, "OBS64.exe est ouvert"},
      {"Linux name without .exe", none, {}, {process(3, "blender", "/usr/bin/blender")}, {}, {}, "blender est ouvert"},
      {"entry of spaces matches nothing", none, {}, {process(3, ""), process(4, "   ")}, {}, {}, std::nullopt},
      {"listed name needs its whole word",
       none,
       {},
       {process(3, "blender2"), process(4, "resolve.exe.bak")},
       {},
       {},
       std::nullopt},
      {"entry without .exe does not match name.exe",
       [](GpuSettings& s) { s.programmes = {"krita"}; },
       {},
       {process(3, "krita.exe")},
       {},
       {},
       std::nullopt},
      {"non-ASCII entry folds like the name",
       [](GpuSettings& s) { s.programmes = {"ÉDITEUR.exe"}; },
       {},
       {process(3, "Éditeur")},
       {},
       {},
       "Éditeur est ouvert"},
      {"malformed names stay apart",
       [](GpuSettings& s) {
         // Byte strings that are not valid UTF-8 must never be folded into a match with one
         // another.
         s.programmes = {"\xfe.exe", "\xc3"};
       },
       {},
       {process(3, "\xff"), process(4, "\xff.exe")},
       {},
       {},
       std::nullopt},
      {"listed before game folder",
       [](GpuSettings& s) { s.programmes = {"game.exe"}; },
       {},
       {process(7, "Game.exe", steam_game)},
       {},
       {},
       "Game.exe est ouvert"},
      {"game in a Steam library", none, {}, {process(7, "Game.exe", steam_game)}, {}, {}, "jeu en cours : Game.exe"},
      {"game folder in any case", none, {}, {process(7, "Game.exe", windows_game)}, {}, {}, "jeu en cours : Game.exe"},
      {"Proton game in a Steam library",
       none,
       {},
       {process(7, "wine64-preloader", "/home/u/.steam/steam/steamApps/common/Proton 8.0/files/bin/wine64-preloader")},
       {},
       {},
       "jeu en cours : wine64-preloader"},
      {"Lutris game folder", none, {}, {process(7, "doom", "/home/u/Games/doom/doom")}, {}, {}, "jeu en cours : doom"},
      {"Heroic game folder",
       none,
       {},
       {process(7, "Hades.exe", "/home/u/Games/Heroic/Hades/x64/Hades.exe")},
       {},
       {},
       "jeu en cours : Hades.exe"},
      {"Steam itself is exempt", none, {}, {process(7, "steam", "/usr/games/steam")}, {}, {}, std::nullopt},
      {"a folder merely named like one is not",
       none,
       {},
       {process(7, "tool", "/home/u/mygames/drive_c.d/tool")},
       {},
       {},
       std::nullopt},
      {"exempt name in a game folder",
       none,
       {},
       {process(8, "steamwebhelper.exe", steam_game), process(9, "UnityCrashHandler64.exe", windows_game),
        process(10, "steamwebhelper", steam_game)},
       {},
       {},
       std::nullopt},
      {"exempt one, then a game",
       none,
       {},
       {process(8, "steamwebhelper.exe", steam_game), process(9, "Game.exe", steam_game)},
       {},
       {},
       "jeu en cours : Game.exe"},
      {"no executable path: name only", none, {}, {process(7, "Game.exe")}, {}, {}, std::nullopt},
      {"own processes never count",
       none,
       {},
       {process(3, "obs64.exe"), process(7, "Game.exe", steam_game)},
       {3, 7},
       {},
       std::nullopt},
      {"programs before temperature",
       none,
       {},
       {process(7, "Game.exe", steam_game)},
       {},
       sample_with(95),
       "jeu en cours : Game.exe"},
      // 5. temperature
      {"83 of 83", none, {}, {}, {}, sample_with(83), "carte trop chaude (83 °C)"},
      {"82 of 83", none, {}, {}, {}, sample_with(82), std::nullopt},
      {"limit 0 never holds",
       [](GpuSettings& s) { s.temperature_max = 0; },
       {},
       {},
       {},
       sample_with(120),
       std::nullopt},
      // 6. foreign video memory
      {"1199 MiB", none, {}, {}, {}, sample_with(40, {{1234, 1199}}), std::nullopt},
      {"1200 MiB",
       none,
       {},
       {},
       {},
       sample_with(40, {{1234, 1200}}),
       "GPU utilisé par un autre logiciel (processus 1234, 1200 Mo)"},
      {"first heavy process",
       none,
       {},
       {},
       {},
       sample_with(40, {{1, 10}, {2, 3000}, {3, 5000}}),
       "GPU utilisé par un autre logiciel (processus 2, 3000 Mo)"},
      {"temperature before memory", none, {}, {}, {}, sample_with(90, {{2, 3000}}), "carte trop chaude (90 °C)"},
      // 8. nothing
      {"free PC", none, {}, {process(3, "bash", "/usr/bin/bash")}, {}, sample_with(40, {{1, 10}}, 99), std::nullopt},
  };
  // A fresh Evaluation for each case, so no busy count carries over; the case's settings change is
  // applied on top of the defaults built there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluation e;
    c.settings(e.settings);
    e.processes = c.processes;
    EXPECT_EQ(e.run(c.system, c.sample, c.own), c.expected);
  }
}

// The busy count rises by one for each evaluation with utilisation of 30 % or more and nothing in
// flight, and the reason appears from the third in a row, quoting the current utilisation. A
// request in flight, or utilisation under 30, resets it to 0; no sample, or an earlier rule
// answering first, leaves it unchanged.
TEST(PauseReason, ForeignLoadNeedsThreeBusyEvaluationsInARow) {
  struct Step {
    const char* name;
    std::optional<std::uint32_t> utilisation;  // none: no sample
    bool in_flight;
    bool on_battery;
    std::optional<std::string> expected;
    std::uint32_t busy_after;
  };
  const std::vector<Step> steps = {
      {"first busy", 35, false, false, std::nullopt, 1},
      {"second busy", 35, false, false, std::nullopt, 2},
      {"third busy", 35, false, false, "GPU occupé par une autre appli (35 %)", 3},
      {"reason repeats", 40, false, false, "GPU occupé par une autre appli (40 %)", 4},
      {"request in flight resets", 90, true, false, std::nullopt, 0},
      {"busy again", 30, false, false, std::nullopt, 1},
      {"below 30 resets", 29, false, false, std::nullopt, 0},
      {"busy", 30, false, false, std::nullopt, 1},
      {"no sample keeps the count", std::nullopt, false, false, std::nullopt, 1},
      {"an earlier rule keeps the count", 99, false, true, "PC sur batterie", 1},
      {"busy", 31, false, false, std::nullopt, 2},
      {"busy", 31, false, false, "GPU occupé par une autre appli (31 %)", 3},
  };
  // One Evaluation for all steps, so busy_count carries from each step to the next.
  Evaluation e;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::optional<GpuSample> sample;
    // 40 °C and no processes keep the earlier card rules quiet, leaving the busy count alone to
    // act.
    if (step.utilisation) sample = sample_with(40, {}, *step.utilisation);
    EXPECT_EQ(e.run({.on_battery = step.on_battery}, sample, {}, step.in_flight), step.expected);
    // busy_after is the count after the step, read directly from the detector.
    EXPECT_EQ(e.detector.busy_count, step.busy_after);
  }
}

// Where a game lies on Linux: the Windows folders inside a Wine prefix, Steam's
// library, Lutris' and Heroic's ~/Games; not any Wine program nor any folder
// called games.
TEST(PauseReason, GameFoldersOnLinux) {
  struct Case {
    const char* path;
    bool game;
  };
  // Every path is tried with the same unlisted name, so only the folders decide. A game folder
  // must appear as a whole folder along the path: drive_c.d, or a games folder under Documents or
  // /usr, does not count.
  const Case cases[] = {
      {"/home/u/.wine/drive_c/Program Files (x86)/Steam/steamapps/common/Game/Game.exe", true},
      {"/home/u/.wine/drive_c/Program Files/Epic Games/Game/Game.exe", true},
      {"/home/u/.wine/drive_c/GOG Galaxy/Games/Game/Game.exe", true},
      {"/home/u/.wine/drive_c/GOG Games/Game/Game.exe", true},
      {"/home/u/.wine/drive_c/XboxGames/Game/Content/Game.exe", true},
      {"/home/u/.wine/drive_c/Program Files/EA Games/Game/Game.exe", true},
      {"/home/u/.wine/drive_c/Program Files (x86)/Ubisoft/Ubisoft Game Launcher/games/Game/Game.exe", true},
      {"/home/u/.wine/drive_c/Riot Games/Game/Game.exe", true},
      {"/home/u/.local/share/bottles/bottles/b/drive_c/Epic Games/Game/Game.exe", true},
      {"/home/u/.local/share/Steam/steamapps/common/Game/Game.exe", true},
      {"/mnt/disk/SteamLibrary/steamapps/common/Game/game.x86_64", true},
      {"/home/u/Games/doom/doom", true},
      {"/home/u/Games/gta/drive_c/Program Files/Rockstar/Game.exe", true},
      {"/home/u/Games/Heroic/Hades/x64/Hades.exe", true},
      // Wine programs outside the game folders
      {"/home/u/.wine/drive_c/Program Files/Setup.exe", false},
      {"/home/u/.wine/drive_c/Program Files/Notepad++/notepad++.exe", false},
      {"/home/u/.wine/drive_c/windows/system32/explorer.exe", false},
      {"/home/u/Games/Heroic/Prefixes/default/Game/drive_c/windows/system32/services.exe", false},
      {"/home/u/.wine/drive_c/users/u/Documents/games/tool.exe", false},
      // "games" folders elsewhere
      {"/usr/games/fortune", false},
      {"/home/u/src/games/build/tool", false},
      {"/opt/games/tool", false},
      {"/home/games/bin/tool", false},
      {"/home/u/mygames/drive_c.d/tool", false},
      {"/home/u/.local/share/Steam/steamapps/compatdata/1/pfx/drive_c/windows/system32/winedevice.exe", false},
  };
  // A fresh Evaluation per path, so nothing carries from one path to the next.
  for (const auto& c : cases) {
    Evaluation e;
    e.processes = {process(7, "Game.exe", c.path)};
    EXPECT_EQ(e.run().has_value(), c.game) << c.path;
  }
}

// The default programs as Linux runs them pause sharing by their Linux
// program's name; a Linux name answers only where its Windows entry is listed.
TEST(PauseReason, DefaultProgramsByTheirLinuxNames) {
  // These binaries lie in a game library folder, so they would also count as games; the listed
  // rule has to answer first.
  const std::string steamvr = "/home/u/.local/share/Steam/steamapps/common/SteamVR/bin/linux64/";
  // The default list, as a default-constructed GpuSettings holds it; each case replaces the
  // Evaluation's own list.
  const std::vector<std::string> defaults = GpuSettings{}.programmes;
  struct Case {
    const char* name;
    std::vector<std::string> programmes;
    ProcessEntry process;
    std::optional<std::string> expected;
  };
  // A Linux name such as obs answers only when its Windows entry, obs64.exe in any case, is
  // listed, or when the Linux name itself is.
  const std::vector<Case> cases = {
      {"Blender", defaults, process(5, "blender", "/opt/blender/blender"), "blender est ouvert"},
      {"OBS", defaults, process(5, "obs", "/usr/bin/obs"), "obs est ouvert"},
      {"OBS from Flatpak", defaults, process(5, "obs", "/app/bin/obs"), "obs est ouvert"},
      {"DaVinci Resolve", defaults, process(5, "resolve", "/opt/resolve/bin/resolve"), "resolve est ouvert"},
      {"SteamVR's server, listed before its game folder", defaults, process(5, "vrserver", steamvr + "vrserver"),
       "vrserver est ouvert"},
      {"SteamVR's compositor", defaults, process(5, "vrcompositor", steamvr + "vrcompositor"),
       "vrcompositor est ouvert"},
      {"the Windows name still answers", defaults, process(5, "obs64.exe"), "obs64.exe est ouvert"},
      {"an entry typed in any case", {" OBS64.EXE "}, process(5, "obs", "/usr/bin/obs"), "obs est ouvert"},
      {"OBS not listed", {"blender.exe"}, process(5, "obs", "/usr/bin/obs"), std::nullopt},
      {"a Linux name listed alone", {"obs"}, process(5, "obs", "/usr/bin/obs"), "obs est ouvert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluation e;
    e.settings.programmes = c.programmes;
    e.processes = {c.process};
    EXPECT_EQ(e.run(), c.expected);
  }
}
