#include "gpu/rules.h"

#include "util/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace velmora::gpu {

namespace {

// Game folders as Windows paths show them; "/steamapps/common/" is Steam's
// library on any system.
constexpr std::array<std::string_view, 9> game_folders = {
    "\\steamapps\\common\\", "/steamapps/common/", "\\epic games\\", "\\gog galaxy\\games\\",
    "\\gog games\\",         "\\xboxgames\\",      "\\ea games\\",   "\\ubisoft game launcher\\games\\",
    "\\riot games\\",
};

// A Wine prefix holds its C: drive here; what follows is the Windows path.
constexpr std::string_view wine_drive = "/drive_c/";
constexpr std::string_view wine_system = "windows/";
// Lutris and Heroic install into ~/Games (Heroic in ~/Games/Heroic).
constexpr std::string_view home_root = "/home/";
constexpr std::string_view home_games = "/games/";

constexpr std::array<std::string_view, 13> exempt_programs = {
    "wallpaper32.exe",         "wallpaper64.exe",  "webwallpaper32.exe",
    "steamwebhelper.exe",      "steam.exe",        "epicgameslauncher.exe",
    "epicwebhelper.exe",       "galaxyclient.exe", "riotclientservices.exe",
    "battle.net.exe",          "agent.exe",        "crashreportclient.exe",
    "unitycrashhandler64.exe",
};

constexpr std::string_view exe_suffix = ".exe";

// The default programs' Linux builds, where their program is not named as the
// Windows one without ".exe" (which answers anyway: Blender "blender", DaVinci
// Resolve "resolve", SteamVR "vrserver" and "vrcompositor"; Premiere Pro and
// After Effects have no Linux build). A listed Windows name also answers to
// the Linux name beside it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> linux_names = {{
    {"obs64.exe", "obs"},
}};

// Unicode lower case for names and paths typed on other systems ("Éditeur.exe").
// Bytes that are not UTF-8 (Linux names may hold any) are left as they are, so
// two different malformed names never fold into the same text.
std::string lower(std::string_view text) {
  bool ascii = true;
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(text.size()); i < n;) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's macro steps i
    if (c < 0) return ascii_lower(text);
    if (c >= 0x80) ascii = false;
  }
  if (ascii) return ascii_lower(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The names in the settings and tables are Windows file names; Linux
// executables carry no suffix, so "blender" also answers to "blender.exe".
template <class Contains>
bool name_matches(std::string_view lower_name, Contains contains) {
  if (contains(lower_name)) return true;
  return !lower_name.ends_with(exe_suffix) && contains(std::string(lower_name) + std::string(exe_suffix));
}

bool is_exempt(std::string_view lower_name) {
  return name_matches(lower_name, [](std::string_view n) {
    return std::find(exempt_programs.begin(), exempt_programs.end(), n) != exempt_programs.end();
  });
}

bool has_game_fragment(std::string_view lower_path) {
  return std::any_of(game_folders.begin(), game_folders.end(),
                     [&](std::string_view f) { return lower_path.find(f) != std::string_view::npos; });
}

// ~/Games/... for a user under /home.
bool in_home_games(std::string_view lower_path) {
  if (!lower_path.starts_with(home_root)) return false;
  auto user_end = lower_path.find('/', home_root.size());
  return user_end != home_root.size() && user_end != std::string_view::npos &&
         lower_path.substr(user_end).starts_with(home_games);
}

bool in_game_folder(std::string_view lower_path) {
  if (has_game_fragment(lower_path)) return true;
  if (auto drive = lower_path.find(wine_drive); drive != std::string_view::npos) {
    // Wine's own programs (explorer, services, winedevice) run from C:\windows
    // in every prefix, games' prefixes included.
    auto inside = lower_path.substr(drive + wine_drive.size());
    if (inside.starts_with(wine_system)) return false;
    std::string windows_path = "c:\\" + std::string(inside);
    std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
    if (has_game_fragment(windows_path)) return true;
  }
  return in_home_games(lower_path);
}

std::optional<std::string> program_reason(GpuDetector& detector, const GpuSettings& settings, const PidSet& own_pids) {
  detector.refresh_processes();
  std::unordered_set<std::string> listed;
  for (const auto& entry : settings.programmes) {
    auto name = lower(trim_unicode(entry));
    for (const auto& [windows, linux_name] : linux_names) {
      if (name == windows) listed.emplace(linux_name);
    }
    if (!name.empty()) listed.insert(std::move(name));
  }
  auto is_listed = [&](std::string_view n) { return listed.contains(std::string(n)); };
  for (const auto& process : detector.processes) {
    if (own_pids.contains(process.pid)) continue;
    auto lower_name = lower(process.name);
    if (name_matches(lower_name, is_listed)) return fmt::format("{} est ouvert", process.name);
    if (process.executable && in_game_folder(lower(*process.executable))) {
      if (is_exempt(lower_name)) continue;
      return fmt::format("jeu en cours : {}", process.name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pause_reason(GpuDetector& detector, const GpuSettings& settings, const PidSet& own_pids,
                                        const std::optional<GpuSample>& sample, bool requests_in_flight,
                                        const SystemState& system) {
  if (settings.pause_batterie && system.on_battery == true) return "PC sur batterie";

  if (system.full_screen == FullScreen::application) {
    // A full-screen window whose process draws on the card is a game or 3D program.
    if (system.full_screen_pid && sample &&
        std::find(sample->graphics_pids.begin(), sample->graphics_pids.end(), *system.full_screen_pid) !=
            sample->graphics_pids.end())
      return "jeu ou appli 3D en plein écran";
    return "appli en plein écran";
  }
  if (system.full_screen == FullScreen::direct3d) return "jeu ou appli 3D en plein écran";

  // inactif_minutes 0 never holds: nothing is below 0 s. An idle time that the
  // session does not give counts as the user at the PC: the user asked never to
  // be disturbed, and lending the card while they work is the worse mistake.
  if (settings.seulement_inactif && settings.inactif_minutes > 0 &&
      (!system.idle_seconds || *system.idle_seconds < std::uint64_t{settings.inactif_minutes} * 60))
    return fmt::format("PC utilisé (partage après {} min sans activité)", settings.inactif_minutes);

  if (auto reason = program_reason(detector, settings, own_pids)) return reason;

  if (!sample) return std::nullopt;

  if (settings.temperature_max != 0 && sample->temperature >= settings.temperature_max)
    return fmt::format("carte trop chaude ({} °C)", sample->temperature);

  for (const auto& p : sample->processes) {
    if (p.mib > foreign_memory_limit_mb)
      return fmt::format("GPU utilisé par un autre logiciel (processus {}, {} Mo)", p.pid, p.mib);
  }

  if (requests_in_flight || sample->utilisation < foreign_load_percent) {
    detector.busy_count = 0;
    return std::nullopt;
  }
  if (detector.busy_count < std::numeric_limits<std::uint32_t>::max()) ++detector.busy_count;
  if (detector.busy_count >= busy_evaluations)
    return fmt::format("GPU occupé par une autre appli ({} %)", sample->utilisation);
  return std::nullopt;
}

}  // namespace velmora::gpu
