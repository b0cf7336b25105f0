// Installing the services from a local HTTPS release server, for each kind and
// each platform's layout. The test thread runs the io_context.
#include "gpu/runtime/runtime.h"
#include "support/fixture_archive.h"

#include "support/drive.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace velmora::gpu::runtime {
namespace {

namespace fs = std::filesystem;
using devhub::Reply;
using testing::FixtureEntry;
using testing::make_archive;
using testing::read_text;

// Each test gets a temporary root named after the test and the process id, and a scripted HTTPS
// server whose base hosts both release addresses. It starts with the Windows layout. Installs run
// on io, and blocking work runs on a pool of two threads.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    http = site.client(io.get_executor());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root =
        fs::temp_directory_path() / (std::string("velmora-install-") + info->name() + "-" + std::to_string(::getpid()));
    // Any folder left by an earlier run under the same name is removed first.
    fs::remove_all(root);
    fs::create_directories(root / "local");
    releases.ollama_base = base() + "/ollama";
    releases.comfy_base = base() + "/comfy";
    use(windows_layout(releases));
  }
  // Teardown order: drop the client, let pending handlers finish, join the pool, then delete the
  // folder.
  ~InstallTest() override {
    http.reset();
    ManualClock::settle(io);
    blocking.join();
    fs::remove_all(root);
  }

  std::string base() const { return site.base(); }
  // Rebinds links to the given layout and to every fixture hook. Cases that switch layout call it
  // again.
  void use(PlatformLayout layout) {
    links.local_dir = root / "local";
    links.layout = std::move(layout);
    links.download.http = http;
    links.download.blocking = blocking.get_executor();
    links.download.clock = &clock;
    // Progress may be reported from the pool threads, so the list is guarded. Tests expect a
    // finished install to show nullopt last.
    links.download.show = [this](std::optional<Progress> p) {
      std::lock_guard lock(shows_mutex);
      shows.push_back(std::move(p));
    };
    // The current disk function is read under its mutex, so set_disk can swap it while an install
    // runs.
    links.download.free_space = [this](const fs::path& at) {
      std::lock_guard lock(disk_mutex);
      return disk(at);
    };
    // Free inodes always read as 2^40.
    links.free_inodes = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); };
  }
  void set_disk(std::function<std::optional<std::uint64_t>(const fs::path&)> reading) {
    std::lock_guard lock(disk_mutex);
    disk = std::move(reading);
  }
  // The download is kept as local/telechargements/<row's archive name>.
  fs::path archive_of(std::string_view kind) const {
    return links.local_dir / "telechargements" / links.layout.of(kind).archive;
  }
  // Serves the archive at the kind's release address, with ranges.
  void publish(std::string_view kind, const fs::path& archive) {
    const std::string bytes = read_text(archive);
    // The route is the row's url with the server base removed. For a url of base() +
    // "/ollama/file.zip", the route is "/ollama/file.zip".
    const std::string path = links.layout.of(kind).url.substr(base().size());
    script.on("GET", path, [bytes](const devhub::Request& r) { return devhub::range_reply(r, bytes); });
  }

  Status install(std::string kind) {
    std::optional<Status> result;
    // An exception from the coroutine becomes the failure "exception".
    asio::co_spawn(io, install_runtime(std::move(kind), links), [&result](std::exception_ptr e, Status status) {
      result = e ? Status(fail("exception")) : std::move(status);
    });
    // The io_context is driven for up to 60 s. A result still unset after that is returned as
    // "still running".
    testing::drive_until(
        io, [&] { return result.has_value(); }, std::chrono::seconds(60));
    return result.value_or(fail("still running"));
  }
  std::vector<std::optional<Progress>> shown() {
    std::lock_guard lock(shows_mutex);
    return shows;
  }
  void forget_shows() {
    std::lock_guard lock(shows_mutex);
    shows.clear();
  }
  // Counts every request the site has recorded since the fixture started.
  std::size_t requests() const { return recorder.journal().requests.size(); }

  asio::io_context io;
  asio::thread_pool blocking{2};
  ManualClock clock;
  testing::ScriptedHttpsServer site;
  devhub::RouteScript& script = site.script;
  devhub::Recorder& recorder = site.recorder;
  std::shared_ptr<net::HttpClient> http;
  fs::path root;
  Releases releases;
  InstallLinks links;
  std::mutex shows_mutex;
  std::vector<std::optional<Progress>> shows;
  // The volume's free bytes as the installation reads them: plenty unless a test says otherwise.
  std::mutex disk_mutex;
  std::function<std::optional<std::uint64_t>(const fs::path&)> disk = [](const fs::path&) {
    return std::optional<std::uint64_t>(std::uint64_t(1) << 40);
  };
};

// A tree under the top folder that the Windows image row expects, including the python_embeded
// folder its installed check looks at.
const std::vector<FixtureEntry> comfy_entries = {
    {"ComfyUI_windows_portable/python_embeded/python.exe", "MZ", 0755},
    {"ComfyUI_windows_portable/python_embeded/python312.dll", "dll"},
    {"ComfyUI_windows_portable/ComfyUI/main.py", "print()"},
    FixtureEntry::dir("ComfyUI_windows_portable/ComfyUI/models/"),
};

struct LayoutCase {
  std::string name;
  bool linux_layout;
  std::string kind;
  std::string format, filter, options;
  std::vector<FixtureEntry> entries;
  std::string program;  // relative to the local folder, must be executable
};

TEST_F(InstallTest, EachKindAndLayoutInstallsFromItsRelease) {
  const std::vector<LayoutCase> cases = {
      {"Windows Ollama zip",
       false,
       "llm",
       "zip",
       "",
       "zip:compression=deflate",
       {{"ollama.exe", "MZ", 0755}, {"lib\\ollama\\ggml-cuda.dll", "dll"}},
       "runtime/ollama/ollama.exe"},
      {"Windows ComfyUI 7z", false, "image", "7zip", "", "7zip:compression=lzma2", comfy_entries,
       "runtime/ComfyUI_windows_portable/python_embeded/python.exe"},
      {"Linux Ollama tar.zst",
       true,
       "llm",
       "pax",
       "zstd",
       "",
       {{"bin/ollama", "ELF", 0755},
        {"lib/ollama/libggml.so", "so"},
        FixtureEntry::link("lib/ollama/libggml.so.0", "libggml.so")},
       "runtime/ollama/bin/ollama"},
      {"Linux Ollama gzip tar",
       true,
       "llm",
       "ustar",
       "gzip",
       "",
       {{"bin/ollama", "ELF", 0755}},
       "runtime/ollama/bin/ollama"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty local folder, so an earlier case's install cannot count as
    // installed.
    fs::remove_all(root / "local");
    forget_shows();
    use(c.linux_layout ? linux_layout(releases) : windows_layout(releases));
    const auto& row = links.layout.of(c.kind);
    // The archive is built under root, not in telechargements, so the install must download it
    // from the row's url.
    make_archive(root / row.archive, c.format, c.filter, c.entries, c.options);
    publish(c.kind, root / row.archive);

    ASSERT_TRUE(install(c.kind));
    EXPECT_TRUE(runtime_installed(links.local_dir, links.layout, c.kind));
    // The program must have the owner-exec bit set after unpacking.
    EXPECT_NE(fs::status(links.local_dir / c.program).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(archive_of(c.kind)));
    // The staging folder "<unpack_dir>.part" beside the unpack folder, for example
    // runtime/ollama.part, is gone after a success.
    EXPECT_FALSE(
        fs::exists(links.local_dir / row.unpack_dir.parent_path() / (row.unpack_dir.filename().string() + ".part")));
    const auto progress = shown();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::nullopt);
    // The unpack label was shown with zero counts at some point during the install.
    EXPECT_NE(std::find(progress.begin(), progress.end(), std::optional(Progress{row.unpack_label, 0, 0})),
              progress.end());

    // Installed: nothing is fetched, unpacked or shown.
    const auto fetched = requests();
    forget_shows();
    // The second install finds the service installed, so it fetches nothing and shows nothing.
    ASSERT_TRUE(install(c.kind));
    EXPECT_EQ(requests(), fetched);
    EXPECT_TRUE(shown().empty());
  }
}

TEST_F(InstallTest, LinuxNeverInstallsTheImageService) {
  use(linux_layout(releases));
  // The Linux layout refuses the image kind with its unavailable text before any request is made.
  auto result = install("image");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ComfyUI portable n'existe pas pour Linux");
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(runtime_installed(links.local_dir, links.layout, "image"));
}

TEST_F(InstallTest, AnArchiveLeftBeforeIsUnpackedWithoutDownload) {
  fs::create_directories(archive_of("llm").parent_path());
  // The archive is placed directly in telechargements, so the install unpacks it without a
  // request.
  make_archive(archive_of("llm"), "zip", "", {{"ollama.exe", "MZ", 0755}});
  ASSERT_TRUE(install("llm"));
  EXPECT_EQ(requests(), 0u);
  const std::vector<std::optional<Progress>> expected = {Progress{"Décompression d'Ollama…", 0, 0}, std::nullopt};
  EXPECT_EQ(shown(), expected);
  EXPECT_FALSE(fs::exists(archive_of("llm")));
}

// Nothing of an archive without the installed test is put in place.
TEST_F(InstallTest, AnotherTopFolderIsAnIncompleteInstallation) {
  fs::create_directories(archive_of("image").parent_path());
  // The top folder differs from the expected one. The unpack finishes, but the installed check
  // fails, and the archive, the unpacked folder and runtime.part are all removed.
  make_archive(archive_of("image"), "7zip", "", {{"ComfyUI_autre/python_embeded/python.exe", "MZ", 0755}});
  auto result = install("image");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "installation incomplète");
  EXPECT_FALSE(fs::exists(archive_of("image")));
  EXPECT_EQ(shown().back(), std::nullopt);
  EXPECT_FALSE(fs::exists(links.local_dir / "runtime/ComfyUI_autre"));
  EXPECT_FALSE(fs::exists(links.local_dir / "runtime.part"));
}

TEST_F(InstallTest, ACorruptArchiveIsDeletedAndFetchedAgain) {
  fs::create_directories(archive_of("image").parent_path());
  std::ofstream(archive_of("image"), std::ios::binary) << "7z\xBC\xAF\x27\x1C" << std::string(4096, 'x');
  auto result = install("image");
  ASSERT_FALSE(result);
  // A reader failure on the image archive gets the "décompression de ComfyUI : " prefix followed
  // by the reader's own text.
  EXPECT_TRUE(result.error().starts_with("décompression de ComfyUI : ")) << result.error();
  EXPECT_GT(result.error().size(), std::string("décompression de ComfyUI : ").size());
  EXPECT_FALSE(fs::exists(archive_of("image")));
  // In this case the last shown value is the unpack label, not nullopt.
  EXPECT_EQ(shown().back(), std::optional(Progress{"Décompression de ComfyUI…", 0, 0}));

  // The Ollama reader's text comes unchanged.
  std::ofstream(archive_of("llm"), std::ios::binary) << "PK\x03\x04" << std::string(100, 'x');
  auto llm = install("llm");
  ASSERT_FALSE(llm);
  // The llm reader's error comes without that prefix, and the bad archive is still deleted.
  EXPECT_FALSE(llm.error().starts_with("décompression"));
  EXPECT_FALSE(fs::exists(archive_of("llm")));

  // The next attempt downloads a good copy.
  make_archive(root / "good.7z", "7zip", "", comfy_entries);
  publish("image", root / "good.7z");
  ASSERT_TRUE(install("image"));
  // Only the good copy was downloaded; the earlier failures fetched nothing.
  EXPECT_EQ(requests(), 1u);
}

TEST_F(InstallTest, ReleaseHostAnswering404) {
  // Nothing is published, so the release route answers 404. The error combines the download label
  // and "HTTP 404", and no archive is left behind.
  auto result = install("llm");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "téléchargement de Ollama (environ 1,5 Go) : HTTP 404");
  EXPECT_FALSE(fs::exists(archive_of("llm")));
}

TEST_F(InstallTest, APinnedDigestIsCheckedBeforeUnpacking) {
  make_archive(root / "o.zip", "zip", "", {{"ollama.exe", "MZ", 0755}});
  publish("llm", root / "o.zip");
  links.layout.llm.sha256 = std::string(64, '0');
  // The digest is checked after the download and before unpacking. A mismatch deletes the archive
  // and installs nothing.
  auto wrong = install("llm");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "empreinte SHA-256 inattendue pour ollama-windows-amd64.zip");
  EXPECT_FALSE(fs::exists(archive_of("llm")));
  EXPECT_FALSE(runtime_installed(links.local_dir, links.layout, "llm"));

  // sha256sum of the fixture, upper case as a configuration may give it.
  FILE* pipe = ::popen(("sha256sum '" + (root / "o.zip").string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char hex[65] = {};
  ASSERT_EQ(std::fread(hex, 1, 64, pipe), 64u);
  ::pclose(pipe);
  std::string upper(hex);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  links.layout.llm.sha256 = upper;
  // The upper-case digest is accepted, so the comparison ignores case.
  ASSERT_TRUE(install("llm"));
}

// Archives whose links lead out of the destination once unpacked, or whose
// entries take more than the row allows: bad data, deleted, nothing left.
TEST_F(InstallTest, ArchivesThatEscapeOrExplodeAreDeletedAndLeaveNothing) {
  // 1 MiB is 1,048,576 bytes. Each case caps the llm row at 2 MiB unpacked and 1000 entries.
  constexpr std::uint64_t mib = 1u << 20;
  // The installed test first, then chains of folders no entry names.
  std::vector<FixtureEntry> implicit_folders = {{"bin/ollama", "ELF", 0755}};
  for (int i = 0; i < 100; ++i) {
    std::string name = "lib/" + std::to_string(i);
    for (int level = 0; level < 60; ++level) name += "/d";
    implicit_folders.emplace_back(name + "/f");
  }
  std::string deep;
  // "a/" repeated 20,000 times, then "f"; the refusal quotes the path from its start.
  for (int level = 0; level < 20'000; ++level) deep += "a/";
  deep += "f";
  std::vector<FixtureEntry> dots = {{"bin/ollama", "ELF", 0755}};
  // One file plus 1000 copies of "./", which makes 1001 entries against a cap of 1000.
  dots.resize(1001, FixtureEntry::dir("./"));
  struct Case {
    std::string name;
    bool linux_layout;
    std::string format, filter;
    std::vector<FixtureEntry> entries;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"Linux tar.zst, a chain and a hard link through it",
       true,
       "pax",
       "zstd",
       {{"bin/ollama", "ELF", 0755},
        FixtureEntry::link("L", "d/.."),
        FixtureEntry::link("d", "."),
        FixtureEntry::hard("stolen", "L/secret.txt")},
       "chemin refusé dans l'archive : "},
      {"Windows zip, a two-level chain",
       false,
       "zip",
       "",
       {{"ollama.exe", "MZ", 0755},
        FixtureEntry::link("L", "d/d2/../.."),
        FixtureEntry::link("d", "."),
        FixtureEntry::link("d2", ".")},
       "chemin refusé dans l'archive : L -> d/d2/../.."},
      {"Linux tar.zst expanding past its cap",
       true,
       "pax",
       "zstd",
       {{"bin/ollama", "ELF", 0755}, {"lib/ollama/zeros", std::string(3 * mib, '\0')}},
       "archive refusée : plus de 2 Mio une fois décompressée"},
      {"Linux tar.zst, folders it never names past its cap",
       true,
       "pax",
       "zstd",
       implicit_folders,
       "archive refusée : plus de 2 Mio une fois décompressée"},
      {"Linux tar.zst, a path 20,000 folders deep",
       true,
       "pax",
       "zstd",
       {{"bin/ollama", "ELF", 0755}, {deep, "x"}},
       "chemin refusé dans l'archive : a/a/a/"},
      {"Windows zip, a path 20,000 folders deep", false, "zip", "", {{deep, "x"}}, "chemin refusé dans l'archive : a/a/a/"},
      {"Linux tar.zst, a flood of ./", true, "pax", "zstd", dots, "archive refusée : plus de 1000 entrées"},
      {"Linux tar.zst, a hard link to a folder",
       true,
       "pax",
       "zstd",
       {{"bin/ollama", "ELF", 0755}, FixtureEntry::hard("b", "bin")},
       "chemin refusé dans l'archive : b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(links.local_dir);
    use(c.linux_layout ? linux_layout(releases) : windows_layout(releases));
    // The caps are set after use(), which resets the layout for each case.
    links.layout.llm.max_unpacked = 2 * mib;
    links.layout.llm.max_entries = 1000;
    fs::create_directories(archive_of("llm").parent_path());
    make_archive(archive_of("llm"), c.format, c.filter, c.entries);
    // Beside the staging folder, where the chain leads.
    fs::create_directories(links.local_dir / "runtime");
    std::ofstream(links.local_dir / "runtime/secret.txt") << "secret";

    auto result = install("llm");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    EXPECT_FALSE(fs::exists(archive_of("llm")));
    EXPECT_FALSE(fs::exists(links.local_dir / "runtime/ollama"));
    EXPECT_FALSE(fs::exists(links.local_dir / "runtime/ollama.part"));
    EXPECT_FALSE(runtime_installed(links.local_dir, links.layout, "llm"));
    // A link count of 1 shows that no entry became a hard link to the secret file.
    EXPECT_EQ(fs::hard_link_count(links.local_dir / "runtime/secret.txt"), 1u);
    // The archive was placed in advance, so none of these cases makes a request.
    EXPECT_EQ(requests(), 0u);
  }
}

TEST_F(InstallTest, TheReleaseDownloadIsCapped) {
  // Store compression keeps the archive above 5000 bytes, which is over the 1000-byte cap.
  make_archive(root / "o.zip", "zip", "", {{"ollama.exe", std::string(5000, 'M'), 0755}}, "zip:compression=store");
  publish("llm", root / "o.zip");
  links.layout.llm.max_archive = 1000;
  auto result = install("llm");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "téléchargement de Ollama (environ 1,5 Go) refusé : plus de 1000 octets");
  // The refused download leaves nothing in telechargements, not even a partial file.
  EXPECT_TRUE(fs::is_empty(archive_of("llm").parent_path()));

  links.layout.llm.max_archive = 1u << 20;
  ASSERT_TRUE(install("llm"));
}

// The volume lacks room for the reserve: the unpacking stops before writing,
// the archive (not at fault) stays, and the next attempt uses it.
TEST_F(InstallTest, AShortDiskStopsTheUnpackingAndKeepsTheArchive) {
  fs::create_directories(archive_of("llm").parent_path());
  make_archive(archive_of("llm"), "zip", "", {{"ollama.exe", "MZ", 0755}});
  std::vector<fs::path> asked;
  // The disk reports the reserve plus 1 MiB, which falls short, so unpacking stops before writing.
  // The free space was asked once, for runtime/ollama.part.
  set_disk([&asked](const fs::path& at) {
    asked.push_back(at);
    return std::optional<std::uint64_t>(download::free_space_reserve + (1u << 20));
  });
  auto result = install("llm");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("espace disque insuffisant pour décompresser : ")) << result.error();
  EXPECT_TRUE(fs::exists(archive_of("llm")));
  EXPECT_FALSE(fs::exists(links.local_dir / "runtime/ollama.part"));
  EXPECT_FALSE(runtime_installed(links.local_dir, links.layout, "llm"));
  EXPECT_EQ(asked, std::vector<fs::path>{links.local_dir / "runtime/ollama.part"});

  set_disk([](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); });
  // With room restored, the kept archive is unpacked without a download.
  ASSERT_TRUE(install("llm"));
  EXPECT_EQ(requests(), 0u);
}

// Checks the configured Windows rows: https addresses, file names, installed paths and the image
// arguments. It also checks that the host layout marks the image kind unavailable.
TEST(ServiceLayouts, WindowsRowsAreThePublishedOnes) {
  const auto layout = windows_layout(configured_releases());
  EXPECT_TRUE(layout.llm.url.starts_with("https://"));
  EXPECT_TRUE(layout.llm.url.ends_with("/ollama-windows-amd64.zip"));
  EXPECT_TRUE(layout.image.url.ends_with("/ComfyUI_windows_portable_nvidia.7z"));
  EXPECT_EQ(layout.llm.installed, fs::path("runtime/ollama/ollama.exe"));
  EXPECT_EQ(layout.image.installed, fs::path("runtime/ComfyUI_windows_portable/python_embeded"));
  EXPECT_EQ(layout.image.arguments.at(1), "ComfyUI\\main.py");
  const auto host = host_layout();
  EXPECT_TRUE(host.llm.url.ends_with("/ollama-linux-amd64.tar.zst"));
  EXPECT_EQ(host.llm.executable, fs::path("runtime/ollama/bin/ollama"));
  EXPECT_TRUE(host.image.unavailable.has_value());
}

}  // namespace
}  // namespace velmora::gpu::runtime
