#include "raccourcis/installed_apps.h"

#include "util/json.h"
#include "util/log.h"
#include "util/private_files.h"
#include "util/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Every change of the store holds it from the load to the end of the save.
std::mutex applis_lock;

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::system_category()).message(), err);
}

// Finds a key repeated inside one record (an object at the second level);
// repeated application keys at the top are allowed (the later one wins).
class RecordKeyCheck : public nlohmann::json_sax<Json> {
 public:
  bool repeated = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return keys_.size() <= std::size_t(json_max_depth);
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    keys_.emplace_back();
    return keys_.size() <= std::size_t(json_max_depth);
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  bool key(string_t& name) override {
    if (keys_.size() == 2 && !keys_.back().insert(name).second) {
      repeated = true;
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::set<std::string>> keys_;
};

std::optional<std::vector<std::string>> string_list(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// One field by its position in the written order.
bool read_field(Appli& a, std::size_t index, const Json& v) {
  switch (index) {
    case 0:
    case 1:
    case 2:
      if (!v.is_string()) return false;
      (index == 0 ? a.id : index == 1 ? a.nom : a.url) = v.get<std::string>();
      return true;
    case 3:
      if (!v.is_boolean()) return false;
      a.installee = v.get<bool>();
      return true;
    case 4: {
      auto list = string_list(v);
      if (!list) return false;
      a.raccourcis = std::move(*list);
      return true;
    }
    case 5:
      if (v.is_null()) {
        a.icone.reset();
        return true;
      }
      if (!v.is_string()) return false;
      a.icone = v.get<std::string>();
      return true;
    default: return false;
  }
}

constexpr std::array<std::string_view, 6> field_keys = {"id", "nom", "url", "installee", "raccourcis", "icone"};

std::optional<Appli> read_record(const Json& v) {
  Appli a;
  if (v.is_array()) {
    if (v.size() < 3 || v.size() > field_keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!read_field(a, i, v[i])) return std::nullopt;
    return a;
  }
  if (!v.is_object()) return std::nullopt;
  bool seen[3] = {false, false, false};
  for (const auto& [key, value] : v.items()) {
    auto it = std::ranges::find(field_keys, key);
    if (it == field_keys.end()) continue;  // unknown keys are skipped
    const auto index = std::size_t(it - field_keys.begin());
    if (!read_field(a, index, value)) return std::nullopt;
    if (index < 3) seen[index] = true;
  }
  if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  return a;
}

enum class FileState { missing, read, unreadable };

struct Loaded {
  AppliMap applis;
  FileState state = FileState::missing;
};

Loaded read_store(const fs::path& data_dir) {
  const auto path = data_dir / applis_file;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  const auto text = read_file_text(path);
  if (!text) return {{}, FileState::unreadable};
  auto applis = parse_applis(*text);
  if (!applis) return {{}, FileState::unreadable};
  return {std::move(*applis), FileState::read};
}

// A store that exists but cannot be read is kept aside before the first
// write, so that no record (and no shortcut path) is lost with it.
Status keep_unreadable_aside(const fs::path& data_dir) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto aside = data_dir / fmt::format("{}.illisible-{}", applis_file, seconds);
  if (::rename((data_dir / applis_file).c_str(), aside.c_str()) != 0) {
    const int err = errno;
    return fail(fmt::format("applis.json illisible, impossible de le mettre de côté : {}", os_error(err)));
  }
  log::raccourcis()->warn("applis.json illisible, gardé sous {}", aside.filename().string());
  return {};
}

Status write_synced(const fs::path& path, std::string_view bytes) {
  if (int err = write_new_synced_file(path, bytes)) return fail(os_error(err));
  return {};
}

// Load, change and save under the lock.
template <class Edit>
Status change_store(const fs::path& data_dir, Edit edit) {
  std::lock_guard lock(applis_lock);
  auto loaded = read_store(data_dir);
  if (loaded.state == FileState::unreadable)
    if (auto aside = keep_unreadable_aside(data_dir); !aside) return aside;
  edit(loaded.applis);
  return save_applis(data_dir, loaded.applis);
}

}  // namespace

std::optional<AppliMap> parse_applis(std::string_view text) {
  RecordKeyCheck check;
  const bool well_formed = Json::sax_parse(text, &check, Json::input_format_t::json, true, false);
  if (!well_formed || check.repeated) return std::nullopt;
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  AppliMap out;
  for (const auto& [key, record] : value->items()) {
    auto appli = read_record(record);
    if (!appli) return std::nullopt;
    out.insert_or_assign(key, std::move(*appli));
  }
  return out;
}

Result<std::string> serialize_applis(const AppliMap& applis) {
  OrderedJson root = OrderedJson::object();
  for (const auto& [key, a] : applis) {
    OrderedJson record = OrderedJson::object();
    record["id"] = a.id;
    record["nom"] = a.nom;
    record["url"] = a.url;
    record["installee"] = a.installee;
    record["raccourcis"] = a.raccourcis;
    record["icone"] = a.icone ? OrderedJson(*a.icone) : OrderedJson(nullptr);
    root[key] = std::move(record);
  }
  try {
    return root.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(fmt::format("applis.json : {}", e.what()));
  }
}

AppliMap load_applis(const fs::path& data_dir) { return read_store(data_dir).applis; }

std::optional<Appli> get_appli(const fs::path& data_dir, std::string_view id) {
  auto applis = load_applis(data_dir);
  auto it = applis.find(std::string(id));
  if (it == applis.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> installed_app_ids(const fs::path& data_dir) {
  std::vector<std::string> ids;
  for (const auto& [key, a] : load_applis(data_dir))
    if (a.installee) ids.push_back(a.id);
  return ids;
}

Status save_applis(const fs::path& data_dir, const AppliMap& applis) {
  auto text = serialize_applis(applis);
  Status saved = text ? Status{} : Status(fail(text.error()));
  const auto temp = data_dir / (std::string(applis_file) + ".tmp");
  if (saved) saved = write_synced(temp, *text);
  if (saved && ::rename(temp.c_str(), (data_dir / applis_file).c_str()) != 0) saved = fail(os_error(errno));
  if (!saved) {
    log::raccourcis()->warn("enregistrement de applis.json : {}", saved.error());
    return fail(fmt::format("enregistrement de applis.json : {}", saved.error()));
  }
  return {};
}

Result<Appli> upsert_appli(const fs::path& data_dir, std::string_view id, std::string_view nom, std::string_view url) {
  Appli saved;
  auto done = change_store(data_dir, [&](AppliMap& applis) {
    auto [it, added] = applis.try_emplace(std::string(id));
    if (added) it->second.id = std::string(id);
    it->second.nom = std::string(nom);
    it->second.url = std::string(url);
    saved = it->second;
  });
  if (!done) return fail(done.error());
  return saved;
}

Result<std::optional<Appli>> mark_uninstalled(const fs::path& data_dir, std::string_view id) {
  std::optional<Appli> before;
  auto done = change_store(data_dir, [&](AppliMap& applis) {
    auto it = applis.find(std::string(id));
    if (it == applis.end()) return;
    before = it->second;
    it->second.installee = false;
    it->second.raccourcis.clear();
  });
  if (!done) return fail(done.error());
  return before;
}

Status mark_installed(const fs::path& data_dir, std::string_view id, const std::vector<std::string>& written,
                      const std::optional<std::string>& icon) {
  return change_store(data_dir, [&](AppliMap& applis) {
    auto it = applis.find(std::string(id));
    if (it == applis.end()) return;
    it->second.installee = true;
    it->second.raccourcis = written;
    it->second.icone = icon;
  });
}

}  // namespace velmora
