// Desktop and application-menu shortcuts of the installed web applications:
// Desktop Entry files that start this program with "--appli <id>", show the
// application's icon and carry its window class, so that docks group the
// shortcut with the window it opens. Blocking file work: call on the blocking
// pool (the shell's commands do).
#pragma once

#include "raccourcis/appli_store.h"
#include "util/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// What the shortcuts need of the program and of the desktop.
struct ShortcutPlaces {
  std::filesystem::path data_dir;   // "applis.json", "version-vue"
  std::filesystem::path local_dir;  // "icones-v2" (the site icons), "raccourcis" (the shortcut icons)
  // The running program; none when it cannot be had.
  std::function<std::optional<std::filesystem::path>()> launcher;
  // The user's desktop folder (`xdg-user-dir DESKTOP`), and the folder of the
  // application menu ($XDG_DATA_HOME/applications); none when unknown.
  std::function<std::optional<std::filesystem::path>()> desktop_dir;
  std::function<std::optional<std::filesystem::path>()> applications_dir;
  // The icon shortcuts show when the site has none (an icon theme name).
  std::string default_icon;
  // The menu's folder for the program's shortcuts.
  std::string menu_folder = "Velmora";
  std::string version;  // the program's, for the "version-vue" marker
};

// The window class of an application's windows, matched by the shortcuts'
// StartupWMClass: "Velmora.Appli.<id>".
[[nodiscard]] std::string app_window_class(std::string_view id);

// A file name stem for a display name: reserved and control characters become
// blanks, white space is trimmed, trailing full stops go; "Appli Velmora" when empty.
[[nodiscard]] std::string shortcut_name(std::string_view nom);

// The longest file name, in bytes, that Linux file systems take.
inline constexpr std::size_t max_file_name_bytes = 255;

// A shortcut's file name: `shortcut_name` of the display name, " (<id>)" after
// it when `with_id` (for a name another file already holds), and ".desktop";
// the stem is cut at a character boundary so that the whole name fits in
// `max_file_name_bytes`.
[[nodiscard]] std::string shortcut_file_name(std::string_view nom, std::string_view id, bool with_id);

// Whether `file` is a shortcut this program wrote for the application `id`:
// a regular file directly inside the desktop or the menu folder, named
// "*.desktop", holding a Desktop Entry with the application's window class.
// Only such files are ever replaced or deleted.
[[nodiscard]] bool is_own_shortcut(const ShortcutPlaces& places, std::string_view id,
                                   const std::filesystem::path& file);

// A value escaped for a Desktop Entry string ("\\", "\n", "\t", "\r", a
// leading "\s"); other control characters become blanks, invalid UTF-8 U+FFFD.
[[nodiscard]] std::string desktop_entry_escape(std::string_view value);
// One argument of an Exec line, quoted when it holds a reserved character.
[[nodiscard]] std::string exec_argument(std::string_view argument);

struct DesktopEntry {
  std::string name;
  std::string comment;
  std::vector<std::string> exec;  // program and arguments
  std::string icon;               // a path or an icon theme name
  std::string wm_class;
};
[[nodiscard]] std::string desktop_entry_text(const DesktopEntry& entry);

// The application's shortcut icon: the cached site icon checked as a PNG and
// kept as "<local_dir>/raccourcis/<id>-<10 hex digits of its SHA-256>.png";
// none without a cached icon. When a new one is written, earlier icons of this
// id (exactly that name pattern) are removed, except the one the record's
// shortcuts show: that one goes when they are rewritten.
[[nodiscard]] std::optional<std::filesystem::path> build_shortcut_icon(const ShortcutPlaces& places,
                                                                       const Appli& appli);

// Where shortcuts were written or removed: the user's desktop folder, the
// application menu's folder.
struct ShortcutLocations {
  bool desktop = false;
  bool menu = false;
  bool operator==(const ShortcutLocations&) const = default;
};

// Writes the desktop and menu shortcuts of the stored record and marks it
// installed, and says where they were written (no desktop shortcut for a home
// without a desktop folder). A name that another file holds gets the id added. The new files
// are written and recorded first; only then are the record's earlier files
// that they replace, and earlier icons, removed. A failure leaves the earlier
// files and the record as they were, and no new icon behind. Errors:
// "appli inconnue", "emplacement du launcher inconnu", "dossiers du bureau
// et du menu des applications introuvables", "raccourci impossible : {}", or the store's save error.
Result<ShortcutLocations> create_shortcuts(const ShortcutPlaces& places, std::string_view id);

// Marks the record not installed and deletes the shortcut files it listed
// that are its own (`is_own_shortcut`), and says where files were deleted.
// Only the store's save error is reported (nothing is deleted then).
Result<ShortcutLocations> remove_shortcuts(const ShortcutPlaces& places, std::string_view id);

// For an installed application whose icon file changed: writes its shortcuts again.
void refresh_shortcuts_if_icon_changed(const ShortcutPlaces& places, std::string_view id);

// Once per program version: asks the desktop to read the menu again.
void refresh_shell_icons_once(const ShortcutPlaces& places);

}  // namespace velmora
