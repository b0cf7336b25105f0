// The detector against the fake NVML library, loaded by path through the real binding.
#include "gpu/detect/detect.h"

#include "fakes/nvml/fake_nvml.h"
#include "support/log_capture.h"
#include "unit/gpu/units.h"
#include "util/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace velmora;
using namespace velmora::gpu;
using ::testing::ElementsAre;

namespace {

const char* const nvml_warning = "warning NVML indisponible : pas de carte NVIDIA détectée";

// Loads the fake library by its path and supplies a process lister that returns nothing, so no
// test here depends on the processes of the machine running it.
GpuDetector fake_detector() {
  return detect_gpu({.nvml_library = FAKE_NVML_PATH, .list_processes = [] { return std::vector<ProcessEntry>{}; }});
}

// Replaces a fake process list: the count restarts at zero and ends as the number of entries
// given, which are copied in from index 0.
void set_processes(FakeNvmlProcess* dst, unsigned& count, std::initializer_list<FakeNvmlProcess> list) {
  count = 0;
  for (const auto& p : list) dst[count++] = p;
}

}  // namespace

TEST(DetectGpu, HealthyCardGivesItsReadingsInMiBRoundedDown) {
  // Each test starts from a reset fake, so script values and call counters set by an earlier test
  // never leak into this one; the state returned is then written and read directly.
  auto* s = fake_nvml_reset();
  // 8'589'934'592 bytes / 1'048'576 bytes per MiB = 8192, the total_mb checked below.
  s->total_bytes = 8'589'934'592ULL;       // 8 GiB
  // Integer division drops the remainder: (1001 MiB - 1 byte) / 1 MiB gives 1000, not 1001.
  s->used_bytes = 1000 * mib + (mib - 1);  // just under 1001 mib
  s->temperature = 71;
  s->utilisation = 42;
  std::strcpy(s->name, "NVIDIA GeForce RTX 4070");
  {
    // The detector lives only inside this block, so its destruction at the closing brace shows up
    // as the single shutdown checked after the block.
    auto detector = fake_detector();
    ASSERT_TRUE(detector.nvml);
    // Init runs once, during detect_gpu; sampling does not init again.
    EXPECT_EQ(s->init_calls, 1);
    auto sample = sample_gpu(detector, {});
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->name, "NVIDIA GeForce RTX 4070");
    EXPECT_EQ(sample->total_mb, 8192u);
    EXPECT_EQ(sample->used_mb, 1000u);
    EXPECT_EQ(sample->temperature, 71u);
    EXPECT_EQ(sample->utilisation, 42u);
    EXPECT_TRUE(sample->processes.empty());
    // The first card, index 0, is the one read.
    EXPECT_EQ(s->last_device_index, 0u);
    EXPECT_EQ(s->last_memory_version, 40u | (2u << 24));  // version 2 of the 40-byte record
    EXPECT_EQ(s->last_temperature_sensor, 0u);
    EXPECT_EQ(s->shutdown_calls, 0);
  }
  // Destroying the detector shut the library down exactly once, and nothing before that did.
  EXPECT_EQ(s->shutdown_calls, 1);
}

TEST(DetectGpu, ProcessesJoinComputeThenGraphicsWithoutOwnOnes) {
  auto* s = fake_nvml_reset();
  // The own ids 30 and 31 passed below remove one entry from each list; pid 20's memory is
  // reported as unavailable.
  set_processes(s->compute, s->compute_count, {{10, 2048 * mib}, {20, fake_nvml_not_available}, {30, 5000 * mib}});
  set_processes(s->graphics, s->graphics_count, {{10, 512 * mib + 7}, {40, mib - 1}, {31, 900 * mib}});
  auto detector = fake_detector();
  // Trace: compute gives 10→2048, 20→0, and 30 is dropped; graphics gives 10→512 (the extra 7
  // bytes round away), 40→0 (one byte short of a MiB), and 31 is dropped.
  auto sample = sample_gpu(detector, {30, 31});
  ASSERT_TRUE(sample);
  // A process in both lists counts twice; unknown memory counts 0.
  EXPECT_THAT(sample->processes,
              ElementsAre(GpuProcessUse{10, 2048}, GpuProcessUse{20, 0}, GpuProcessUse{10, 512}, GpuProcessUse{40, 0}));
  // The graphics list whole, own processes included: it says who draws on the card.
  EXPECT_THAT(sample->graphics_pids, ElementsAre(10, 40, 31));
}

TEST(DetectGpu, LongProcessListIsReadWhole) {
  auto* s = fake_nvml_reset();
  s->compute_count = 50;  // more than the first read's room
  // Pids 1000 to 1049 using 1 to 50 MiB; the last one, i = 49, must come back as pid 1049 with 50
  // MiB, so no entry beyond the first read's room is lost.
  for (unsigned i = 0; i < 50; ++i) s->compute[i] = {1000 + i, (i + 1) * mib};
  auto detector = fake_detector();
  auto sample = sample_gpu(detector, {});
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->processes.size(), 50u);
  EXPECT_EQ(sample->processes.back(), (GpuProcessUse{1049, 50}));
}

TEST(DetectGpu, EachFailureHasItsOwnEffect) {
  struct Case {
    const char* name;
    std::function<void(FakeNvmlScript&)> script;
    std::optional<GpuSample> expected;  // total 8 GiB, one compute and one graphics process
  };
  // Builds the sample a healthy fake gives (default name, one compute and one graphics process,
  // 8192 MiB total, 0 used, 60 °C, 50 %, graphics pid 2), then applies one case's change to it.
  auto full = [](auto change) {
    GpuSample s{"Fake GeForce", {{1, 100}, {2, 200}}, 8192, 0, 60, 50, {2}};
    change(s);
    return std::optional<GpuSample>(s);
  };
  // A device or memory failure gives no sample at all; any other failure keeps the sample and only
  // empties or zeroes the field it feeds, and a failed process list drops just its own entries.
  const std::vector<Case> cases = {
      {"device", [](auto& s) { s.device_result = fake_nvml_error_not_found; }, std::nullopt},
      {"memory", [](auto& s) { s.memory_result = fake_nvml_error_unknown; }, std::nullopt},
      {"compute list", [](auto& s) { s.compute_result = fake_nvml_error_unknown; }, full([](GpuSample& g) {
         g.processes = {{2, 200}};
       })},
      {"graphics list", [](auto& s) { s.graphics_result = fake_nvml_error_unknown; }, full([](GpuSample& g) {
         g.processes = {{1, 100}};
         g.graphics_pids = {};
       })},
      {"name", [](auto& s) { s.name_result = fake_nvml_error_unknown; }, full([](GpuSample& g) { g.name = ""; })},
      {"temperature", [](auto& s) { s.temperature_result = fake_nvml_error_unknown; },
       full([](GpuSample& g) { g.temperature = 0; })},
      {"utilisation", [](auto& s) { s.utilisation_result = fake_nvml_error_unknown; },
       full([](GpuSample& g) { g.utilisation = 0; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* s = fake_nvml_reset();
    s->temperature = 60;
    s->utilisation = 50;
    set_processes(s->compute, s->compute_count, {{1, 100 * mib}});
    set_processes(s->graphics, s->graphics_count, {{2, 200 * mib}});
    // The case's script runs after the baseline, so exactly one call fails.
    c.script(*s);
    auto detector = fake_detector();
    // The whole optional is compared, so a sample where none is expected fails as well.
    EXPECT_EQ(sample_gpu(detector, {}), c.expected);
  }
}

TEST(DetectGpu, WithoutTheLibraryWarnsOnceAndNeverSamples) {
  struct Case {
    const char* name;
    std::string path;
    int init_result;
  };
  // A missing library never reaches init, so the first case's init_result of 0 goes unused; the
  // second loads the fake but makes its init fail.
  const std::vector<Case> cases = {
      {"no library", "/nonexistent/libnvidia-ml.so.1", 0}, {"init fails", FAKE_NVML_PATH, 9},  // driver not loaded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* s = fake_nvml_reset();
    s->init_result = c.init_result;
    // Captures the detect log from this point, so only this case's lines are seen.
    LogCapture log(log::detect());
    auto detector = detect_gpu({.nvml_library = c.path, .list_processes = [] { return std::vector<ProcessEntry>{}; }});
    EXPECT_FALSE(detector.nvml);
    // Sampling never succeeds, and repeated sampling adds no further warning, so one line is
    // logged in all.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(sample_gpu(detector, {}));
    EXPECT_THAT(log.lines(), ElementsAre(nvml_warning));
    // Shutdown is never called when init did not succeed.
    EXPECT_EQ(s->shutdown_calls, 0);
  }
}

TEST(OwnProcessTree, FindsDescendantsHoweverTheListIsOrdered) {
  // Ids wrapped: each generation has a lower id than its parent, so every
  // pass over the list (ascending ids) finds one more generation.
  std::vector<ProcessEntry> table = {
      {1, 0, "init", "/sbin/init"},        {200, 300, "worker2", std::nullopt},
      {300, 700, "worker1", std::nullopt}, {500, 1, "ollama", "/opt/ollama"},
      {600, 1, "other", std::nullopt},     {700, 500, "runner", std::nullopt},
      {800, 999, "orphan", std::nullopt},  {900, std::nullopt, "unreadable", std::nullopt},
  };
  // Counts calls to the process lister, to show when the list is read again.
  int reads = 0;
  auto detector = detect_gpu({.nvml_library = "/nonexistent", .list_processes = [&] {
                                ++reads;
                                return table;
                              }});
  // 500 → 700 → 300 → 200 by parent links; 600, the orphan 800 (its parent 999 is absent) and 900
  // (no parent) stay out.
  EXPECT_EQ(own_process_tree(detector, {500}), (PidSet{500, 700, 300, 200}));
  // One call reads the list once, though finding the tree takes several passes over it.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(own_process_tree(detector, {12345}), (PidSet{12345}));  // an id that has ended keeps itself only
  EXPECT_EQ(reads, 2);
  // No id: empty, and the list is not read.
  EXPECT_EQ(own_process_tree(detector, {}), PidSet{});
  EXPECT_EQ(reads, 2);
  // A refresh drops processes that ended.
  table.resize(2);
  // The lister captures table by reference, so the shrink is seen: only 1 and 200 remain, 200's
  // parent 300 is gone, and 1 has no descendant left.
  EXPECT_EQ(own_process_tree(detector, {1}), (PidSet{1}));
  // The detector keeps the last list it read, now two entries long.
  EXPECT_EQ(detector.processes.size(), 2u);
}
