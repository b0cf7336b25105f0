// The GPU controller in virtual time: each way through an evaluation, the
// boundaries of its timers, the mode choice and the loop's wakes.
#include "gpu/controller.h"

#include "app/links.h"
#include "fakes/nvml/fake_nvml.h"
#include "support/drive.h"
#include "unit/gpu/units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

using namespace velmora;
using namespace velmora::gpu;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Counts every emitted event and ignores the event's name and payload, so the count is the number
// of publications; the counter is atomic, and the loop test uses it to count the controller's
// steps.
class CountingSink final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override { ++events; }
  std::atomic<int> events{0};
};

// State shared between a test and the closures that child_of builds: setting exit makes poll_exit
// return that text and reaped return true, and kills counts each kill_tree call.
struct FakeChild {
  std::optional<std::string> exit;
  int kills = 0;
};

// The state and reason of one publication, compared with defaulted equality; the stream operator
// lets gtest print both fields when an expectation fails.
struct Verdict {
  std::string state;
  std::string reason;
  bool operator==(const Verdict&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Verdict& v) {
    return os << "(" << v.state << ", " << v.reason << ")";
  }
};

// The fakes below read Bench's fields, and the lambdas in links() call them, so they are declared
// before Bench is complete and defined after it.
class Bench;
Task<Result<ServiceChild>> fake_start(Bench* bench, GpuMode mode);
Task<Status> fake_install(Bench* bench, std::string kind);
// Completes without suspending, so the controller's kill never waits in virtual time.
Task<void> fake_kill(std::shared_ptr<FakeChild> child) {
  ++child->kills;
  co_return;
}
// Counts the call and then stays suspended until a test raises the gate, so a synchronisation
// remains in progress across steps until then.
Task<void> fake_sync(int* count, WakeSignal* gate) {
  ++*count;
  co_await gate->wait();
}

// Wires one controller to fakes on a single io_context and a manual clock; virtual time moves only
// through advance, and step or settle run only work that is already ready.
class Bench {
 public:
  // Starts with sharing switched on, the battery pause off and the hub connected; each test then
  // changes the one condition it checks.
  Bench() {
    script->total_bytes = 8192 * mib;
    sink = std::make_shared<CountingSink>();
    // Both executors are the same io_context, so blocking work also runs only when the test drives
    // io.
    core = Core::create({.events = sink,
                         .data_dir = "/nonexistent/velmora-data",
                         .local_dir = "/nonexistent/velmora-local",
                         .executor = io.get_executor(),
                         .blocking_executor = io.get_executor(),
                         .clock = &clock});
    core->current_settings.write([](Settings& s) {
      s.gpu.actif = true;
      s.gpu.pause_batterie = false;
    });
    core->snapshot.write([](Snapshot& s) { s.connexion = ConnectionState::connecte; });
    core->hub_config.set(HubConfig{{{"qwen3:8b", 4096 * mib}}, {}});
    // The controller publishes its verdicts on this channel; the receiver is kept so sent() can
    // read them.
    auto [sender, receiver] = make_channel<std::string>();
    core->hub_sender.set(sender);
    hub = std::move(receiver);
  }

  // Every callback reads Bench's fields through this when it is called, except image_unavailable,
  // which is copied here; it must be set before the first call to controller().
  ControllerLinks links() {
    ControllerLinks l;
    l.state = app::gpu_state_links(core);
    l.shared = shared;
    l.detect = [this] {
      // Without a card the detector gets no library, which gives the "no NVML" off way.
      if (!with_card) return GpuDetector(nullptr, [] { return std::vector<ProcessEntry>{}; });
      // Readings come from the fake library and follow whatever the test writes into script.
      return detect_gpu({.nvml_library = FAKE_NVML_PATH, .list_processes = [] { return std::vector<ProcessEntry>{}; }});
    };
    l.read_system = [](const GpuSettings&) -> Task<SystemState> { co_return SystemState{}; };
    // "image" maps to image_installed and every other kind maps to llm_installed.
    l.runtime_installed = [this](std::string_view kind) { return kind == "image" ? image_installed : llm_installed; };
    l.image_unavailable = image_unavailable;
    l.start_service = [this](GpuMode mode) { return fake_start(this, mode); };
    // The Bench pointer is passed as a parameter so that it lives in the coroutine frame rather
    // than in this lambda's capture, which may already be destroyed when the coroutine resumes.
    l.fetch_comfy_nodes = [this]() -> Task<std::vector<std::string>> {
      return [](Bench* b) -> Task<std::vector<std::string>> { co_return b->fetched_nodes; }(this);
    };
    l.install = [this](std::string kind) { return fake_install(this, std::move(kind)); };
    // The arguments are ignored; the only trace is the counter and the parked call.
    l.sync_ollama_models = [this](std::vector<LlmModel>, bool, std::uint64_t, std::uint64_t) {
      return fake_sync(&ollama_syncs, &sync_gate);
    };
    l.sync_comfy_models = [this](std::vector<ImageModel>) { return fake_sync(&comfy_syncs, &sync_gate); };
    // A forced stop aborts every service and records "*"; a switch aborts only the stopped service
    // and records its name.
    l.abort_tunnel_requests = [this](std::optional<std::string> svc) { aborts.push_back(svc.value_or("*")); };
    l.read_comfy_nodes = [this] { return saved_nodes; };
    return l;
  }

  GpuController& controller() {
    // Built on first use, which is when links() is called and its copied values are fixed.
    if (!made) made = std::make_unique<GpuController>(links());
    return *made;
  }

  // Runs one evaluation to its end, moving virtual time only by `advance`.
  void step() {
    bool done = false;
    // Exceptions thrown by the step are rethrown into the test, so they fail it.
    asio::co_spawn(io, controller_step(controller()), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    // The test fails if drive_until returns false before the completion handler has run.
    ASSERT_TRUE(velmora::testing::drive_until(io, [&] { return done; }));
  }
  // Starts an evaluation that waits in virtual time; `done` tells its end.
  void start_step(bool& done) {
    // The caller's flag must outlive the step, because the handler writes to it whenever the step
    // ends; exceptions are ignored here.
    asio::co_spawn(io, controller_step(controller()), [&done](std::exception_ptr) { done = true; });
    // Runs only ready work, so the step stops at its first wait in virtual time and the test then
    // moves time with advance.
    ManualClock::settle(io);
  }
  void advance(Duration d) { clock.advance(io, d); }

  // A service already running in `mode` (as after a start).
  std::shared_ptr<FakeChild> run_service(GpuMode mode) {
    auto child = std::make_shared<FakeChild>();
    // Sets the service field directly without calling start_service, so starts stays empty.
    controller().service = RunningService{child_of(child), mode};
    controller().free_since = clock.now() - 1h;  // the grace is long past
    return child;
  }
  // Every closure shares f, so the exit and kill count that a test sets on the FakeChild are what
  // the controller sees.
  static ServiceChild child_of(const std::shared_ptr<FakeChild>& f) {
    ServiceChild c;
    c.pid = 4242;
    c.poll_exit = [f] { return f->exit; };
    c.reaped = [f] { return f->exit.has_value(); };
    c.kill_tree = [f] { return fake_kill(f); };
    return c;
  }

  Verdict verdict() {
    auto status = core->last_gpu_status.get();
    // Empty strings for both fields when nothing has been published yet.
    if (!status) return {};
    return {(*status)["state"].get<std::string>(), (*status)["reason"].get<std::string>()};
  }
  // Drains every message queued since the previous call, in order, so each call returns only newer
  // verdicts.
  std::vector<Verdict> sent() {
    std::vector<Verdict> out;
    while (auto m = hub.try_receive()) {
      auto j = Json::parse(*m);
      out.push_back({j["state"].get<std::string>(), j["reason"].get<std::string>()});
    }
    return out;
  }

  asio::io_context io;
  ManualClock clock;
  // Resets the fake library's script for each Bench; tests then change the readings through this
  // pointer.
  FakeNvmlScript* script = fake_nvml_reset();
  std::shared_ptr<CountingSink> sink;
  std::shared_ptr<Core> core;
  std::shared_ptr<GpuShared> shared = std::make_shared<GpuShared>();
  ChannelReceiver<std::string> hub;
  std::unique_ptr<GpuController> made;

  bool with_card = true;
  bool llm_installed = true;
  bool image_installed = false;
  std::optional<std::string> image_unavailable;
  std::vector<std::string> saved_nodes;
  std::vector<std::string> fetched_nodes;

  std::vector<GpuMode> starts;
  std::deque<std::string> start_failures;  // next starts fail with these texts
  Duration start_takes{0};
  std::shared_ptr<FakeChild> last_child;

  std::vector<std::string> installs;
  std::optional<Status> install_result;  // none: the installation runs until install_gate
  WakeSignal install_gate;
  std::vector<std::string> aborts;
  int ollama_syncs = 0;
  int comfy_syncs = 0;
  WakeSignal sync_gate;
};

// The mode is recorded before any failure, so starts counts failed attempts too.
Task<Result<ServiceChild>> fake_start(Bench* b, GpuMode mode) {
  b->starts.push_back(mode);
  // Lets a start take virtual time when a test sets a duration.
  if (b->start_takes > Duration::zero()) co_await b->clock.sleep_for(b->start_takes);
  // Each queued text fails exactly one start, first in, first out; once the queue is empty, starts
  // succeed.
  if (!b->start_failures.empty()) {
    std::string text = b->start_failures.front();
    b->start_failures.pop_front();
    co_return fail(std::move(text));
  }
  b->last_child = std::make_shared<FakeChild>();
  co_return Bench::child_of(b->last_child);
}

Task<Status> fake_install(Bench* b, std::string kind) {
  b->installs.push_back(kind);
  // Without a preset result it waits for the gate and then returns whatever result the test set
  // meanwhile, or success if none was set.
  if (!b->install_result) co_await b->install_gate.wait();
  if (b->install_result) co_return *b->install_result;
  co_return Status{};
}

// Lets the grace pass with a first evaluation.
void past_grace(Bench& b) {
  // The first evaluation starts the grace, and 30 s is the boundary that
  // GraceEndsAtThirtyWholeSeconds shows is enough to end it.
  b.step();
  b.advance(30s);
}

const std::vector<ImageModel> one_image = {{"checkpoints/sdxl.safetensors", 0, 4000, false}};

// The image runtime installed, one image model offered, a service running in `mode`.
void running_with_one_image(Bench& b, GpuMode mode) {
  b.image_installed = true;
  b.core->hub_config.write([](HubConfig& h) { h.modeles_image = one_image; });
  b.run_service(mode);
}

}  // namespace

// Each case begins with sharing_active true, to show that every off way clears it and starts
// nothing; the "grace" case changes nothing, because a fresh Bench's first step falls inside the
// grace.
TEST(ControllerStep, OffWaysPublishTheirReasonAndClearSharing) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    Verdict expected;
  };
  const std::vector<Case> cases = {
      {"switched off",
       [](Bench& b) { b.core->current_settings.write([](Settings& s) { s.gpu.actif = false; }); },
       {"off", "désactivé dans le launcher"}},
      {"no NVML", [](Bench& b) { b.with_card = false; }, {"off", "aucune carte NVIDIA détectée"}},
      {"hub link down",
       [](Bench& b) { b.core->snapshot.write([](Snapshot& s) { s.connexion = ConnectionState::hors_ligne; }); },
       {"off", "hub injoignable"}},
      {"a sharing rule", [](Bench& b) { b.script->temperature = 90; }, {"off", "carte trop chaude (90 °C)"}},
      {"grace", [](Bench&) {}, {"off", "PC libre : partage dans quelques secondes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.arrange(b);
    b.shared->sharing_active = true;
    b.step();
    EXPECT_EQ(b.verdict(), c.expected);
    EXPECT_FALSE(b.shared->sharing_active);
    EXPECT_THAT(b.starts, IsEmpty());
  }
}

// in_flight never drops, so only the cap ends the drain: at 14.9 s the step is still running, and
// at 15.3 s it has killed the tree once and aborted every service.
TEST(ControllerStep, ForcedStopsDrainAtMostFifteenSecondsThenEndTheTree) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    const char* stop_reason;
    const char* off_reason;
  };
  const std::vector<Case> cases = {
      {"switched off", [](Bench& b) { b.core->current_settings.write([](Settings& s) { s.gpu.actif = false; }); },
       "désactivé", "désactivé dans le launcher"},
      {"hub link down",
       [](Bench& b) { b.core->snapshot.write([](Snapshot& s) { s.connexion = ConnectionState::hors_ligne; }); },
       "hors ligne", "hub injoignable"},
      {"a sharing rule", [](Bench& b) { b.script->temperature = 90; }, "carte trop chaude (90 °C)",
       "carte trop chaude (90 °C)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    auto child = b.run_service(GpuMode::llm);
    b.shared->llm_ready = true;
    b.shared->in_flight = 1;  // never ends: the drain is capped
    c.arrange(b);
    bool done = false;
    const auto began = b.clock.now();
    b.start_step(done);
    // Readiness is withdrawn as soon as the drain begins, before any virtual time passes.
    EXPECT_FALSE(b.shared->llm_ready);
    b.advance(14900ms);
    EXPECT_FALSE(done);
    b.advance(400ms);
    ASSERT_TRUE(done);
    EXPECT_LE(b.clock.now() - began, 15300ms);
    EXPECT_EQ(child->kills, 1);
    EXPECT_THAT(b.aborts, ElementsAre("*"));
    // The stop publishes draining with the short reason, then off with the reason of the off way.
    EXPECT_THAT(b.sent(), ElementsAre(Verdict{"draining", c.stop_reason}, Verdict{"off", c.off_reason}));
    EXPECT_FALSE(b.controller().service);
  }
}

// Trace: the install starts at 30 s and fails; 100 + 499 = 599 s keeps showing the error with no
// retry, and at 600 s a second "llm" installation starts.
TEST(ControllerStep, InstallationWaysAndTheirCollection) {
  Bench b;
  b.llm_installed = false;
  past_grace(b);
  b.shared->sharing_active = true;
  // Sharing is left untouched on the step that starts an installation, and cleared on the next
  // step.
  b.step();  // Ollama missing: the installation starts
  EXPECT_THAT(b.installs, ElementsAre("llm"));
  EXPECT_EQ(b.verdict(), (Verdict{"off", "préparation (téléchargement)"}));
  EXPECT_TRUE(b.shared->sharing_active);  // unchanged on that way
  EXPECT_EQ(b.core->snapshot.get().gpu.etat, GpuPageState::preparation);

  b.step();  // still running, no service
  EXPECT_EQ(b.verdict(), (Verdict{"off", "préparation (téléchargement)"}));
  EXPECT_FALSE(b.shared->sharing_active);

  b.install_result = fail("HTTP 404");
  b.install_gate.raise();
  // Lets the installation coroutine resume past its gate and finish, without moving time.
  ManualClock::settle(b.io);
  b.advance(100s);
  b.step();  // collected; the error shows until 600 s after the installation began
  EXPECT_EQ(b.verdict(), (Verdict{"off", "installation impossible : HTTP 404"}));
  EXPECT_THAT(b.installs, ElementsAre("llm"));
  b.advance(499s);
  b.step();
  EXPECT_THAT(b.installs, ElementsAre("llm"));
  b.advance(1s);
  b.step();
  EXPECT_THAT(b.installs, ElementsAre("llm", "llm"));
}

// Trace: at 29.999 s after the first step it is still the grace, and at 30.000 s the text service
// starts and is published as available.
TEST(ControllerStep, GraceEndsAtThirtyWholeSeconds) {
  Bench b;
  b.step();
  b.advance(29999ms);
  b.step();
  EXPECT_EQ(b.verdict(), (Verdict{"off", "PC libre : partage dans quelques secondes"}));
  EXPECT_THAT(b.starts, IsEmpty());
  b.advance(1ms);
  b.step();
  EXPECT_THAT(b.starts, ElementsAre(GpuMode::llm));
  EXPECT_EQ(b.verdict().state, "available");
  EXPECT_TRUE(b.shared->sharing_active);
  EXPECT_TRUE(b.shared->llm_ready);

  // A pause of the rules starts the grace again.
  b.script->temperature = 90;
  b.step();
  b.script->temperature = 0;
  b.step();
  EXPECT_EQ(b.verdict(), (Verdict{"off", "PC libre : partage dans quelques secondes"}));
}

// The syncing case leaves ollama_synced_at unset, so the step launches a synchronisation that
// stays parked on sync_gate; the other cases mark it as just done, so none is due.
TEST(ControllerStep, RunningServiceVerdicts) {
  struct Case {
    const char* name;
    SharedModelLists lists;
    bool syncing;
    std::optional<std::string> image_unavailable;
    std::vector<ImageModel> images;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"text models", {{"qwen3:8b"}, {}, {}, {}}, false, std::nullopt, {}, ""},
      {"synchronising", {}, true, std::nullopt, {}, "téléchargement des modèles"},
      {"nothing fits", {}, false, std::nullopt, {}, "aucun modèle partagé ne tient dans cette carte"},
      {"no image service on this platform, card able",
       {{"qwen3:8b"}, {}, {}, {}},
       false,
       "ComfyUI portable n'existe pas pour Linux",
       one_image,
       "ComfyUI portable n'existe pas pour Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.image_unavailable = c.image_unavailable;
    b.core->hub_config.write([&](HubConfig& h) { h.modeles_image = c.images; });
    b.run_service(GpuMode::llm);
    b.shared->lists.set(c.lists);
    if (!c.syncing) {
      b.controller().ollama_synced_at = b.clock.now();  // no synchronisation due
    }
    b.step();
    EXPECT_EQ(b.verdict(), (Verdict{"available", c.reason}));
    EXPECT_TRUE(b.shared->sharing_active);
    EXPECT_EQ(b.core->snapshot.get().gpu.etat, GpuPageState::disponible);
  }
}

// Failure k holds further starts back for 60 × k s, capped at 600: 1 ms before each bound no start
// is made, and at the bound the next attempt runs.
TEST(ControllerStep, StartFailureBacksOffSixtySecondsPerFailureUpToSixHundred) {
  Bench b;
  past_grace(b);
  const std::vector<int> backoffs = {60, 120, 180, 240, 300, 360, 420, 480, 540, 600, 600};
  for (std::size_t i = 0; i < backoffs.size(); ++i) {
    SCOPED_TRACE(i);
    b.start_failures.push_back("lancement d'Ollama");
    b.step();
    ASSERT_EQ(b.starts.size(), i + 1);
    EXPECT_EQ(b.verdict(), (Verdict{"off", "démarrage impossible : lancement d'Ollama"}));
    // Failed starts leave sharing active.
    EXPECT_TRUE(b.shared->sharing_active);
    b.advance(std::chrono::seconds(backoffs[i]) - 1ms);
    b.step();  // held back, nothing published
    EXPECT_EQ(b.starts.size(), i + 1);
    b.advance(1ms);
  }
  b.step();
  EXPECT_EQ(b.verdict().state, "available");
  // After the eleventh hold-back the start succeeds and resets the failure count.
  EXPECT_EQ(b.controller().llm_failures, 0u);
}

// The 30 s hold is counted from the step that sees the exit: 29.999 s later there is still no
// start or new publication, and at 30 s the text service restarts.
TEST(ControllerStep, ExitedChildHoldsRestartsBackThirtySeconds) {
  Bench b;
  auto child = b.run_service(GpuMode::llm);
  b.shared->llm_ready = true;
  child->exit = "exit code: 2";
  b.step();
  EXPECT_FALSE(b.shared->llm_ready);
  EXPECT_THAT(b.starts, IsEmpty());
  const Verdict before = b.verdict();
  b.advance(29999ms);
  b.step();
  EXPECT_THAT(b.starts, IsEmpty());
  EXPECT_EQ(b.verdict(), before);
  b.advance(1ms);
  b.step();
  EXPECT_THAT(b.starts, ElementsAre(GpuMode::llm));
}

// At 5999 mib no image synchronisation runs and both image lists are emptied, even though they
// were filled; at 6000 mib one synchronisation runs and the list is kept.
TEST(ControllerStep, ImageNeedsSixThousandMebibytes) {
  for (unsigned long long total : {5999ull, 6000ull}) {
    SCOPED_TRACE(total);
    Bench b;
    b.script->total_bytes = total * mib;
    b.core->hub_config.write([](HubConfig& h) { h.modeles_image = {{"checkpoints/a.safetensors", 0, 4000, false}}; });
    b.image_installed = true;
    b.run_service(GpuMode::llm);
    b.shared->lists.set({{"qwen3:8b"}, {"checkpoints/a.safetensors"}, {"checkpoints/a.safetensors"}, {"KSampler"}});
    b.step();
    const auto lists = clone_shared_model_lists(*b.shared);
    if (total == 5999) {
      EXPECT_EQ(b.comfy_syncs, 0);
      EXPECT_THAT(lists.comfy_models, IsEmpty());
      EXPECT_THAT(lists.comfy_video_models, IsEmpty());
    } else {
      EXPECT_EQ(b.comfy_syncs, 1);
      EXPECT_THAT(lists.comfy_models, ElementsAre("checkpoints/a.safetensors"));
    }
  }
}

TEST(ControllerStep, WantedModeWaitsTwentyWholeSecondsAfterASwitch) {
  Bench b;
  running_with_one_image(b, GpuMode::llm);
  // A switch just happened, so the 20 s hold is counted from now.
  b.controller().last_switch = b.clock.now();
  b.controller().ollama_synced_at = b.clock.now();
  b.shared->lists.set({{"qwen3:8b"}, {"checkpoints/sdxl.safetensors"}, {}, {"KSampler"}});
  b.shared->set_wanted_mode(GpuMode::image);
  // At 19.999 s the request is kept but not acted on; at 20 s the image service starts.
  b.advance(19999ms);
  b.step();
  EXPECT_THAT(b.starts, IsEmpty());
  EXPECT_EQ(b.shared->read_wanted_mode(), GpuMode::image);
  b.advance(1ms);
  b.step();
  EXPECT_THAT(b.starts, ElementsAre(GpuMode::image));
  // The next step sees the image service running, clears the request and moves readiness from text
  // to image.
  EXPECT_THAT(b.aborts, ElementsAre("ollama"));  // graceful: only the stopped service's requests
  EXPECT_EQ(b.controller().service->mode, GpuMode::image);
  b.step();
  EXPECT_FALSE(b.shared->read_wanted_mode());  // cleared once it runs
  EXPECT_TRUE(b.shared->image_ready);
  EXPECT_FALSE(b.shared->llm_ready);
}

// With no image models offered and the image runtime not installed, the request is dropped without
// a start.
TEST(ControllerStep, WantedModeThatCannotBeServedIsClearedWithoutSwitch) {
  Bench b;
  b.run_service(GpuMode::llm);
  b.shared->lists.set({{"qwen3:8b"}, {}, {}, {}});
  b.shared->set_wanted_mode(GpuMode::image);
  b.advance(60s);
  b.step();
  EXPECT_FALSE(b.shared->read_wanted_mode());
  EXPECT_THAT(b.starts, IsEmpty());
}

TEST(ControllerStep, ImageGivesWayToTextAfter120WholeSecondsWithoutRequests) {
  Bench b;
  running_with_one_image(b, GpuMode::image);
  // A request just arrived, so 119.999 s later the image service keeps the card and at 120 s it
  // gives way to text, aborting only ComfyUI's requests.
  b.controller().last_request = b.clock.now();
  b.controller().comfy_synced_at = b.clock.now();
  b.shared->lists.set({{"qwen3:8b"}, {"checkpoints/sdxl.safetensors"}, {}, {"KSampler"}});
  b.advance(119999ms);
  b.step();
  EXPECT_THAT(b.starts, IsEmpty());
  b.advance(1ms);
  b.step();
  EXPECT_THAT(b.starts, ElementsAre(GpuMode::llm));
  EXPECT_THAT(b.aborts, ElementsAre("comfy"));
}

TEST(ControllerStep, TextGivesWayToImageToLearnItsNodesAndAnEmptyListHoldsImagesBack) {
  Bench b;
  running_with_one_image(b, GpuMode::llm);
  b.controller().ollama_synced_at = b.clock.now();
  b.controller().comfy_synced_at = b.clock.now();
  b.shared->lists.set({{"qwen3:8b"}, {"checkpoints/sdxl.safetensors"}, {}, {}});
  b.step();  // no nodes fetched: ComfyUI is held back for 1800 s
  EXPECT_THAT(b.starts, ElementsAre(GpuMode::image));
  ASSERT_TRUE(b.controller().image_retry_at);
  // The hold is measured from the step's own time, since no virtual time passes during the start.
  EXPECT_EQ(*b.controller().image_retry_at - b.clock.now(), 1800s);
}

// A failed image start drops the wanted mode and leaves llm_failures at 0, so the next step starts
// text at once with no backoff.
TEST(ControllerStep, ComfyStartFailureClearsTheWantedModeAndDoesNotCount) {
  Bench b;
  running_with_one_image(b, GpuMode::llm);
  b.controller().ollama_synced_at = b.clock.now();
  b.controller().comfy_synced_at = b.clock.now();
  b.shared->lists.set({{"qwen3:8b"}, {"checkpoints/sdxl.safetensors"}, {}, {"KSampler"}});
  b.shared->set_wanted_mode(GpuMode::image);
  b.advance(20s);
  b.start_failures.push_back("image ne répond pas");
  b.step();
  EXPECT_EQ(b.verdict(), (Verdict{"off", "démarrage impossible : image ne répond pas"}));
  EXPECT_FALSE(b.shared->read_wanted_mode());
  EXPECT_EQ(b.controller().llm_failures, 0u);
  b.step();
  EXPECT_THAT(b.starts, ElementsAre(GpuMode::image, GpuMode::llm));
}

TEST(ControllerStep, ComfyInstallationFailureWaits1800Seconds) {
  Bench b;
  b.core->hub_config.write([](HubConfig& h) { h.modeles_image = one_image; });
  b.run_service(GpuMode::llm);
  b.controller().ollama_synced_at = b.clock.now();
  // The preset result makes the fake return without waiting on the gate; the image runtime is not
  // installed, so the controller installs kind "image".
  b.install_result = fail("décompression de ComfyUI : corrompu");
  b.step();
  EXPECT_THAT(b.installs, ElementsAre("image"));
  ManualClock::settle(b.io);
  b.step();  // collected
  // 1799 s after the failure there is no retry, and at 1800 s a second installation starts.
  b.advance(1799s);
  b.step();
  EXPECT_THAT(b.installs, ElementsAre("image"));
  b.advance(1s);
  b.step();
  EXPECT_THAT(b.installs, ElementsAre("image", "image"));
}

// Trace: the first step synchronises; at exactly 3600 s none runs, and 1 ms later a second one
// does.
TEST(ControllerStep, OllamaSyncRunsAgainOnlyAfterMoreThan3600Seconds) {
  Bench b;
  b.run_service(GpuMode::llm);
  b.step();
  EXPECT_EQ(b.ollama_syncs, 1);
  // Releases the first synchronisation so it ends and records when it ran.
  b.sync_gate.raise();
  ManualClock::settle(b.io);
  b.advance(3600s);
  b.step();
  EXPECT_EQ(b.ollama_syncs, 1);
  b.advance(1ms);
  b.step();
  EXPECT_EQ(b.ollama_syncs, 2);
}

TEST(ControllerStep, FailedSampleSkipsTheOllamaSync) {
  Bench b;
  b.run_service(GpuMode::llm);
  // A failed memory reading skips the synchronisation on that step only; the next good reading
  // runs it.
  b.script->memory_result = fake_nvml_error_unknown;
  b.step();
  EXPECT_EQ(b.ollama_syncs, 0);
  b.script->memory_result = fake_nvml_success;
  b.step();
  EXPECT_EQ(b.ollama_syncs, 1);
}

// Trace: the first step drains until 5.1 s; the three wakes give one extra step at once; the next
// step comes 3 s after that, at 8.1 s, and not at 8.099 s.
TEST(ControllerLoop, FirstStepAtOnceThenEveryThreeSecondsAndWakesDuringAStepGiveOneMore) {
  Bench b;
  // A card that warms at each reading: every step's publication changes the
  // page's snapshot, so the page events count the steps.
  b.script->temperature = 40;
  b.script->temperature_rise = 1;
  // Sharing switched off with a service running makes the first step a forced stop.
  b.core->current_settings.write([](Settings& s) { s.gpu.actif = false; });
  auto child = b.run_service(GpuMode::llm);
  b.shared->in_flight = 1;  // the first step drains (at most 15 s)
  asio::co_spawn(b.io, run_controller(b.controller()), asio::detached);
  ManualClock::settle(b.io);
  EXPECT_THAT(b.sent(), ElementsAre(Verdict{"draining", "désactivé"}));

  b.advance(5s);
  b.core->gpu_wake.raise();
  b.core->gpu_wake.raise();
  b.core->gpu_wake.raise();
  b.shared->in_flight = 0;
  const int before = b.sink->events;
  b.advance(300ms);  // at 5.1 s the drain sees no request left: the step ends
  // Its own publication, then one more step at once for the pending wake, and only one.
  EXPECT_EQ(b.sink->events, before + 2);
  EXPECT_EQ(child->kills, 1);
  b.advance(2799ms);  // 8.099 s
  EXPECT_EQ(b.sink->events, before + 2);
  b.advance(1ms);
  EXPECT_EQ(b.sink->events, before + 3);
}

// Trace: the first step synchronises; after 3 s a regular step does not, because 3600 s have not
// passed; a wake makes the next step synchronise again.
TEST(ControllerLoop, WakeMakesTheNextStepSynchroniseAgain) {
  Bench b;
  b.run_service(GpuMode::llm);
  asio::co_spawn(b.io, run_controller(b.controller()), asio::detached);
  ManualClock::settle(b.io);
  EXPECT_EQ(b.ollama_syncs, 1);
  b.sync_gate.raise();
  ManualClock::settle(b.io);
  b.advance(3s);
  EXPECT_EQ(b.ollama_syncs, 1);
  b.core->gpu_wake.raise();
  ManualClock::settle(b.io);
  EXPECT_EQ(b.ollama_syncs, 2);
}

// A switch drains for up to 45 s, not 15 s: at 44.9 s nothing is killed, and by 45.3 s the tree
// has been killed once; when requests end at 10 s, the step ends at the next poll.
TEST(ControllerStep, SwitchDrainsAtMostFortyFiveSecondsOrUntilRequestsEnd) {
  for (bool requests_end : {false, true}) {
    SCOPED_TRACE(requests_end);
    Bench b;
    b.image_installed = true;
    b.core->hub_config.write([](HubConfig& h) { h.modeles_image = one_image; });
    auto child = b.run_service(GpuMode::llm);
    // The last switch is an hour old, so the 20 s hold does not delay this switch.
    b.controller().last_switch = b.clock.now() - 1h;
    b.controller().ollama_synced_at = b.clock.now();
    b.controller().comfy_synced_at = b.clock.now();
    b.shared->lists.set({{"qwen3:8b"}, {"checkpoints/sdxl.safetensors"}, {}, {"KSampler"}});
    b.shared->set_wanted_mode(GpuMode::image);
    b.shared->in_flight = 1;
    bool done = false;
    b.start_step(done);
    if (requests_end) {
      b.advance(10s);
      b.shared->in_flight = 0;
      b.advance(300ms);  // seen at the next poll
      EXPECT_TRUE(done);
    } else {
      b.advance(44900ms);
      EXPECT_FALSE(done);
      EXPECT_EQ(child->kills, 0);
      b.advance(400ms);
      EXPECT_TRUE(done);
    }
    EXPECT_EQ(child->kills, 1);
    EXPECT_THAT(b.aborts, ElementsAre("ollama"));
    EXPECT_THAT(b.starts, ElementsAre(GpuMode::image));
  }
}
