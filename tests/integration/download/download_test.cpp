// download_file against a local HTTPS release server on 127.0.0.1: the test
// thread runs the io_context; time moves only when the test moves it.
#include "download/download.h"
#include "download/part_file.h"

#include "app/links.h"
#include "support/drive.h"
#include "support/files.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace velmora::download {
namespace {

using velmora::testing::read_text;

namespace fs = std::filesystem;
using devhub::Reply;

std::string content(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return out;
}

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

Reply partial_reply(const std::string& whole, std::size_t from, std::size_t start_label) {
  Reply reply = Reply::text(206, whole.substr(from), "application/octet-stream");
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start_label) + "-" +
                                                  std::to_string(whole.size() - 1) + "/" +
                                                  std::to_string(whole.size()));
  return reply;
}

// Each now() is one step later: chunk arrivals are spaced by `step` of virtual time.
class StepClock final : public Clock {
 public:
  explicit StepClock(Duration step) : step_(step) {}
  [[nodiscard]] SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    ++calls_;
    now_ += step_;
    return now_;
  }
  [[nodiscard]] std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] WallTime wall_now() const override { return WallTime{}; }
  Task<void> sleep_for(Duration d) override { co_await parked_.sleep_for(d); }

 private:
  Duration step_;
  mutable std::mutex mutex_;
  mutable SteadyTime now_{};
  mutable std::size_t calls_ = 0;
  ManualClock parked_;  // never advanced: only the stall watch sleeps here
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    http = site.client(io.get_executor());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() /
          (std::string("velmora-download-") + info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    links.http = http;
    links.blocking = blocking.get_executor();
    links.clock = &clock;
    links.show = [this](std::optional<Progress> p) {
      std::lock_guard lock(shows_mutex);
      shows.push_back(std::move(p));
    };
    links.free_space = [this](const fs::path& at) -> std::optional<std::uint64_t> {
      EXPECT_EQ(at, dir);
      std::lock_guard lock(disk_mutex);
      if (!disk_room) return std::optional<std::uint64_t>(std::uint64_t(1) << 40);
      // A volume that our partial file fills.
      std::error_code ec;
      const auto used = fs::exists(part()) ? fs::file_size(part(), ec) : 0;
      return free_space_reserve + *disk_room - std::min(used, *disk_room);
    };
  }
  ~DownloadTest() override {
    http.reset();
    ManualClock::settle(io);
    blocking.join();
    fs::remove_all(dir);
  }

  std::string url(const std::string& path = "/file") const { return site.base() + path; }
  fs::path dest() const { return dir / "archive.zip"; }
  fs::path part() const { return dir / "archive.zip.part"; }

  bool run_until(const std::function<bool()>& done) { return testing::drive_until(io, done); }

  // Starts a download; `result` is set when it ends.
  void start(std::optional<Status>& result, std::optional<std::string> authorization = std::nullopt,
             std::string address = "", std::optional<std::uint64_t> max_bytes = std::nullopt) {
    if (address.empty()) address = url();
    asio::co_spawn(
        io, download_file(links, std::move(authorization), address, dest(), "Test", max_bytes),
        [&result](std::exception_ptr e, Status status) { result = e ? Status(fail("exception")) : std::move(status); });
  }
  Status download(std::optional<std::string> authorization = std::nullopt, std::string address = "",
                  std::optional<std::uint64_t> max_bytes = std::nullopt) {
    std::optional<Status> result;
    start(result, std::move(authorization), std::move(address), max_bytes);
    EXPECT_TRUE(run_until([&] { return result.has_value(); }));
    return result.value_or(fail("still running"));
  }

  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : recorder.journal().requests) out.push_back(r.header("Range"));
    return out;
  }
  std::vector<std::optional<Progress>> shown() {
    std::lock_guard lock(shows_mutex);
    return shows;
  }

  asio::io_context io;
  asio::thread_pool blocking{2};
  ManualClock clock;
  testing::ScriptedHttpsServer site;
  devhub::RouteScript& script = site.script;
  devhub::Recorder& recorder = site.recorder;
  std::shared_ptr<net::HttpClient> http;
  fs::path dir;
  DownloadLinks links;
  std::mutex shows_mutex;
  std::vector<std::optional<Progress>> shows;
  // Set: the volume has this much room above the reserve, less the partial file.
  std::mutex disk_mutex;
  std::optional<std::uint64_t> disk_room;
};

struct EdgeCase {
  std::string name;
  std::optional<std::string> partial;              // the partial file before the first call
  std::vector<Reply> replies;                      // in order; the last repeats
  std::vector<std::string> results;                // per call: "" for success, else the error text
  std::vector<std::optional<std::string>> ranges;  // the Range header of each request
  std::optional<std::string> destination;          // the file at the end, if any
  std::optional<std::string> left_partial;         // the partial file at the end, if any
};

TEST_F(DownloadTest, EdgeCasesOfResumingAndStatuses) {
  const std::string whole = content(100, 'a');
  const std::string longer = content(120, 'A');
  Reply cut = Reply::text(200, whole, "application/octet-stream");
  cut.cut_after = 70;
  Reply no_length;
  no_length.chunks = {"abc", "def"};
  Reply complete = Reply::text(416, "").with_header("Content-Range", "bytes */100");
  Reply changed = Reply::text(416, "").with_header("Content-Range", "bytes */120");
  const std::vector<EdgeCase> cases = {
      {"100-byte 200", std::nullopt, {Reply::text(200, whole)}, {""}, {std::nullopt}, whole, std::nullopt},
      {"40 + 60 resumed",
       whole.substr(0, 40),
       {partial_reply(whole, 40, 40)},
       {""},
       {"bytes=40-"},
       whole,
       std::nullopt},
      {"200 ignoring Range", std::string(40, 'x'), {Reply::text(200, whole)}, {""}, {"bytes=40-"}, whole, std::nullopt},
      {"416, complete", whole, {complete}, {""}, {"bytes=100-"}, whole, std::nullopt},
      {"416, remote file changed",
       whole,
       {changed, Reply::text(200, longer)},
       {""},
       {"bytes=100-", std::nullopt},
       longer,
       std::nullopt},
      {"416 on a fresh start",
       whole,
       {changed},
       {"téléchargement de Test : HTTP 416"},
       {"bytes=100-", std::nullopt},
       std::nullopt,
       std::nullopt},
      {"no length", std::nullopt, {no_length}, {""}, {std::nullopt}, "abcdef", std::nullopt},
      {"short body, then resumed",
       std::nullopt,
       {cut, partial_reply(whole, 70, 70)},
       {"téléchargement de Test interrompu", ""},
       {std::nullopt, "bytes=70-"},
       whole,
       std::nullopt},
      {"206 at the wrong offset",
       whole.substr(0, 40),
       {partial_reply(whole, 0, 0), Reply::text(200, whole)},
       {""},
       {"bytes=40-", std::nullopt},
       whole,
       std::nullopt},
      {"206 without Content-Range",
       whole.substr(0, 40),
       {Reply::text(206, whole.substr(40)), Reply::text(206, whole)},
       {"téléchargement de Test : HTTP 206"},
       {"bytes=40-", std::nullopt},
       std::nullopt,
       std::nullopt},
      {"404",
       whole.substr(0, 40),
       {Reply::text(404, "absent")},
       {"téléchargement de Test : HTTP 404"},
       {"bytes=40-"},
       std::nullopt,
       whole.substr(0, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest());
    fs::remove(part());
    recorder.clear();
    shows.clear();
    script.on_sequence("GET", "/file", c.replies);
    if (c.partial) write_file(part(), *c.partial);
    for (const auto& expected : c.results) {
      auto result = download();
      EXPECT_EQ(result ? std::string() : result.error(), expected);
    }
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(fs::exists(dest()) ? std::optional(read_text(dest())) : std::nullopt, c.destination);
    EXPECT_EQ(fs::exists(part()) ? std::optional(read_text(part())) : std::nullopt, c.left_partial);
    // Time never moved: no progress before the clearing of a success; a 416
    // that completes and the failures leave the progress alone.
    const auto progress = shown();
    const bool cleared = c.results.back().empty() && c.name != "416, complete";
    EXPECT_EQ(progress,
              cleared ? std::vector<std::optional<Progress>>{std::nullopt} : std::vector<std::optional<Progress>>{});
  }
}

TEST_F(DownloadTest, AFileLargerThanItsCapIsRefusedAndItsPartialFileDropped) {
  const std::string whole = content(100, 'a');
  Reply unannounced;  // chunked: the cap is met while it arrives
  for (std::size_t at = 0; at < 100; at += 20) unannounced.chunks.push_back(whole.substr(at, 20));
  struct Case {
    std::string name;
    std::optional<std::string> partial;
    Reply reply;
    std::uint64_t cap;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"announced", std::nullopt, Reply::text(200, whole), 99, "téléchargement de Test refusé : plus de 99 octets"},
      {"announced, resumed", whole.substr(0, 40), partial_reply(whole, 40, 40), 99,
       "téléchargement de Test refusé : plus de 99 octets"},
      {"not announced", std::nullopt, unannounced, 50, "téléchargement de Test refusé : plus de 50 octets"},
      {"exactly the cap", std::nullopt, Reply::text(200, whole), 100, ""},
      {"exactly the cap, not announced", std::nullopt, unannounced, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest());
    fs::remove(part());
    script.on("GET", "/file", c.reply);
    if (c.partial) write_file(part(), *c.partial);
    auto result = download(std::nullopt, "", c.cap);
    EXPECT_EQ(result ? std::string() : result.error(), c.result);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(fs::exists(dest()), c.result.empty());
  }
}

TEST_F(DownloadTest, TheVolumeKeepsItsReserve) {
  constexpr std::size_t mib = 1u << 20;
  const std::string whole = content(3 * mib, 'a');
  Reply unannounced;
  for (std::size_t at = 0; at < whole.size(); at += mib / 4) unannounced.chunks.push_back(whole.substr(at, mib / 4));

  // Announced and too large: refused before a byte is written; a partial file stays for later.
  disk_room = 2 * mib;
  write_file(part(), whole.substr(0, 40));
  script.on("GET", "/file", partial_reply(whole, 40, 40));
  auto announced = download();
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error(),
            "espace disque insuffisant pour Test : il manque 1 Mio (1 Gio libres, 1 Gio à garder libres)");
  EXPECT_EQ(read_text(part()), whole.substr(0, 40));

  // Not announced: written in batches while they fit, then stopped; the partial file goes.
  fs::remove(part());
  script.on("GET", "/file", unannounced);
  auto filled = download();
  ASSERT_FALSE(filled);
  EXPECT_TRUE(filled.error().starts_with("espace disque insuffisant pour Test : ")) << filled.error();
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(dest()));

  // With room, the same body completes.
  disk_room = 4 * mib;
  ASSERT_TRUE(download());
  EXPECT_EQ(read_text(dest()), whole);
}

// A write that fails ("No space left on device", from /dev/full behind the
// partial file's name): the partial file goes, and the next call starts afresh.
TEST_F(DownloadTest, AWriteFailureDropsThePartialFile) {
  const std::string whole = content(100, 'a');
  script.on("GET", "/file", [whole](const devhub::Request& r) { return devhub::range_reply(r, whole); });
  fs::create_symlink("/dev/full", part());
  auto failed = download();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::error_code(ENOSPC, std::generic_category()).message() + " : " + part().string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
  EXPECT_TRUE(fs::exists("/dev/full"));

  ASSERT_TRUE(download());
  EXPECT_EQ(read_text(dest()), whole);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

// Writes are cut into pieces of at most write_piece: every byte lands once and
// in order, around the pieces' edges, whether the file is appended to or
// started afresh; a failing write still names its error and the file.
TEST(PartFileTest, WritesAcrossPieceEdgesLandWholeAndInOrder) {
  const fs::path dir = fs::temp_directory_path() / ("velmora-part-file-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "file.part";
  struct Case {
    std::string name;
    bool append;
    std::vector<std::size_t> writes;  // sizes, in order
  };
  const std::vector<Case> cases = {
      {"one byte short of a piece, appended", true, {write_piece - 1}},
      {"a piece exactly, afresh", false, {write_piece}},
      {"a byte past a piece, then a piece and a byte, appended", true, {write_piece + 1, write_piece + 1}},
      {"several pieces and a tail, afresh", false, {3 * write_piece + 17}},
      {"nothing, then a small write, appended", true, {0, 5}},
  };
  const std::string prefix = content(1001, 'p');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, prefix);
    std::string expected = c.append ? prefix : std::string();
    PartFile file;
    ASSERT_TRUE(file.open(path, c.append));
    char seed = 'a';
    for (std::size_t size : c.writes) {
      const std::string data = content(size, seed++);
      ASSERT_TRUE(file.write(data));
      expected += data;
    }
    ASSERT_TRUE(file.finish());
    EXPECT_EQ(read_text(path), expected);
  }

  fs::create_symlink("/dev/full", dir / "full.part");
  PartFile full;
  ASSERT_TRUE(full.open(dir / "full.part", false));
  auto failed = full.write(content(2 * write_piece + 3, 'f'));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            std::error_code(ENOSPC, std::generic_category()).message() + " : " + (dir / "full.part").string());
  full.close();
  fs::remove_all(dir);
}

TEST_F(DownloadTest, ProgressAtMostOncePer501WholeMilliseconds) {
  // A resumed body of six chunks, each 200 ms of virtual time after the last.
  StepClock steps(std::chrono::milliseconds(200));
  links.clock = &steps;
  const std::string whole = content(100, 'a');
  Reply reply;
  reply.status = 206;
  reply.headers = {{"Content-Range", "bytes 40-99/100"}};
  for (std::size_t at = 40; at < 100; at += 10) reply.chunks.push_back(whole.substr(at, 10));
  // The clock is read at the start and once the head is in, then once per
  // chunk taken: chunk i goes out after the 2 + i reads before it, so each
  // arrives alone however the machine schedules the two sides.
  reply.chunk_gate = [&steps](std::size_t i) { return steps.calls() >= 2 + i; };
  script.on("GET", "/file", reply);
  write_file(part(), whole.substr(0, 40));

  ASSERT_TRUE(download());
  // The body starts at 400 ms; chunks at 600 … 1600 ms: shown at 1000 (600
  // since the start) and 1600 (600 since the last), never at 200 or 400 since.
  // Chunked: no length, so the total is 0; the resumed 40 bytes count.
  const std::vector<std::optional<Progress>> expected = {Progress{"Test", 70, 0}, Progress{"Test", 100, 0},
                                                         std::nullopt};
  EXPECT_EQ(shown(), expected);
  EXPECT_EQ(read_text(dest()), whole);
}

TEST(ProgressThrottle, WholeMillisecondsFromTheLastWrite) {
  const SteadyTime t0{};
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const std::vector<std::pair<Duration, bool>> cases = {
      {milliseconds(0), false},       {milliseconds(500), false},
      {microseconds(500'999), false},  // 500 whole milliseconds
      {milliseconds(501), true},      {std::chrono::seconds(3), true},
  };
  for (const auto& [since, due] : cases) EXPECT_EQ(progress_due(t0, t0 + since), due) << since.count();
}

TEST_F(DownloadTest, StalledTransferEndsAfterSixtySecondsWithoutAByte) {
  Reply stalled = Reply::text(200, content(100, 'a'));
  stalled.stall_after_headers = true;
  script.on("GET", "/file", stalled);
  std::optional<Status> result;
  start(result);
  ASSERT_TRUE(run_until([&] { return fs::exists(part()); }));
  clock.advance(io, std::chrono::seconds(59));
  EXPECT_FALSE(result.has_value());
  clock.advance(io, std::chrono::seconds(1));
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "téléchargement de Test bloqué : rien reçu depuis 60 s");
  EXPECT_TRUE(fs::exists(part()));
  EXPECT_EQ(http->active_transfers(), 0u);
}

// A byte now and then keeps a transfer from stalling but would never finish
// it: 256 KiB must come within a minute of the start (or of the previous
// 256 KiB). Here one byte every 20 s, each released once the previous one went out.
TEST_F(DownloadTest, ATrickleEndsAfterAMinuteOfTooLittle) {
  using namespace std::chrono_literals;
  const std::string body = content(100, 'p');
  Reply paced = Reply::text(200, "", "application/octet-stream");
  for (char c : body) paced.chunks.emplace_back(1, c);
  auto released = std::make_shared<std::atomic<std::size_t>>(1);
  auto asked = std::make_shared<std::atomic<std::size_t>>(0);
  paced.chunk_gate = [released, asked](std::size_t i) {
    *asked = std::max(asked->load(), i);
    return i < released->load();
  };
  script.on("GET", "/file", paced);
  std::optional<Status> result;
  start(result);
  ASSERT_TRUE(run_until([&] { return fs::exists(part()) && clock.sleepers() == 1; }));
  for (std::size_t sent = 1; sent <= 2; ++sent) {
    ASSERT_TRUE(run_until([&] { return *asked >= sent; }));  // byte sent-1 went out
    clock.advance(io, 20s);
    EXPECT_FALSE(result.has_value());
    *released = sent + 1;
  }
  // 3 bytes by 40 s: the minute from the start ends at 60 s, not before.
  clock.advance(io, 19s);
  EXPECT_FALSE(result.has_value());
  clock.advance(io, 1s);
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "téléchargement de Test trop lent : moins de 256 Kio reçus en 60 s");
  EXPECT_TRUE(fs::exists(part()));  // kept for resuming
  *released = body.size();
}

TEST_F(DownloadTest, HttpsOnlyAndRedirectsStayOnHttps) {
  const std::string whole = content(100, 'a');
  script.on("GET", "/file", Reply::text(200, whole));
  script.on("GET", "/latest", Reply::text(302, "").with_header("Location", "/file"));
  script.on("GET", "/to-http",
            Reply::text(302, "").with_header("Location",
                                             "http://127.0.0.1:" + std::to_string(site.server->port()) + "/file"));

  // Followed within https, the Authorization kept on the same origin.
  ASSERT_TRUE(download("Bearer jeton", url("/latest")));
  EXPECT_EQ(read_text(dest()), whole);
  auto requests = recorder.journal().requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path(), "/file");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer jeton");

  fs::remove(dest());
  recorder.clear();
  auto refused = download(std::nullopt, url("/to-http"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "redirection refusée (https uniquement) : http");
  EXPECT_EQ(recorder.journal().requests.size(), 1u);

  auto plain = download(std::nullopt, "http://127.0.0.1:" + std::to_string(site.server->port()) + "/file");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "adresse refusée (https uniquement) : http");
  EXPECT_FALSE(fs::exists(dest()));
}

// Through Core: the snapshot's progression is cleared and "etat" pushed.
struct CountingSink final : EventSink {
  void emit(std::string_view event, const OrderedJson&) override {
    if (event == "etat") ++etats;
  }
  std::atomic<int> etats{0};
};

TEST_F(DownloadTest, SuccessThroughCoreClearsTheProgressAndPushesEtat) {
  script.on("GET", "/file", Reply::text(200, content(100, 'a')));
  auto sink = std::make_shared<CountingSink>();
  CoreParts parts;
  parts.events = sink;
  parts.data_dir = dir;
  parts.local_dir = dir;
  parts.http_client = http;
  parts.executor = io.get_executor();
  parts.blocking_executor = blocking.get_executor();
  parts.clock = &clock;
  auto core = Core::create(std::move(parts));
  core->snapshot.write([](Snapshot& s) { s.gpu.progression = Progress{"avant", 1, 2}; });

  // Core's links, with the host's disk out of the way.
  auto links = app::download_links(*core);
  links.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); };
  std::optional<Status> result;
  asio::co_spawn(io, download_file(links, std::nullopt, url(), dest(), "Test"),
                 [&result](std::exception_ptr, Status status) { result = std::move(status); });
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ(core->snapshot.get().gpu.progression, std::nullopt);
  EXPECT_EQ(sink->etats.load(), 1);
}

}  // namespace
}  // namespace velmora::download
