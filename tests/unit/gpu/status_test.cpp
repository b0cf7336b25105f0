// The GPU status message, its change key, the page's GpuStatus and the off report.
#include "gpu/status.h"

#include "app/links.h"
#include "fakes/nvml/fake_nvml.h"
#include "support/recorded_events.h"
#include "unit/gpu/units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace velmora;
using namespace velmora::gpu;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The parameters of one publication; the defaults are an available card, no reason, no running
// service, no held install and ComfyUI installed.
struct Options {
  GpuState state = GpuState::available;
  std::string reason;
  std::optional<GpuMode> service;
  bool install_held = false;
  bool comfy_installed = true;
};

// One publisher's world: a fake NVML card of 8192 MiB with 2048 MiB used at 64 °C, a Core whose
// hub session stays unset until connect, and a change key kept across publish calls so that a
// repeat is recognised.
class StatusBench {
 public:
  StatusBench() {
    script->total_bytes = 8192 * mib;
    script->used_bytes = 2048 * mib;
    script->temperature = 64;
    sink = std::make_shared<velmora::testing::RecordedEvents>();
    core = Core::create({.events = sink,
                         .data_dir = "/nonexistent/velmora-data",
                         .local_dir = "/nonexistent/velmora-local",
                         .executor = io.get_executor(),
                         .blocking_executor = io.get_executor()});
    state = app::gpu_state_links(core);
  }

  // Installs a fresh channel as the hub session; publications made before this have no session and
  // send nothing.
  void connect() {
    auto [sender, receiver] = make_channel<std::string>();
    core->hub_sender.set(sender);
    hub = std::move(receiver);
  }
  // Drains every queued message, so each call returns only what went out since the previous call.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto m = hub.try_receive()) out.push_back(*m);
    return out;
  }
  void set_lists(SharedModelLists lists) { shared.lists.set(std::move(lists)); }
  // last_key is passed in and rewritten by each publication; the trailing argument is left empty.
  void publish(const Options& o = {}) {
    publish_gpu_status({state, shared, detector, last_key, o.service, o.install_held, o.comfy_installed}, o.state,
                       o.reason, {});
  }
  GpuStatus page() { return core->snapshot.get().gpu; }

  asio::io_context io;
  // Members initialise in declaration order, so this one, declared before detector, runs first.
  FakeNvmlScript* script = fake_nvml_reset();  // before the detector loads the library
  std::shared_ptr<velmora::testing::RecordedEvents> sink;
  std::shared_ptr<Core> core;
  StateLinks state;
  GpuShared shared;
  // Loads the fake NVML library with an empty process list.
  GpuDetector detector =
      detect_gpu({.nvml_library = FAKE_NVML_PATH, .list_processes = [] { return std::vector<ProcessEntry>{}; }});
  std::string last_key;
  ChannelReceiver<std::string> hub;
};

// Fields in order: LLM models, ComfyUI models, video models, nodes; there are two nodes, so the
// change key ends in 2.
const SharedModelLists full_lists = {
    {"qwen3:8b", "llama3.2:3b"},
    {"checkpoints/sdxl.safetensors", "diffusion_models/wan.safetensors"},
    {"diffusion_models/wan.safetensors"},
    {"KSampler", "SaveImage"},
};

}  // namespace

// With 8192 MiB total and 2048 MiB used, free_mb is 6144; the non-empty video list adds the video
// capacity.
TEST(PublishGpuStatus, FullOfferGivesTheExactMessageKeyAndPage) {
  StatusBench b;
  b.connect();
  b.set_lists(full_lists);
  b.shared.in_flight = 2;
  b.publish({.service = GpuMode::image});

  EXPECT_THAT(
      b.sent(),
      ElementsAre(R"({"capacites":{"image":true,"texte":true,"video":true},)"
                  R"("comfy_models":["checkpoints/sdxl.safetensors","diffusion_models/wan.safetensors"],)"
                  R"("comfy_nodes":["KSampler","SaveImage"],"comfy_video_models":["diffusion_models/wan.safetensors"],)"
                  R"("free_mb":6144,"mode":"image","models":["qwen3:8b","llama3.2:3b"],"modes":["llm","image"],)"
                  R"("name":"Fake GeForce","reason":"","slots":1,"state":"available","t":"gpu","vram_mb":8192})"));
  // The key joins state, mode, reason, modes, models, ComfyUI models and the node count with bars.
  EXPECT_EQ(b.last_key, R"(available|image||["llm", "image"]|["qwen3:8b", "llama3.2:3b"]|)"
                        R"(["checkpoints/sdxl.safetensors", "diffusion_models/wan.safetensors"]|2)");
  ASSERT_TRUE(b.core->last_gpu_status.get());
  EXPECT_EQ((*b.core->last_gpu_status.get())["vram_mb"], 8192);
  EXPECT_TRUE(b.shared.text_offered);
  EXPECT_TRUE(b.shared.image_offered);

  // The page mirrors the same publication in its own words; requetes comes from in_flight.
  GpuStatus page = b.page();
  EXPECT_EQ(page.etat, GpuPageState::disponible);
  EXPECT_EQ(page.raison, "");
  EXPECT_EQ(page.carte, "Fake GeForce");
  EXPECT_EQ(page.vram_mo, 8192u);
  EXPECT_EQ(page.temperature, 64u);
  EXPECT_EQ(page.mode, "image");
  EXPECT_THAT(page.capacites, ElementsAre("texte", "image", "video"));
  EXPECT_EQ(page.modeles, full_lists.models);
  EXPECT_EQ(page.modeles_image, full_lists.comfy_models);
  EXPECT_EQ(page.requetes, 2u);
  // One event, named etat, for the page update.
  EXPECT_THAT(b.sink->names(), ElementsAre("etat"));
}

// An image offer needs ComfyUI installed, a node list and model files; without it the three
// ComfyUI lists go out empty, while the models are sent as they are. The mode is the running
// service's, else image when only images are offered, else llm.
TEST(PublishGpuStatus, OffersDecideModesModeAndTheListsSent) {
  struct Case {
    const char* name;
    SharedModelLists lists;
    bool comfy_installed;
    std::optional<GpuMode> service;
    const char* modes;
    const char* mode;
    const char* comfy;  // "comfy_models","comfy_nodes","comfy_video_models" as sent
    std::vector<std::string> capacites;
    bool text_offered;
    bool image_offered;
  };
  const std::vector<Case> cases = {
      {"no node list: no image offer",
       {{"qwen3:8b"}, {"checkpoints/a.safetensors"}, {}, {}},
       true,
       GpuMode::llm,
       R"(["llm"])",
       "llm",
       R"([],[],[])",
       {"texte"},
       true,
       false},
      {"ComfyUI not installed",
       full_lists,
       false,
       GpuMode::llm,
       R"(["llm"])",
       "llm",
       R"([],[],[])",
       {"texte"},
       true,
       false},
      {"images without video",
       {{}, {"checkpoints/a.safetensors"}, {}, {"KSampler"}},
       true,
       std::nullopt,
       R"(["image"])",
       "image",
       R"(["checkpoints/a.safetensors"],["KSampler"],[])",
       {"image"},
       false,
       true},
      {"nothing, no service", {}, true, std::nullopt, "[]", "llm", R"([],[],[])", {}, false, false},
      {"nothing, ComfyUI running", {}, true, GpuMode::image, "[]", "image", R"([],[],[])", {}, false, false},
  };
  // A fresh bench per case starts with an empty key, so exactly one message goes out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusBench b;
    b.connect();
    b.set_lists(c.lists);
    b.publish({.service = c.service, .comfy_installed = c.comfy_installed});
    auto sent = b.sent();
    ASSERT_EQ(sent.size(), 1u);
    auto message = Json::parse(sent[0]);
    EXPECT_EQ(dump_compact(message["modes"]), c.modes);
    EXPECT_EQ(message["mode"], c.mode);
    EXPECT_EQ(dump_compact(message["comfy_models"]) + "," + dump_compact(message["comfy_nodes"]) + "," +
                  dump_compact(message["comfy_video_models"]),
              c.comfy);
    EXPECT_EQ(message["models"], c.lists.models);  // whatever the offers
    EXPECT_EQ(b.page().capacites, c.capacites);
    // The page lists the same image models that the hub was sent.
    EXPECT_EQ(b.page().modeles_image, message["comfy_models"].get<std::vector<std::string>>());
    EXPECT_EQ(b.shared.text_offered, c.text_offered);
    EXPECT_EQ(b.shared.image_offered, c.image_offered);
  }
}

// A failed memory read leaves no sample, so the name, VRAM, free memory and temperature read as
// empty or zero.
TEST(PublishGpuStatus, WithoutASampleOrWithUsedAboveTotalNumbersAreZero) {
  {
    StatusBench b;
    b.connect();
    b.script->memory_result = fake_nvml_error_unknown;
    b.publish({.state = GpuState::off, .reason = "hub injoignable"});
    auto message = Json::parse(b.sent().at(0));
    EXPECT_EQ(message["name"], "");
    EXPECT_EQ(message["vram_mb"], 0);
    EXPECT_EQ(message["free_mb"], 0);
    EXPECT_EQ(b.page().carte, "");
    EXPECT_EQ(b.page().vram_mo, 0u);
    EXPECT_EQ(b.page().temperature, 0u);
  }
  {
    StatusBench b;
    b.connect();
    // 9000 MiB used against a total of 8192 MiB gives 0 free, not a wrapped value.
    b.script->used_bytes = 9000 * mib;
    b.publish();
    EXPECT_EQ(Json::parse(b.sent().at(0))["free_mb"], 0);
  }
}

// Only the key decides a send; the kept message and the page are refreshed on every publication.
TEST(PublishGpuStatus, SendsOnlyWhenTheChangeKeyChanges) {
  StatusBench b;
  b.set_lists(full_lists);
  // No session: nothing goes out, but the key counts as sent and the message is kept.
  b.publish({.state = GpuState::off, .reason = "hub injoignable"});
  // Off with no service gives mode llm, and the full lists offer both modes.
  EXPECT_EQ(b.last_key, R"(off|llm|hub injoignable|["llm", "image"]|["qwen3:8b", "llama3.2:3b"]|)"
                        R"(["checkpoints/sdxl.safetensors", "diffusion_models/wan.safetensors"]|2)");
  ASSERT_TRUE(b.core->last_gpu_status.get());

  b.connect();
  b.script->used_bytes = 100 * mib;  // free memory and name are not part of the key
  std::strcpy(b.script->name, "Another name");
  b.publish({.state = GpuState::off, .reason = "hub injoignable"});
  EXPECT_THAT(b.sent(), IsEmpty());
  // 8192 − 100 = 8092: the kept message is updated even though nothing was sent.
  EXPECT_EQ((*b.core->last_gpu_status.get())["free_mb"], 8092);
  EXPECT_EQ(b.page().carte, "Another name");

  b.shared.lists.write([](SharedModelLists& l) { l.comfy_video_models.clear(); });  // video alone: no send
  b.publish({.state = GpuState::off, .reason = "hub injoignable"});
  EXPECT_THAT(b.sent(), IsEmpty());

  b.shared.lists.write([](SharedModelLists& l) { l.comfy_nodes.push_back("VAEDecode"); });  // node count
  b.publish({.state = GpuState::off, .reason = "hub injoignable"});
  // A third node changes the key's last field from 2 to 3.
  EXPECT_EQ(b.sent().size(), 1u);

  // A new reason is sent once; its repeat has the same key and sends nothing.
  b.publish({.state = GpuState::off, .reason = "carte trop chaude (90 °C)"});
  b.publish({.state = GpuState::off, .reason = "carte trop chaude (90 °C)"});
  EXPECT_EQ(b.sent().size(), 1u);
  // The page is pushed when its part changes: not for the node count, nor for the repeat.
  EXPECT_EQ(b.sink->names().size(), 4u);
}

// Elements are quoted, with inner quotes escaped, and joined by a comma and a space, so a name
// holding a comma or a quote cannot pass for two.
TEST(PublishGpuStatus, ChangeKeyQuotesListElements) {
  StatusBench b;
  // Nodes without model files make no image offer: the key counts the nodes sent, 0.
  b.set_lists({{"a\"b", "c, d"}, {}, {}, {"KSampler"}});
  // The service gives mode llm, and without an image offer modes holds llm alone.
  b.publish({.state = GpuState::draining, .reason = "bascule vers le texte", .service = GpuMode::llm});
  EXPECT_EQ(b.last_key, R"(draining|llm|bascule vers le texte|["llm"]|["a\"b", "c, d"]|[]|0)");
}

// Off with désactivé in the reason is desactive; other off reasons are preparation while the
// install is held, else en_pause; draining is en_pause and available is disponible, whatever the
// reason or the hold.
TEST(PublishGpuStatus, PageStateWord) {
  struct Case {
    GpuState state;
    const char* reason;
    bool install_held;
    GpuPageState etat;
  };
  const std::vector<Case> cases = {
      {GpuState::off, "désactivé dans le launcher", true, GpuPageState::desactive},
      {GpuState::off, "désactivé", false, GpuPageState::desactive},
      {GpuState::off, "préparation (téléchargement)", true, GpuPageState::preparation},
      {GpuState::off, "installation impossible : disque plein", true, GpuPageState::preparation},
      {GpuState::off, "hub injoignable", false, GpuPageState::en_pause},
      {GpuState::off, "", false, GpuPageState::en_pause},
      {GpuState::off, "desactive", true, GpuPageState::preparation},  // the accented word only
      {GpuState::draining, "désactivé", true, GpuPageState::en_pause},
      {GpuState::available, "", true, GpuPageState::disponible},
      {GpuState::available, "téléchargement des modèles", false, GpuPageState::disponible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    StatusBench b;
    // A download progress set beforehand must survive the publication.
    b.core->snapshot.write([](Snapshot& s) { s.gpu.progression = Progress{"Ollama", 5, 10}; });
    b.publish({.state = c.state, .reason = c.reason, .install_held = c.install_held});
    EXPECT_EQ(b.page().etat, c.etat);
    EXPECT_EQ(b.page().raison, c.reason);
    EXPECT_EQ(b.page().progression, (Progress{"Ollama", 5, 10}));  // left to the downloads
  }
}

TEST(AnnounceGpuOff, SendsTheExactFrameAndClearsOnlyTheReadyAndSharingFlags) {
  StatusBench b;
  b.connect();
  b.set_lists(full_lists);
  b.publish();
  (void)b.sent();
  // Saved to show that the off report touches none of them.
  const auto page_before = b.core->snapshot.get();
  const auto kept_before = b.core->last_gpu_status.get();
  const auto key_before = b.last_key;
  b.shared.llm_ready = true;
  b.shared.image_ready = true;
  b.shared.sharing_active = true;

  // Sends a fixed off frame and clears the ready and sharing flags; the offers, page, kept status
  // and key stay as they were, so the next publication is compared against the old key.
  announce_gpu_off(b.state, b.shared);

  EXPECT_THAT(b.sent(), ElementsAre(R"({"reason":"launcher fermé","state":"off","t":"gpu"})"));
  EXPECT_FALSE(b.shared.llm_ready);
  EXPECT_FALSE(b.shared.image_ready);
  EXPECT_FALSE(b.shared.sharing_active);
  EXPECT_TRUE(b.shared.text_offered);
  EXPECT_TRUE(b.shared.image_offered);
  EXPECT_EQ(b.core->snapshot.get(), page_before);
  EXPECT_EQ(b.core->last_gpu_status.get(), kept_before);
  EXPECT_EQ(b.last_key, key_before);
  EXPECT_EQ(b.sink->names().size(), 1u);  // no event of its own

  // Without a session nothing is sent; the flags are cleared all the same.
  b.core->hub_sender.set(std::nullopt);
  b.shared.llm_ready = true;
  b.shared.sharing_active = true;
  announce_gpu_off(b.state, b.shared);
  EXPECT_THAT(b.sent(), IsEmpty());
  EXPECT_FALSE(b.shared.llm_ready);
  EXPECT_FALSE(b.shared.sharing_active);
}

// A status queues behind what the session holds already, like every other
// message: the hub reads statuses in the order they were made. Only the off
// report goes ahead of queued data.
TEST(PublishGpuStatus, StatusesQueueInOrderAndOnlyTheOffReportGoesAhead) {
  StatusBench b;
  b.connect();
  b.set_lists(full_lists);
  (void)send_to_hub(*b.core, Json{{"t", "data"}});
  b.publish();
  (void)send_to_hub(*b.core, Json{{"t", "data"}});
  // Queued after two messages, yet it comes out first.
  announce_gpu_off(b.state, b.shared);
  const auto sent = b.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], R"({"reason":"launcher fermé","state":"off","t":"gpu"})");
  EXPECT_EQ(sent[1], R"({"t":"data"})");
  // The status keeps its place between the two data messages.
  EXPECT_EQ(Json::parse(sent[2]), *b.core->last_gpu_status.get());
  EXPECT_EQ(sent[3], R"({"t":"data"})");
}

// After the off report an unchanged status stays unsent, so that an update
// under way keeps the hub's "off"; once it has failed, the same status goes
// out again, once, and the controller is woken for it.
TEST(ResendGpuStatus, TheNextPublicationIsSentOnceWhateverItsKey) {
  StatusBench b;
  b.connect();
  b.set_lists(full_lists);
  const std::string available = R"("state":"available")";
  b.publish();
  ASSERT_EQ(b.sent().size(), 1u);

  announce_gpu_off(b.state, b.shared);
  EXPECT_THAT(b.sent(), ElementsAre(R"({"reason":"launcher fermé","state":"off","t":"gpu"})"));
  // Same key as before the off report, so nothing goes out and the hub keeps its off.
  b.publish();
  EXPECT_THAT(b.sent(), IsEmpty());

  // Makes the next publication send whatever its key, and wakes the controller through gpu_wake.
  resend_gpu_status(b.state, b.shared);
  EXPECT_TRUE(b.core->gpu_wake.try_consume());
  b.publish();
  auto again = b.sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(Json::parse(again[0]), *b.core->last_gpu_status.get());
  EXPECT_NE(again[0].find(available), std::string::npos);
  // The resend is used up after one send; an unchanged key is quiet again.
  b.publish();
  EXPECT_THAT(b.sent(), IsEmpty());
}
