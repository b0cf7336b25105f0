// The update check, the periodic loop and the installation against a local
// HTTPS update server; the test thread runs the io_context and moves virtual
// time. Packages and signatures are made at test time.
#include "update/update.h"

#include "app/links.h"
#include "release/minisign_sign.h"
#include "support/drive.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "util/log.h"
#include "support/scripted_server.h"
#include "support/tar_zst.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

namespace velmora::update {
namespace {

using velmora::testing::read_text;

namespace fs = std::filesystem;
using devhub::Reply;
using namespace std::chrono_literals;

// Holds the requests of a route until the test lets them go (server thread).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool someone_waits() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    http = site.client(io.get_executor());
    CoreParts parts;
    parts.data_dir = dir.path / "roaming";
    parts.local_dir = dir.path / "local";
    fs::create_directories(parts.data_dir);
    parts.http_client = http;
    parts.executor = io.get_executor();
    parts.blocking_executor = blocking.get_executor();
    parts.clock = &clock;
    core = Core::create(std::move(parts));

    fs::create_directories(tree.root);
    std::ofstream(tree.program()) << "programme 0.5.0";
    fs::permissions(tree.program(), fs::perms(0755));
    std::ofstream(tree.root / install_marker) << "velmora-launcher 0.5.0\n";

    links.endpoint = site.base() + "/latest.json";
    links.public_key = release::public_key_text(keys);
    links.running_version = "0.5.0";
    links.program = tree.program();
    links.installed = tree;
    links.announce_gpu_off = [this] { ++gpu_off; };
    links.free_space = [this](const fs::path&) -> std::optional<std::uint64_t> {
      std::lock_guard lock(disk_mutex);
      if (!disk_room) return std::optional<std::uint64_t>(std::uint64_t(1) << 40);
      // A volume that the package's partial file fills.
      std::error_code ec;
      const auto part = core->local_dir / "telechargements" / "mise-a-jour.tar.zst.part";
      const auto used = fs::exists(part) ? fs::file_size(part, ec) : 0;
      return free_space_reserve + *disk_room - std::min(used, *disk_room);
    };
    links.free_inodes = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); };
    links.restart = [this]() -> Status {
      ++restarts;
      return {};
    };
    links = app::update_links(core, std::move(links));
  }
  ~UpdateTest() override {
    for (const auto& t : tasks) t.abort();
    ManualClock::settle(io);
    made_updater.reset();
    links = {};
    core.reset();
    http.reset();
    ManualClock::settle(io);
    blocking.join();
  }

  std::shared_ptr<Updater> updater() {
    if (!made_updater) made_updater = std::make_shared<Updater>(links);
    return made_updater;
  }

  // The package: a tree whose program says `program_text`, its marker `version`.
  std::string package(const std::string& program_text, const std::string& version = "0.6.0") {
    auto path = dir.path / "paquet.tar.zst";
    testing::write_tar_zst(path, {{"velmora-launcher", program_text, 0755},
                                  {"velmora-launcher.installed", "velmora-launcher " + version + "\n"}});
    return read_text(path);
  }
  void set_disk_room(std::optional<std::uint64_t> room) {
    std::lock_guard lock(disk_mutex);
    disk_room = room;
  }

  Json record(const std::string& version, const std::string& signature_file,
              std::optional<std::uint64_t> size = std::nullopt) {
    Json entry = {{"url", site.base() + "/paquet.tar.zst"}, {"signature", to_base64(signature_file)}};
    if (size) entry["size"] = *size;
    return {{"version", version},
            {"notes", "notes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{"linux-x86_64", entry}}}};
  }

  // Serves a release of `version` whose package holds `program_text`, signed as `signed_text`.
  void serve_release(const std::string& version, const std::string& program_text,
                     std::optional<std::string> signed_text = std::nullopt) {
    auto bytes = package(program_text);
    auto signature = release::sign(signed_text ? package(*signed_text) : bytes, keys);
    site.script.on("GET", "/latest.json", Reply::json(200, record(version, signature)));
    site.script.on("GET", "/paquet.tar.zst", Reply::text(200, bytes, "application/octet-stream"));
  }

  template <class T>
  T run(Task<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    EXPECT_TRUE(testing::drive_until(io, [&] { return result.has_value(); }));
    return std::move(*result);
  }

  std::size_t requests(std::string_view path) const { return site.recorder.journal().requests_to(path).size(); }
  std::optional<std::string> banner() const { return core->snapshot.get().mise_a_jour; }

  asio::io_context io;
  asio::thread_pool blocking{2};
  ManualClock clock;
  testing::ScriptedHttpsServer site;
  testing::TempDir dir;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<Core> core;
  release::KeyPair keys = release::generate_key_pair();
  InstalledTree tree{dir.path / "prefix" / "lib" / "velmora-launcher"};
  UpdateLinks links;
  std::shared_ptr<Updater> made_updater;
  std::atomic<int> gpu_off{0};
  std::atomic<int> restarts{0};
  std::vector<AbortHandle> tasks;
  // Set: the volume has this much room above the reserve, less the partial package.
  std::mutex disk_mutex;
  std::optional<std::uint64_t> disk_room;
};

// Bytes that zstd cannot shrink.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

TEST_F(UpdateTest, CheckAnswersFromTheReleaseRecord) {
  const auto sig = release::sign("x", keys);
  struct Case {
    const char* name;
    Reply reply;
    Result<std::optional<std::string>> expected;
  };
  const Case cases[] = {
      {"204", Reply::text(204, ""), std::optional<std::string>()},
      {"404", Reply::text(404, "absent"), fail("vérification de mise à jour : le serveur a répondu HTTP 404")},
      {"plus récente", Reply::json(200, record("0.6.0", sig)), std::optional<std::string>("0.6.0")},
      {"la même", Reply::json(200, record("0.5.0", sig)), std::optional<std::string>()},
      {"plus ancienne", Reply::json(200, record("0.4.9", sig)), std::optional<std::string>()},
      {"pré-version suivante", Reply::json(200, record("0.5.1-beta.1", sig)),
       std::optional<std::string>("0.5.1-beta.1")},
      {"pré-version de la même", Reply::json(200, record("0.5.0-rc.1", sig)), std::optional<std::string>()},
      {"illisible", Reply::text(200, "{", "application/json"), fail("")},
  };
  for (const auto& c : cases) {
    site.script.on("GET", "/latest.json", c.reply);
    auto answer = run(updater()->check_update());
    if (c.expected) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      if (!c.expected.error().empty()) {
        EXPECT_EQ(answer.error(), c.expected.error()) << c.name;
      }
    }
  }
  for (const auto& request : site.recorder.journal().requests_to("/latest.json"))
    EXPECT_EQ(request.header("Accept"), "application/json");
}

TEST_F(UpdateTest, TheLoopChecksAfter20sThenEverySixHoursAfterEachCheckEnds) {
  const auto sig = release::sign("x", keys);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> answered{0};
  std::vector<Reply> answers = {Reply::json(200, record("0.6.0", sig)), Reply::text(500, "panne"),
                                Reply::json(200, record("0.5.0", sig))};

  tasks.push_back(spawn_abortable(io.get_executor(), "mise à jour", update_check_loop(updater())));
  ASSERT_TRUE(testing::drive_until(io, [&] { return clock.sleepers() == 1; }));
  // The page checks early: the loop's own first check stays at 20 s.
  site.script.on("GET", "/latest.json", Reply::text(204, ""));
  EXPECT_TRUE(run(updater()->check_update()));
  site.script.on("GET", "/latest.json", [&answered, &answers, gate](const devhub::Request&) {
    const int n = answered++;
    if (n == 1) gate->wait();  // the second check lasts while virtual time passes
    return answers[std::min<std::size_t>(n, answers.size() - 1)];
  });
  const std::size_t before = requests("/latest.json");

  clock.advance(io, 19s);
  EXPECT_EQ(requests("/latest.json"), before);
  clock.advance(io, 1s);
  ASSERT_TRUE(testing::drive_until(io, [&] { return banner() == "0.6.0"; }));
  EXPECT_EQ(requests("/latest.json"), before + 1);

  // The second check starts at 20 s + 6 h and fails only after 100 s more.
  ASSERT_TRUE(testing::drive_until(io, [&] { return clock.sleepers() == 1; }));
  clock.advance(io, check_interval - 1s);
  EXPECT_EQ(requests("/latest.json"), before + 1);
  clock.advance(io, 1s);
  ASSERT_TRUE(testing::drive_until(io, [&] { return gate->someone_waits(); }));
  clock.advance(io, 100s);
  gate->open();
  ASSERT_TRUE(testing::drive_until(io, [&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(banner(), "0.6.0");  // a failed check keeps the version shown

  // The third comes 6 h after the second ended, not after it started.
  clock.advance(io, check_interval - 1s);
  EXPECT_EQ(requests("/latest.json"), before + 2);
  clock.advance(io, 1s);
  ASSERT_TRUE(testing::drive_until(io, [&] { return !banner().has_value(); }));  // nothing newer clears it
  EXPECT_EQ(requests("/latest.json"), before + 3);
}

TEST_F(UpdateTest, InstallsAVerifiedPackageAndRestarts) {
  serve_release("0.6.0", "programme 0.6.0");
  auto done = run(updater()->install_update());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(gpu_off, 1);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read_text(tree.program()), "programme 0.6.0");
  EXPECT_EQ(read_text(tree.previous() / "velmora-launcher"), "programme 0.5.0");  // kept until the new one runs
  EXPECT_FALSE(fs::exists(tree.staging()));
  EXPECT_TRUE(fs::is_empty(core->local_dir / "telechargements"));
  auto downloads = site.recorder.journal().requests_to("/paquet.tar.zst");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("Accept"), "application/octet-stream");

  // The new program's loop removes the previous tree before its first check.
  tasks.push_back(spawn_abortable(io.get_executor(), "mise à jour", update_check_loop(updater())));
  ASSERT_TRUE(testing::drive_until(io, [&] { return clock.sleepers() == 1; }));
  EXPECT_FALSE(fs::exists(tree.previous()));
  EXPECT_EQ(read_text(tree.program()), "programme 0.6.0");
}

TEST_F(UpdateTest, NothingNewerIsSuccessWithoutAnything) {
  serve_release("0.5.0", "programme 0.5.0");
  auto done = run(updater()->install_update());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(gpu_off, 0);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(requests("/paquet.tar.zst"), 0u);
}

TEST_F(UpdateTest, FailuresLeaveTheInstalledTreeUntouched) {
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string error_start;
    int gpu_off;
  };
  const Case cases[] = {
      {"404",
       [&] {
         serve_release("0.6.0", "programme 0.6.0");
         site.script.on("GET", "/paquet.tar.zst", Reply::text(404, "absent"));
       },
       "Download request failed with status: 404", 1},
      {"paquet modifié", [&] { serve_release("0.6.0", "programme piégé", "programme 0.6.0"); },
       "signature du paquet de mise à jour invalide", 1},
      {"signée par une autre clé",
       [&] {
         auto bytes = package("programme 0.6.0");
         site.script.on("GET", "/latest.json",
                        Reply::json(200, record("0.6.0", release::sign(bytes, release::generate_key_pair()))));
         site.script.on("GET", "/paquet.tar.zst", Reply::text(200, bytes, "application/octet-stream"));
       },
       "signature de mise à jour faite avec une autre clé", 1},
      {"plus grand que annoncé",
       [&] {
         auto bytes = package("programme 0.6.0");
         site.script.on("GET", "/latest.json", Reply::json(200, record("0.6.0", release::sign(bytes, keys), 64)));
         site.script.on("GET", "/paquet.tar.zst", Reply::text(200, bytes, "application/octet-stream"));
       },
       "réponse plus longue que la limite de 64 octets", 1},
      {"archive illisible",
       [&] {
         std::string bytes = "pas une archive";
         site.script.on("GET", "/latest.json", Reply::json(200, record("0.6.0", release::sign(bytes, keys))));
         site.script.on("GET", "/paquet.tar.zst", Reply::text(200, bytes, "application/octet-stream"));
       },
       "paquet de mise à jour illisible", 1},
      {"paquet plus ancien sous une version plus récente",
       [&] {
         auto bytes = package("programme 0.5.1", "0.5.1");
         site.script.on("GET", "/latest.json", Reply::json(200, record("0.6.0", release::sign(bytes, keys))));
         site.script.on("GET", "/paquet.tar.zst", Reply::text(200, bytes, "application/octet-stream"));
       },
       "paquet de mise à jour refusé : il contient la version 0.5.1 et non la version 0.6.0 annoncée", 1},
      {"taille démesurée",
       [&] {
         auto bytes = package("programme 0.6.0");
         site.script.on("GET", "/latest.json",
                        Reply::json(200, record("0.6.0", release::sign(bytes, keys), 1'000'000'000'000'000)));
         site.script.on("GET", "/paquet.tar.zst", Reply::text(200, bytes, "application/octet-stream"));
       },
       "latest.json refusé : le paquet annonce 1000000000000000 octets (« size »), au-delà de la limite de 512 Mio", 0},
      {"disque trop petit pour la taille annoncée",
       [&] {
         serve_release("0.6.0", "programme 0.6.0");
         set_disk_room(10);
       },
       "espace disque insuffisant pour la mise à jour : ", 1},
      {"disque qui se remplit",
       [&] {
         // Chunked, so that the room runs out while it is written.
         auto bytes = package(noise(3u << 20));
         site.script.on("GET", "/latest.json", Reply::json(200, record("0.6.0", release::sign(bytes, keys))));
         Reply chunked;
         for (std::size_t at = 0; at < bytes.size(); at += 256u << 10)
           chunked.chunks.push_back(bytes.substr(at, 256u << 10));
         site.script.on("GET", "/paquet.tar.zst", chunked);
         set_disk_room(3u << 19);
       },
       "espace disque insuffisant pour la mise à jour : ", 1},
  };
  int expected_off = 0;
  for (const auto& c : cases) {
    set_disk_room(std::nullopt);
    c.serve();
    LogCapture logged(log::main());
    auto done = run(updater()->install_update());
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << c.name << ": " << done.error();
    EXPECT_EQ(logged.lines(), std::vector<std::string>{"warning installation de la mise à jour : " + done.error()})
        << c.name;
    expected_off += c.gpu_off;
    EXPECT_EQ(gpu_off, expected_off) << c.name;
    EXPECT_EQ(restarts, 0) << c.name;
    EXPECT_EQ(read_text(tree.program()), "programme 0.5.0") << c.name;
    EXPECT_FALSE(fs::exists(tree.staging())) << c.name;
    EXPECT_FALSE(fs::exists(tree.previous())) << c.name;
    EXPECT_TRUE(fs::is_empty(core->local_dir / "telechargements")) << c.name;
  }
}

// The package's address may redirect, but never off https: the clear copy is
// not fetched and then refused, it is never asked for.
TEST_F(UpdateTest, APackageRedirectedToHttpIsNeverFetched) {
  const auto bytes = package("programme 0.6.0");
  std::atomic<int> clear_requests{0};
  devhub::Handlers handlers;
  handlers.http = [&](const devhub::Request&) {
    ++clear_requests;
    return Reply::text(200, bytes, "application/octet-stream");
  };
  auto clear = devhub::Server::start({}, std::move(handlers));
  ASSERT_TRUE(clear) << clear.error();
  const std::string clear_url = "http://127.0.0.1:" + std::to_string((*clear)->port()) + "/paquet.tar.zst";

  site.script.on("GET", "/latest.json", Reply::json(200, record("0.6.0", release::sign(bytes, keys))));
  site.script.on("GET", "/paquet.tar.zst", Reply::text(302, "").with_header("Location", clear_url));
  auto done = run(updater()->install_update());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "redirection refusée (https uniquement) : http");
  EXPECT_EQ(requests("/paquet.tar.zst"), 1u);
  EXPECT_EQ(clear_requests, 0);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(read_text(tree.program()), "programme 0.5.0");

  // A release record redirected to http is refused the same way.
  site.script.on("GET", "/latest.json", Reply::text(307, "").with_header("Location", clear_url));
  auto check = run(updater()->check_update());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "redirection refusée (https uniquement) : http");
  EXPECT_EQ(clear_requests, 0);
  (*clear)->stop();
}

TEST_F(UpdateTest, AStalledDownloadEndsAfterAMinuteWithoutBytes) {
  serve_release("0.6.0", "programme 0.6.0");
  Reply stall = Reply::text(200, package("programme 0.6.0"), "application/octet-stream");
  stall.stall_after_headers = true;
  site.script.on("GET", "/paquet.tar.zst", stall);
  std::optional<Status> done;
  asio::co_spawn(io, updater()->install_update(), [&](std::exception_ptr, Status s) { done = s; });
  ASSERT_TRUE(testing::drive_until(io, [&] { return requests("/paquet.tar.zst") == 1 && clock.sleepers() == 1; }));
  clock.advance(io, stall_limit - 1s);
  EXPECT_FALSE(done);
  clock.advance(io, 1s);
  ASSERT_TRUE(testing::drive_until(io, [&] { return done.has_value(); }));
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error(), "téléchargement de la mise à jour bloqué : rien reçu depuis 60 s");
  EXPECT_EQ(read_text(tree.program()), "programme 0.5.0");
  EXPECT_TRUE(fs::is_empty(core->local_dir / "telechargements"));
  // The next installation is not refused as if this one still ran.
  serve_release("0.6.0", "programme 0.6.0");
  auto again = run(updater()->install_update());
  EXPECT_TRUE(again) << again.error();
}

// A server that trickles a byte every 20 s never stalls for a minute; the
// installation still ends a minute after the head, not never.
TEST_F(UpdateTest, ATricklingDownloadEndsAfterAMinuteOfTooLittle) {
  serve_release("0.6.0", "programme 0.6.0");
  Reply trickle = Reply::text(200, "", "application/octet-stream");
  for (char c : package("programme 0.6.0")) trickle.chunks.emplace_back(1, c);
  auto released = std::make_shared<std::atomic<std::size_t>>(1);
  auto asked = std::make_shared<std::atomic<std::size_t>>(0);
  trickle.chunk_gate = [released, asked](std::size_t i) {
    *asked = std::max(asked->load(), i);
    return i < released->load();
  };
  site.script.on("GET", "/paquet.tar.zst", trickle);
  const auto part = core->local_dir / "telechargements" / "mise-a-jour.tar.zst.part";
  std::optional<Status> done;
  asio::co_spawn(io, updater()->install_update(), [&](std::exception_ptr, Status s) { done = s; });
  ASSERT_TRUE(testing::drive_until(io, [&] { return fs::exists(part) && clock.sleepers() == 1; }));
  for (std::size_t sent = 1; sent <= 2; ++sent) {
    ASSERT_TRUE(testing::drive_until(io, [&] { return *asked >= sent; }));  // byte sent-1 went out
    clock.advance(io, 20s);
    EXPECT_FALSE(done);
    *released = sent + 1;
  }
  clock.advance(io, 19s);
  EXPECT_FALSE(done);
  clock.advance(io, 1s);
  ASSERT_TRUE(testing::drive_until(io, [&] { return done.has_value(); }));
  ASSERT_FALSE(*done);
  EXPECT_TRUE(done->error().starts_with("téléchargement de la mise à jour ")) << done->error();
  EXPECT_EQ(read_text(tree.program()), "programme 0.5.0");
  EXPECT_TRUE(fs::is_empty(core->local_dir / "telechargements"));
}

TEST_F(UpdateTest, AProgramRunFromItsBuildFolderChecksButDoesNotInstall) {
  links.installed.reset();
  links.program = dir.path / "build" / "velmora-launcher";
  serve_release("0.6.0", "programme 0.6.0");
  auto version = run(updater()->check_update());
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, "0.6.0");
  LogCapture logged(log::main());
  auto done = run(updater()->install_update());
  ASSERT_FALSE(done);
  EXPECT_EQ(logged.lines(), std::vector<std::string>{"warning installation de la mise à jour : " + done.error()});
  EXPECT_EQ(done.error(),
            "ce launcher n'a pas été installé avec « make install » (il "
            "tourne depuis " +
                (dir.path / "build").string() + "). Installez la version 0.6.0 à la main.");
  EXPECT_EQ(gpu_off, 0);
  EXPECT_EQ(requests("/paquet.tar.zst"), 0u);
}

TEST_F(UpdateTest, ASecondInstallationIsRefusedWhileOneRuns) {
  serve_release("0.6.0", "programme 0.6.0");
  auto bytes = package("programme 0.6.0");
  auto gate = std::make_shared<Gate>();
  site.script.on("GET", "/paquet.tar.zst", [gate, bytes](const devhub::Request&) {
    gate->wait();
    return Reply::text(200, bytes, "application/octet-stream");
  });
  std::optional<Status> first;
  asio::co_spawn(io, updater()->install_update(), [&](std::exception_ptr, Status s) { first = s; });
  ASSERT_TRUE(testing::drive_until(io, [&] { return gate->someone_waits(); }));

  auto second = run(updater()->install_update());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "une mise à jour est déjà en cours d'installation");

  gate->open();
  ASSERT_TRUE(testing::drive_until(io, [&] { return first.has_value(); }));
  ASSERT_TRUE(*first) << first->error();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(gpu_off, 1);
}

}  // namespace
}  // namespace velmora::update
