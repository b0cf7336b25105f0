/*
 * Implements the page's commands. A fixed table pairs each name with an entry that reads its
 * arguments through read_arg and runs a coroutine body, and a static_assert keeps that table in
 * step with command_names. invoke_command checks the name on the main thread and only spawns a
 * task on the core's executor. run_command awaits the entry and turns thrown exceptions into error
 * texts, and the spawn's completion handler catches anything still escaping. Bodies reach the
 * shell's services, settings and snapshot through ShellRef. They move blocking work to the
 * blocking executor and window work to the main thread.
 */
#include "app/commands.h"

#include "app/voice.h"
#include "util/log.h"

#include <algorithm>
#include <filesystem>

namespace velmora::app {

namespace {

// Names a value's JSON kind for the type-mismatch texts; signed and unsigned integers both read
// "integer".
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "float";
    default: return "value";
  }
}

// For example, key "actif", command "autostart" and message "x" give "invalid args `actif` for
// command `autostart`: x".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

// Returns null when args is not an object or lacks the key, so a non-object args reads as every
// key missing.
const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// The key and command appear twice, for example "invalid args `id` for command
// `desinstaller_appli`: command desinstaller_appli missing required key id".
std::string missing(std::string_view key, std::string_view command) {
  return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

}  // namespace

// The check is strict: a number, or a string such as "true", is refused with its type name and is
// not converted.
template <>
Result<bool> read_arg<bool>(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = find_arg(args, key);
  if (!v) return fail(missing(key, command));
  if (!v->is_boolean())
    return fail(invalid_args(key, command, fmt::format("invalid type: {}, expected a boolean", type_name(*v))));
  return v->get<bool>();
}

template <>
Result<std::string> read_arg<std::string>(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = find_arg(args, key);
  if (!v) return fail(missing(key, command));
  if (!v->is_string())
    return fail(invalid_args(key, command, fmt::format("invalid type: {}, expected a string", type_name(*v))));
  return v->get<std::string>();
}

// Any value is accepted, null included, as long as the key is present; the body deals with its
// shape.
template <>
Result<Json> read_arg<Json>(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = find_arg(args, key);
  if (!v) return fail(missing(key, command));
  return *v;
}

// The settings parser's own error text becomes the message inside the invalid_args frame.
template <>
Result<Settings> read_arg<Settings>(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = find_arg(args, key);
  if (!v) return fail(missing(key, command));
  auto settings = settings_from_value(*v);
  if (!settings) return fail(invalid_args(key, command, settings.error()));
  return settings;
}

namespace {

// Turns a body's Status into the command answer (null on success).
CommandResult null_or(const Status& s) {
  if (!s) return fail(s.error());
  return OrderedJson(nullptr);
}

// Converts by dumping to text and parsing that text again. Invalid UTF-8 in strings is replaced
// instead of making the dump throw, and the key order is whatever the dump wrote.
OrderedJson to_ordered(const Json& v) {
  return OrderedJson::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Replaces the settings wholesale, then compares old and new to choose which wakers to raise. Hub
// URLs are compared after normalize_hub_url, so two spellings that normalize alike cause no
// reconnect.
Task<CommandResult> enregistrer_reglages(ShellRef shell, Settings wanted) {
  auto& core = *shell->core;
  std::function<Settings(const Settings&)> replace = [wanted](const Settings&) { return wanted; };
  auto change = co_await core.update_settings(std::move(replace));
  if (!change) co_return fail(change.error());
  const auto& before = change->old_settings;
  const auto& after = change->new_settings;
  const bool hub_changed = normalize_hub_url(before.hub_url) != normalize_hub_url(after.hub_url);
  const bool voice_changed = before.voix != after.voix;
  const bool storage_changed = before.stockage != after.stockage;

  // The GPU waker is raised on every save, whatever changed; storage, hub and voice react only to
  // their own changes.
  core.gpu_wake.raise();
  if (storage_changed) core.storage_wake.raise();
  if (hub_changed) core.hub_reconnect.raise();
  if (voice_changed) {
    // The voice script is built from the settings as they are read now. It is pushed on the main
    // thread to every window whose label starts with "app-".
    auto script = core.current_settings.read([](const Settings& s) { return voice_push_script(s); });
    // Lambdas with captures are named before co_await: g++ 12 destroys such
    // temporaries of a co_await expression twice.
    auto push = [desktop = shell->desktop, script] {
      for (const auto& label : desktop->window_labels())
        if (label.starts_with("app-")) (void)desktop->eval_script(label, script);
    };
    co_await platform::on_main(*shell->desktop, std::move(push));
  }
  // The tray's GPU item is synced after every save, not only after a voice or storage change.
  co_await sync_tray_gpu_item(shell);
  co_return OrderedJson(nullptr);
}

Task<CommandResult> ouvrir_journaux(ShellRef shell) {
  // The local services' output; the program's own log is in "logs" beside it.
  auto folder = shell->core->local_dir / "journaux";
  auto make = [folder] {
    // A failure to create the folder is not reported; only open_path's Status reaches the page.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  };
  co_await run_blocking(shell->core->blocking_executor, std::move(make));
  auto open = [desktop = shell->desktop, folder] { return desktop->open_path(folder.string()); };
  auto opened = co_await platform::on_main(*shell->desktop, std::move(open));
  co_return null_or(opened);
}

Task<CommandResult> autostart_etat(ShellRef shell) {
  // is_enabled runs on the blocking executor. Its error becomes the answer; otherwise the answer
  // is a JSON boolean.
  auto query = [a = shell->autostart.get()] { return a->is_enabled(); };
  auto enabled = co_await run_blocking(shell->core->blocking_executor, std::move(query));
  if (!enabled) co_return fail(enabled.error());
  co_return OrderedJson(*enabled);
}

Task<CommandResult> autostart(ShellRef shell, bool actif) {
  // enable or disable, chosen by the page's "actif", also runs on the blocking executor, and its
  // Status becomes null or the error text.
  auto change = [a = shell->autostart.get(), actif] { return actif ? a->enable() : a->disable(); };
  auto done = co_await run_blocking(shell->core->blocking_executor, std::move(change));
  co_return null_or(done);
}

Task<CommandResult> hub_get(ShellRef shell, std::string path) {
  const auto& request = shell->services.hub_request;
  // A GET with no body; the hub's JSON is converted to the ordered form as the answer.
  auto answer = co_await request(shell->core, std::string("GET"), std::move(path), std::optional<Json>());
  if (!answer) co_return fail(answer.error());
  co_return to_ordered(*answer);
}

Task<CommandResult> marquer_lues(ShellRef shell, Json ids) {
  const auto& s = shell->services;
  Json body = Json::object();
  body["ids"] = std::move(ids);
  // Sends {"ids": ids} exactly as the page gave them.
  auto answer =
      co_await s.hub_request(shell->core, std::string("POST"), std::string("/api/notifications/lu"), std::move(body));
  if (!answer) co_return fail(answer.error());
  // The unread-count refresh starts detached and only after the POST succeeded, so the answer does
  // not wait for it.
  spawn_detached(shell->core->executor, "non lues", s.refresh_unread_count(shell->core));
  co_return OrderedJson(nullptr);
}

Task<CommandResult> ouvrir_appli(ShellRef shell, Json appli) {
  co_return null_or(co_await shell->services.open_app(shell->core, std::move(appli)));
}

Task<CommandResult> ouvrir_admin(ShellRef shell) {
  // Opens the hub's admin pages as a web app with the fixed id "hub-admin" at the current hub URL
  // plus "/admin".
  Json appli{{"id", "hub-admin"}, {"nom", "Hub"}, {"type", "web"}, {"url", current_hub_url(*shell->core) + "/admin"}};
  co_return null_or(co_await shell->services.open_app(shell->core, std::move(appli)));
}

Task<CommandResult> icone_site(ShellRef shell, std::string url) {
  auto icon = co_await shell->services.site_icon_data_url(shell->core, std::move(url));
  // Having no icon is not an error: the answer is null.
  if (!icon) co_return OrderedJson(nullptr);
  co_return OrderedJson(*icon);
}

Task<CommandResult> applis_installees(ShellRef shell) {
  auto ids = co_await shell->services.installed_app_ids(shell->core);
  co_return OrderedJson(ids);
}

Task<CommandResult> verifier_mise_a_jour(ShellRef shell) {
  auto version = co_await shell->services.check_update(shell->core);
  // Only the check's own failure is an error. Otherwise its result, a version or none, is stored
  // in the snapshot and answered as a string or null.
  if (!version) co_return fail(version.error());
  update_snapshot(*shell->core, [&](Snapshot& s) { s.mise_a_jour = *version; });
  co_return *version ? OrderedJson(**version) : OrderedJson(nullptr);
}

// The dispatcher's table: each entry reads the command's arguments, then
// runs its body. Same names, same order as command_names.
using Entry = Task<CommandResult> (*)(ShellRef shell, const Json& args);

struct Command {
  std::string_view name;
  Entry run;
};

// Reads one argument and hands it to `body`, or answers the reader's error.
template <class T, class Body>
Task<CommandResult> with_arg(ShellRef shell, const Json& args, std::string_view key, std::string_view command,
                             Body body) {
  // The body runs only if the argument reads. For example, autostart with {"actif": 1} answers
  // "invalid args `actif` for command `autostart`: invalid type: integer, expected a boolean".
  auto value = read_arg<T>(args, key, command);
  if (!value) co_return fail(value.error());
  co_return co_await body(std::move(shell), std::move(*value));
}

// Runs a service of `Services` that answers a Status.
// The service is held by value: the task may outlive the caller's shell reference.
template <class Service, class... Args>
Task<CommandResult> service_status(Service service, CoreRef core, Args... args) {
  // Any extra arguments are passed on by value after the core.
  co_return null_or(co_await service(std::move(core), std::move(args)...));
}

// Runs a shortcut service: the answer names the places it wrote to or removed
// from ({"menu": bool, "bureau": bool}), for the page's texts.
template <class Service, class Arg>
Task<CommandResult> shortcut_places_answer(Service service, CoreRef core, Arg arg) {
  // A failure answers the service's error text. A success answers {"menu": …, "bureau": …} from
  // the places' menu and desktop flags.
  auto places = co_await service(std::move(core), std::move(arg));
  if (!places) co_return fail(places.error());
  OrderedJson answer;
  answer["menu"] = places->menu;
  answer["bureau"] = places->desktop;
  co_return answer;
}

// Every entry is a captureless lambda, which converts to Entry; this is what lets the table be
// constexpr.
constexpr std::array<Command, 21> command_table = {{
    {"etat",
     [](ShellRef shell, const Json&) -> Task<CommandResult> { co_return to_json(shell->core->snapshot.get()); }},
    {"reglages",
     [](ShellRef shell, const Json&) -> Task<CommandResult> {
       co_return settings_to_json(shell->core->current_settings.get());
     }},
    {"enregistrer_reglages",
     [](ShellRef shell, const Json& args) {
       return with_arg<Settings>(std::move(shell), args, "reglages", "enregistrer_reglages", &enregistrer_reglages);
     }},
    {"connexion",
     [](ShellRef shell, const Json&) -> Task<CommandResult> {
       const auto& login = shell->services.device_login;
       // Login starts detached and the command answers null at once, so its outcome is not part of
       // this answer.
       spawn_detached(shell->core->executor, "connexion", login(shell->core));
       co_return OrderedJson(nullptr);
     }},
    {"deconnexion",
     [](ShellRef shell, const Json&) -> Task<CommandResult> {
       const auto& logout = shell->services.logout;
       // Logout, unlike login, is awaited before the answer.
       co_await logout(shell->core);
       co_return OrderedJson(nullptr);
     }},
    {"catalogue", [](ShellRef shell, const Json&) { return hub_get(std::move(shell), "/api/catalogue"); }},
    {"moi", [](ShellRef shell, const Json&) { return hub_get(std::move(shell), "/api/moi"); }},
    {"notifications",
     [](ShellRef shell, const Json&) { return hub_get(std::move(shell), "/api/notifications"); }},
    {"marquer_lues",
     [](ShellRef shell, const Json& args) {
       return with_arg<Json>(std::move(shell), args, "ids", "marquer_lues", &marquer_lues);
     }},
    {"ouvrir_appli",
     [](ShellRef shell, const Json& args) {
       return with_arg<Json>(std::move(shell), args, "appli", "ouvrir_appli", &ouvrir_appli);
     }},
    {"ouvrir_admin", [](ShellRef shell, const Json&) { return ouvrir_admin(std::move(shell)); }},
    {"icone_site",
     [](ShellRef shell, const Json& args) {
       return with_arg<std::string>(std::move(shell), args, "url", "icone_site", &icone_site);
     }},
    {"installer_appli",
     [](ShellRef shell, const Json& args) {
       return with_arg<Json>(std::move(shell), args, "appli", "installer_appli", [](ShellRef s, Json appli) {
         // Install and uninstall answer the places object rather than null.
         return shortcut_places_answer(s->services.install_app, s->core, std::move(appli));
       });
     }},
    {"desinstaller_appli",
     [](ShellRef shell, const Json& args) {
       return with_arg<std::string>(std::move(shell), args, "id", "desinstaller_appli", [](ShellRef s, std::string id) {
         return shortcut_places_answer(s->services.uninstall_app, s->core, std::move(id));
       });
     }},
    {"applis_installees", [](ShellRef shell, const Json&) { return applis_installees(std::move(shell)); }},
    {"liberer_sauvegarde",
     [](ShellRef shell, const Json&) {
       return service_status(shell->services.release_backup, shell->core);
     }},
    {"autostart_etat", [](ShellRef shell, const Json&) { return autostart_etat(std::move(shell)); }},
    {"autostart",
     [](ShellRef shell, const Json& args) {
       return with_arg<bool>(std::move(shell), args, "actif", "autostart", &autostart);
     }},
    {"verifier_mise_a_jour", [](ShellRef shell, const Json&) { return verifier_mise_a_jour(std::move(shell)); }},
    {"installer_mise_a_jour",
     [](ShellRef shell, const Json&) {
       return service_status(shell->services.install_update, shell->core);
     }},
    {"ouvrir_journaux", [](ShellRef shell, const Json&) { return ouvrir_journaux(std::move(shell)); }},
}};

// The names are compared by position, so reordering either list fails the build, not only renaming
// a name.
constexpr bool table_follows_the_names() {
  for (std::size_t i = 0; i < command_names.size(); ++i)
    if (command_table[i].name != command_names[i]) return false;
  return true;
}
static_assert(table_follows_the_names(), "the dispatcher's table and command_names disagree");

const Command* find_command(std::string_view name) {
  // A linear search by name over the 21 entries; nullptr when the name is absent.
  auto it = std::ranges::find(command_table, name, &Command::name);
  return it == command_table.end() ? nullptr : &*it;
}

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

Task<CommandResult> run_command(ShellRef shell, std::string name, Json args) {
  const Command* command = find_command(name);
  // A name that is not in the table answers "Command … not found" instead of throwing.
  if (!command) co_return fail(fmt::format("Command {} not found", name));
  try {
    // The entry takes args by reference. It stays valid because this frame awaits the entry's task
    // to its end.
    co_return co_await command->run(std::move(shell), args);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

bool invoke_command(const ShellRef& shell, std::string name, Json args, Reply reply) {
  // Checking here lets an unknown name return false without spawning, so the caller writes its own
  // "not found" answer.
  if (!is_command(name)) return false;
  // shell and reply are captured by value, so both live as long as the task does.
  asio::co_spawn(
      shell->core->executor,
      [shell, name = std::move(name), args = std::move(args), reply]() mutable -> Task<void> {
        auto result = co_await run_command(shell, std::move(name), std::move(args));
        if (result)
          reply(dump_compact(*result));
        else
          reply(fail(result.error()));
      },
      [reply](std::exception_ptr e) {
        // A null exception_ptr means the task ended normally and has already replied.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          reply(fail(ex.what()));
        } catch (...) {
          // An exception not derived from std::exception still gets an answer, with a fixed text.
          reply(fail("erreur inconnue"));
        }
      });
  return true;
}

}  // namespace velmora::app
