// The GPU status as the development hub receives it over a real session, with
// the GPU controller running on a stand-in card and service, and the
// self-update's off report in between. Virtual time drives the controller.
#include "app/links.h"
#include "fakes/nvml/fake_nvml.h"
#include "gpu/controller.h"
#include "gpu/status.h"
#include "hub/session.h"
#include "integration/hub/fixture.h"
#include "release/minisign_sign.h"
#include "update/update.h"

#include <fstream>
#include <thread>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned long long gpu_mib = 1024 * 1024;

// The synchronisation finds the hub's model in the stand-in Ollama.
Task<void> stand_in_sync(std::shared_ptr<gpu::GpuShared> shared) {
  shared->lists.write([](gpu::SharedModelLists& l) { l.models = {"qwen3:8b"}; });
  co_return;
}

Task<Result<gpu::ServiceChild>> stand_in_service(gpu::GpuMode) {
  gpu::ServiceChild child;
  child.pid = 4242;
  child.poll_exit = [] { return std::optional<std::string>(); };
  child.reaped = [] { return false; };
  child.kill_tree = []() -> Task<void> { co_return; };
  co_return child;
}

class GpuStatusOnTheHub : public HubLinkTest {
 protected:
  GpuStatusOnTheHub() {
    nvml->total_bytes = 8192 * gpu_mib;
    nvml->used_bytes = 1024 * gpu_mib;
  }

  gpu::ControllerLinks controller_links() {
    gpu::ControllerLinks links;
    links.state = app::gpu_state_links(core);
    links.shared = shared;
    links.detect = [] {
      return gpu::detect_gpu(
          {.nvml_library = FAKE_NVML_PATH, .list_processes = [] { return std::vector<gpu::ProcessEntry>{}; }});
    };
    links.read_system = [](const GpuSettings&) -> Task<gpu::SystemState> { co_return gpu::SystemState{}; };
    links.runtime_installed = [](std::string_view kind) { return kind == "llm"; };
    links.start_service = stand_in_service;
    links.sync_ollama_models = [shared = shared](std::vector<LlmModel>, bool, std::uint64_t, std::uint64_t) {
      return stand_in_sync(shared);
    };
    links.image_unavailable = "pas d'images sur cette plateforme";
    links.abort_tunnel_requests = [](std::optional<std::string>) {};
    return links;
  }

  // The update's links as the program fills them, against the dev hub's routes.
  update::UpdateLinks update_links() {
    update::UpdateLinks links = app::update_links(core, {});
    links.endpoint = hub->url() + "/latest.json";
    links.public_key = release::public_key_text(keys);
    links.running_version = "0.5.0";
    const update::InstalledTree tree{dir / "prefix" / "velmora-launcher"};
    fs::create_directories(tree.root);
    std::ofstream(tree.program()) << "programme 0.5.0";
    std::ofstream(tree.root / update::install_marker) << "velmora-launcher 0.5.0\n";
    links.program = tree.program();
    links.installed = tree;
    links.announce_gpu_off = [this] { gpu::announce_gpu_off(app::gpu_state_links(*core), *shared); };
    links.resume_gpu_status = [this] { gpu::resend_gpu_status(app::gpu_state_links(*core), *shared); };
    links.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); };
    links.restart = []() -> Status { return fail("pas de redémarrage dans ce test"); };
    return links;
  }

  std::vector<Json> gpu_messages() const { return hub->journal().messages_of("gpu"); }

  FakeNvmlScript* nvml = fake_nvml_reset();  // before the detector loads the library
  std::shared_ptr<gpu::GpuShared> shared = std::make_shared<gpu::GpuShared>();
  release::KeyPair keys = release::generate_key_pair();
};

// The off report leaves the change key alone, so without a resend the hub
// would keep "off" for as long as the verdict stays the same.
TEST_F(GpuStatusOnTheHub, AFailedUpdateAfterTheOffReportSendsTheCurrentStateAgain) {
  make_core();
  store->set_stored(DeviceToken{test_token, hub_origin(current_hub_url(*core))});
  core->current_settings.write([](Settings& s) {
    s.gpu.actif = true;
    s.gpu.pause_batterie = false;
  });
  start_supervisor();
  ASSERT_TRUE(run_until([&] { return snapshot().connexion == ConnectionState::connecte; }));

  tasks.push_back(spawn_abortable(io.get_executor(), "contrôleur GPU", gpu::gpu_controller_task(controller_links())));
  // The grace before the first start, then the stand-in service runs and,
  // one step later, offers the model its synchronisation found.
  advance(Duration(gpu::start_grace_seconds * 1s) + gpu::evaluation_pause);
  ASSERT_TRUE(run_until([&] {
    auto sent = gpu_messages();
    return !sent.empty() && sent.back()["state"] == "available" && !sent.back()["models"].empty();
  })) << Json(gpu_messages()).dump();
  const auto before = gpu_messages();
  const Json available = before.back();
  EXPECT_EQ(available["models"], Json::array({"qwen3:8b"}));
  EXPECT_TRUE(shared->sharing_active);

  // A newer release whose package the server does not have.
  const std::string signature = release::sign("paquet", keys);
  const Json record = {
      {"version", "0.6.0"},
      {"notes", ""},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", hub->url() + "/paquet.tar.zst"}, {"signature", update::to_base64(signature)}}}}}};
  hub->script().on("GET", "/latest.json", devhub::Reply::json(200, record));
  hub->script().on("GET", "/paquet.tar.zst", devhub::Reply::text(404, "absent"));
  auto updater = std::make_shared<update::Updater>(update_links());
  std::optional<Status> installed;
  asio::co_spawn(io, updater->install_update(), [&](std::exception_ptr e, Status s) {
    EXPECT_FALSE(e);
    installed = std::move(s);
  });
  ASSERT_TRUE(run_until([&] { return installed.has_value(); }));
  ASSERT_FALSE(*installed);
  EXPECT_EQ(installed->error(), "Download request failed with status: 404");

  // No virtual time passes: the failure itself brings the state back.
  ASSERT_TRUE(run_until([&] { return gpu_messages().size() >= before.size() + 2; }));
  const auto after = gpu_messages();
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[before.size()], (Json{{"reason", "launcher fermé"}, {"state", "off"}, {"t", "gpu"}}));
  EXPECT_EQ(after.back(), available);
  EXPECT_EQ(after.back(), *core->last_gpu_status.get());
  EXPECT_TRUE(shared->sharing_active);
  EXPECT_TRUE(shared->llm_ready);

  // Then only changes are sent again.
  advance(gpu::evaluation_pause);
  ASSERT_TRUE(until_sleeping(2));
  EXPECT_EQ(gpu_messages().size(), after.size());
}

// Statuses made on another thread while sessions start: each session reads
// "hello" first, then the statuses in the order they were made (the copy of
// the last one kept, then the newer ones), and the last session's last status
// is the last one made, so the hub is never left with a stale one.
TEST_F(GpuStatusOnTheHub, StatusesMadeWhileSessionsStartReachEachInOrder) {
  make_core();
  const gpu::StateLinks links = app::gpu_state_links(*core);
  constexpr int made = 20000;
  std::atomic<bool> done{false};
  std::thread controller([&] {
    for (int n = 1; n <= made; ++n) links.keep_status(Json{{"t", "gpu"}, {"n", n}}, true);
    done = true;
  });
  std::vector<ChannelReceiver<std::string>> sessions;
  while (!done && sessions.size() < 5000) {
    auto [sender, outgoing] = make_channel<std::string>();
    hub::open_outgoing(*core, sender);
    sessions.push_back(std::move(outgoing));
  }
  controller.join();
  ASSERT_FALSE(sessions.empty());
  int last = 0;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<Json> messages;
    while (auto text = sessions[i].try_receive())
      if (!text->empty()) messages.push_back(Json::parse(*text));  // an empty text asks for a ping
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0]["t"], "hello");
    int previous = 0;
    for (std::size_t m = 1; m < messages.size(); ++m) {
      const int n = messages[m]["n"].get<int>();
      ASSERT_GT(n, previous) << "a status older than one the hub had read";
      previous = n;
    }
    last = previous;
  }
  EXPECT_EQ(last, made);
}

}  // namespace
}  // namespace velmora::testing
