#include "raccourcis/shortcuts.h"

#include "favicon/png_codec.h"
#include "favicon/site_icon.h"
#include "raccourcis/app_id.h"
#include "util/log.h"
#include "util/read_file.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <system_error>
#include <thread>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 sequence at `i`; U+FFFD (and one byte) when invalid.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 1) {
    ++i;
    return c;
  }
  bool ok = len != 0 && i + len <= s.size();
  char32_t cp = ok ? char32_t(c & (0xFF >> (len + 1))) : 0;
  for (std::size_t k = 1; ok && k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    ok = (d & 0xC0) == 0x80;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  ok = ok && cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  i += ok ? len : 1;
  return ok ? cp : U'\uFFFD';
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Desktop environments watch the menu folders: a new modification time makes
// them read the entries again.
void notify_menu(const ShortcutPlaces& places) {
  auto apps = places.applications_dir ? places.applications_dir() : std::nullopt;
  if (!apps) return;
  for (const auto& dir : {*apps, *apps / places.menu_folder}) (void)::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0);
}

void delete_files_and_notify(const ShortcutPlaces& places, const std::vector<std::string>& paths) {
  for (const auto& p : paths) (void)::unlink(p.c_str());
  notify_menu(places);
}

bool same_path(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// Writes the entry, then makes the desktop's copy launchable (desktops ask
// for the execute bit before they start an entry found there).
Status write_entry(const fs::path& target, std::string_view text, bool launchable) {
  if (auto written = write_cache_file(target, as_bytes(text)); !written) return written;
  if (launchable && ::chmod(target.c_str(), 0700) != 0)
    return fail(std::error_code(errno, std::system_category()).message());
  return {};
}

}  // namespace

std::string app_window_class(std::string_view id) { return "Velmora.Appli." + std::string(id); }

std::string shortcut_name(std::string_view nom) {
  std::string mapped;
  for (std::size_t i = 0; i < nom.size();) {
    const char32_t c = next_code_point(nom, i);
    const bool reserved = c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
                          c == '?' || c == '*' || is_control(c);
    append_utf8(mapped, reserved ? U' ' : c);
  }
  std::string out(trim_unicode(mapped));
  while (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty()) return "Appli Velmora";
  return out;
}

std::string desktop_entry_escape(std::string_view value) {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < value.size();) {
    const char32_t c = next_code_point(value, i);
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == ' ' && first)
      out += "\\s";
    else if (is_control(c))
      out += ' ';
    else
      append_utf8(out, c);
    first = false;
  }
  return out;
}

std::string exec_argument(std::string_view argument) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';  // a literal percent sign is written twice
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string desktop_entry_text(const DesktopEntry& entry) {
  std::string exec;
  for (const auto& arg : entry.exec) {
    if (!exec.empty()) exec += ' ';
    exec += exec_argument(arg);
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nComment={}\nExec={}\nIcon={}\nTerminal=false\n"
      "StartupWMClass={}\n",
      desktop_entry_escape(entry.name), desktop_entry_escape(entry.comment), desktop_entry_escape(exec),
      desktop_entry_escape(entry.icon), desktop_entry_escape(entry.wm_class));
}

std::optional<fs::path> build_shortcut_icon(const ShortcutPlaces& places, const Appli& appli) {
  // The id names a file: only an id as the program reduces it is used.
  if (appli.id.empty() || slug_chars(appli.id, 40) != appli.id) return std::nullopt;
  auto address = parse_web_url(appli.url);
  if (!address) return std::nullopt;
  SiteIconLinks links;
  links.local_dir = places.local_dir;
  auto cached = read_file_bytes(icon_cache_path(links, *address));
  if (!cached) return std::nullopt;
  auto image = decode_png(*cached);
  if (!image) return std::nullopt;
  auto png = encode_png(*image);
  if (!png) return std::nullopt;
  const auto folder = places.local_dir / "raccourcis";
  const std::string name = appli.id + "-" + sha256_hex(*png).substr(0, 10) + ".png";
  const auto path = folder / name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return path;
  if (!write_cache_file(path, *png)) return std::nullopt;
  // Earlier icons of this id: exactly "<id>-<10 hex digits>.png", so that the
  // icons of an id that merely begins with this one ("app-2") stay.
  const std::regex ours(fmt::format("{}-[0-9a-f]{{10}}\\.png", appli.id));
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto other = it->path().filename().string();
    if (other != name && std::regex_match(other, ours)) fs::remove(it->path(), ec), ec.clear();
  }
  return path;
}

Status create_shortcuts(const ShortcutPlaces& places, std::string_view id) {
  auto appli = get_appli(places.data_dir, id);
  if (!appli) return fail("appli inconnue");
  auto icon = build_shortcut_icon(places, *appli);
  auto launcher = places.launcher ? places.launcher() : std::nullopt;
  if (!launcher) return fail("emplacement du launcher inconnu");
  const std::string file = shortcut_name(appli->nom) + ".desktop";

  struct Target {
    fs::path path;
    bool launchable;
  };
  std::vector<Target> targets;
  if (auto desktop = places.desktop_dir ? places.desktop_dir() : std::nullopt)
    targets.push_back({*desktop / file, true});
  if (auto apps = places.applications_dir ? places.applications_dir() : std::nullopt) {
    std::error_code ignored;
    fs::create_directories(*apps / places.menu_folder, ignored);
    targets.push_back({*apps / places.menu_folder / file, false});
  }
  if (targets.empty()) return fail("dossiers Bureau et menu Démarrer introuvables");

  DesktopEntry entry;
  entry.name = appli->nom;
  entry.comment = appli->nom + " — Velmora";
  entry.exec = {launcher->string(), "--appli", appli->id};
  entry.icon = icon ? icon->string() : places.default_icon;
  entry.wm_class = app_window_class(appli->id);
  const std::string text = desktop_entry_text(entry);

  std::vector<std::string> written;
  std::string last_error;
  for (const auto& target : targets) {
    if (auto done = write_entry(target.path, text, target.launchable); done)
      written.push_back(target.path.string());
    else
      last_error = target.path.string() + " : " + done.error();
  }
  notify_menu(places);
  if (written.empty()) return fail("raccourci impossible : " + last_error);

  std::vector<std::string> stale;
  for (const auto& old : appli->raccourcis)
    if (std::ranges::none_of(written, [&](const std::string& w) { return same_path(w, old); })) stale.push_back(old);
  delete_files_and_notify(places, stale);
  std::optional<std::string> icon_text;
  if (icon) icon_text = icon->string();
  return mark_installed(places.data_dir, id, written, icon_text);
}

Status remove_shortcuts(const ShortcutPlaces& places, std::string_view id) {
  auto taken = mark_uninstalled(places.data_dir, id);
  if (!taken) return fail(taken.error());
  delete_files_and_notify(places, *taken);
  return {};
}

void refresh_shortcuts_if_icon_changed(const ShortcutPlaces& places, std::string_view id) {
  auto appli = get_appli(places.data_dir, id);
  if (!appli || !appli->installee) return;
  auto icon = build_shortcut_icon(places, *appli);
  const bool same = icon.has_value() == appli->icone.has_value() && (!icon || same_path(icon->string(), *appli->icone));
  if (same) return;
  if (auto done = create_shortcuts(places, id); !done)
    log::raccourcis()->warn("raccourcis de {} : {}", id, done.error());
}

void refresh_shell_icons_once(const ShortcutPlaces& places) {
  const auto marker = places.data_dir / "version-vue";
  std::ifstream in(marker, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in && text == places.version) return;
  notify_menu(places);
  (void)write_cache_file(marker, as_bytes(places.version));
}

}  // namespace velmora
