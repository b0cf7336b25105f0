#include "raccourcis/shortcuts.h"

#include "favicon/png_codec.h"
#include "favicon/site_icon.h"
#include "raccourcis/app_id.h"
#include "util/log.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Only the application's own shortcuts go; whatever else a record lists stays.
// Says in which of the two folders files were deleted.
ShortcutLocations delete_files_and_notify(const ShortcutPlaces& places, std::string_view id,
                                          const std::vector<std::string>& paths) {
  ShortcutLocations deleted;
  const auto desktop = places.desktop_dir ? places.desktop_dir() : std::nullopt;
  for (const auto& p : paths) {
    if (!is_own_shortcut(places, id, p) || ::unlink(p.c_str()) != 0) continue;
    std::error_code ec;
    const bool on_desktop = desktop && fs::equivalent(fs::path(p).parent_path(), *desktop, ec);
    (on_desktop ? deleted.desktop : deleted.menu) = true;
  }
  notify_menu(places);
  return deleted;
}

bool same_path(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

std::string errno_message(int err) { return std::error_code(err, std::system_category()).message(); }

// Writes the entry under a fresh temporary name and renames it over the
// target, so that a failed write leaves the earlier file whole. The temporary
// name is short: the target's own may take all the bytes a name may have. The
// desktop's copy is made launchable (desktops ask for the execute bit before
// they start an entry found there).
Status write_shortcut(const fs::path& target, std::string_view text, bool launchable) {
  const auto temp = target.parent_path() / (".velmora-" + random_name_part() + ".tmp");
  const int fd = open_new_private_file(AT_FDCWD, temp.c_str());
  if (fd < 0) return fail(errno_message(errno));
  auto failed = [&](int err) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(errno_message(err));
  };
  if (int err = write_all(fd, text)) return failed(err);
  if (launchable && ::fchmod(fd, 0700) != 0) return failed(errno);
  if (::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(errno_message(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(errno_message(err));
  }
  return {};
}

// No trailing white space, then no trailing full stops.
std::string tidy_stem(std::string_view stem) {
  std::string out(trim_unicode(stem));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

const fs::path icon_folder_name = "raccourcis";

struct ShortcutIcon {
  fs::path path;
  bool written = false;  // by this call
};

// The icon file of the record's cached site icon, written unless it exists.
std::optional<ShortcutIcon> make_shortcut_icon(const ShortcutPlaces& places, const Appli& appli) {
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
  const auto path = places.local_dir / icon_folder_name / (appli.id + "-" + sha256_hex(*png).substr(0, 10) + ".png");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return ShortcutIcon{path, false};
  if (!write_cache_file(path, *png)) return std::nullopt;
  return ShortcutIcon{path, true};
}

// Earlier icons of this id: exactly "<id>-<10 hex digits>.png", so that the
// icons of an id that merely begins with this one ("app-2") stay.
void remove_earlier_icons(const ShortcutPlaces& places, const std::string& id, const std::vector<fs::path>& keep) {
  const auto folder = places.local_dir / icon_folder_name;
  const std::regex ours(fmt::format("{}-[0-9a-f]{{10}}\\.png", id));
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto path = it->path();
    if (!std::regex_match(path.filename().string(), ours)) continue;
    if (std::ranges::any_of(keep, [&](const fs::path& k) { return same_path(k.string(), path.string()); })) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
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
  std::string out = tidy_stem(mapped);
  if (out.empty()) return "Appli Velmora";
  return out;
}

std::string shortcut_file_name(std::string_view nom, std::string_view id, bool with_id) {
  static constexpr std::string_view extension = ".desktop";
  const std::string suffix = with_id ? " (" + slug_chars(id, 40) + ")" : "";
  std::string stem = shortcut_name(nom);
  const std::size_t room = max_file_name_bytes - extension.size() - suffix.size();
  if (stem.size() > room) {
    // The stem is valid UTF-8: step back from the first byte left out to the
    // start of its character.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = tidy_stem(std::string_view(stem).substr(0, cut));
    if (stem.empty()) stem = "Appli Velmora";
  }
  return stem + suffix + std::string(extension);
}

bool is_own_shortcut(const ShortcutPlaces& places, std::string_view id, const fs::path& file) {
  if (!file.is_absolute() || file.extension() != ".desktop") return false;
  const auto folder = file.parent_path();
  auto desktop = places.desktop_dir ? places.desktop_dir() : std::nullopt;
  auto apps = places.applications_dir ? places.applications_dir() : std::nullopt;
  const bool inside =
      (desktop && same_folder(folder, *desktop)) || (apps && same_folder(folder, *apps / places.menu_folder));
  if (!inside) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // Our entries are small; anything much larger is not one of them.
  constexpr std::size_t cap = 64 * 1024;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) <= cap) {
    text.resize(std::size_t(st.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += std::size_t(n);
    }
    text.resize(done);
  }
  ::close(fd);
  const std::string class_line = "\nStartupWMClass=" + app_window_class(id) + "\n";
  return text.starts_with("[Desktop Entry]\n") && text.find(class_line) != std::string::npos;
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
  auto icon = make_shortcut_icon(places, appli);
  if (!icon) return std::nullopt;
  if (icon->written) {
    std::vector<fs::path> keep{icon->path};
    if (appli.icone) keep.emplace_back(*appli.icone);
    remove_earlier_icons(places, appli.id, keep);
  }
  return icon->path;
}

Result<ShortcutLocations> create_shortcuts(const ShortcutPlaces& places, std::string_view id) {
  auto appli = get_appli(places.data_dir, id);
  if (!appli) return fail("appli inconnue");
  auto launcher = places.launcher ? places.launcher() : std::nullopt;
  if (!launcher) return fail("emplacement du launcher inconnu");

  struct Folder {
    fs::path dir;
    bool desktop;  // the desktop's copies are made launchable
  };
  std::vector<Folder> folders;
  if (auto desktop = places.desktop_dir ? places.desktop_dir() : std::nullopt) folders.push_back({*desktop, true});
  if (auto apps = places.applications_dir ? places.applications_dir() : std::nullopt) {
    std::error_code ignored;
    fs::create_directories(*apps / places.menu_folder, ignored);
    folders.push_back({*apps / places.menu_folder, false});
  }
  if (folders.empty()) return fail("dossiers du bureau et du menu des applications introuvables");

  // A name that another file holds (another application's shortcut, a file of
  // the user) stays that file's: the id is added to ours.
  auto ours_to_write = [&](const fs::path& path) {
    struct stat st {};
    return (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) || is_own_shortcut(places, appli->id, path);
  };
  const std::string plain_name = shortcut_file_name(appli->nom, appli->id, false);
  const std::string name_with_id = shortcut_file_name(appli->nom, appli->id, true);

  // Made after the checks above, so that a refusal leaves no icon behind; a
  // new icon that no shortcut came to show goes again.
  auto icon = make_shortcut_icon(places, *appli);
  auto drop_new_icon = [&] {
    if (icon && icon->written && !(appli->icone && same_path(*appli->icone, icon->path.string())))
      (void)::unlink(icon->path.c_str());
  };

  DesktopEntry entry;
  entry.name = appli->nom;
  entry.comment = appli->nom + " — Velmora";
  entry.exec = {launcher->string(), "--appli", appli->id};
  entry.icon = icon ? icon->path.string() : places.default_icon;
  entry.wm_class = app_window_class(appli->id);
  const std::string text = desktop_entry_text(entry);

  std::vector<std::string> written;
  ShortcutLocations written_to;
  std::string last_error;
  for (const auto& folder : folders) {
    auto target = folder.dir / plain_name;
    if (!ours_to_write(target)) target = folder.dir / name_with_id;
    Status done = ours_to_write(target) ? write_shortcut(target, text, folder.desktop) : Status(fail(errno_message(EEXIST)));
    if (done) {
      written.push_back(target.string());
      (folder.desktop ? written_to.desktop : written_to.menu) = true;
    } else {
      last_error = target.string() + " : " + done.error();
    }
  }
  notify_menu(places);
  if (written.empty()) {
    drop_new_icon();
    return fail("raccourci impossible : " + last_error);
  }

  // An earlier file is replaced once a new one is written in its folder; one
  // whose folder got none keeps working and stays listed. Files that are not
  // the application's own shortcuts (gone, or never ours) leave the list.
  auto among_written = [&](const std::string& old) {
    return std::ranges::any_of(written, [&](const std::string& w) { return same_path(w, old); });
  };
  auto folder_rewritten = [&](const std::string& old) {
    return std::ranges::any_of(written, [&](const std::string& w) {
      return same_folder(fs::path(w).parent_path(), fs::path(old).parent_path());
    });
  };
  std::vector<std::string> listed = written;
  std::vector<std::string> replaced;
  for (const auto& old : appli->raccourcis) {
    if (among_written(old) || !is_own_shortcut(places, appli->id, old)) continue;
    (folder_rewritten(old) ? replaced : listed).push_back(old);
  }
  std::optional<std::string> icon_text;
  if (icon) icon_text = icon->path.string();
  if (auto recorded = mark_installed(places.data_dir, id, listed, icon_text); !recorded) {
    // Files no record lists would never be removed: the new ones go, the
    // earlier ones stay as the record lists them.
    for (const auto& w : written)
      if (std::ranges::none_of(appli->raccourcis, [&](const std::string& old) { return same_path(w, old); }))
        (void)::unlink(w.c_str());
    notify_menu(places);
    drop_new_icon();
    return fail(recorded.error());
  }
  (void)delete_files_and_notify(places, appli->id, replaced);
  if (icon) remove_earlier_icons(places, appli->id, {icon->path});
  return written_to;
}

Result<ShortcutLocations> remove_shortcuts(const ShortcutPlaces& places, std::string_view id) {
  auto before = mark_uninstalled(places.data_dir, id);
  if (!before) return fail(before.error());
  if (*before) return delete_files_and_notify(places, (*before)->id, (*before)->raccourcis);
  notify_menu(places);
  return ShortcutLocations{};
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
  if (read_file_text(marker) == places.version) return;
  notify_menu(places);
  (void)write_cache_file(marker, as_bytes(places.version));
}

}  // namespace velmora
