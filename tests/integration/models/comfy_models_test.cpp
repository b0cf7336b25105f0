// sync_comfy_models against the development hub's model files.
#include "devhub/devhub.h"
#include "gpu/models/names.h"
#include "harness.h"
#include "support/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace velmora::gpu::models {
namespace {

using velmora::testing::read_text;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string token = "vel_modeles";

// Creates the parent directories first, then creates or truncates the file. This lets a test place
// a model or a partial file at any depth under the models directory.
void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// One development hub serves every test in the fixture, started without the sample world. The
// harness's HTTP client trusts the hub's CA.
class ComfyModels : public ::testing::Test {
 protected:
  ComfyModels() : hub(devhub::DevHub::start({.sample_world = false}).value()), h({hub->ca_pem()}) {
    hub->add_token(token);
    h.links.hub_url = [this] { return hub->url(); };
    // Only the hub's own URL gets the credential. For any other URL the link answers nullopt, and
    // the request goes out with no Authorization header, as
    // WithoutATokenForTheHubTheRefusalIsAWarning relies on.
    h.links.authorization = [this](std::string_view url) -> std::optional<std::string> {
      if (url != hub->url()) return std::nullopt;
      return "Bearer " + token;
    };
  }

  // Returns the targets of every request the hub journaled, in order. Callers clear the journal
  // first, so only the current run's requests appear.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : hub->journal().requests) out.push_back(r.target);
    return out;
  }

  std::unique_ptr<devhub::DevHub> hub;
  testing::ModelsHarness h;
};

// Builds an image model with the given path and size, the third field left empty and the video
// flag off unless asked.
ImageModel image(std::string chemin, std::uint64_t taille, bool video = false) {
  return ImageModel{std::move(chemin), taille, std::nullopt, video};
}

// Each row runs sync_comfy_models once and checks both lists, the requests, the warnings and the
// files. The rows show the room rule: a missing model of size s needs s plus 10'000'000'000 bytes
// free. So 10'000'000'009 free is one byte short for size 10. A size near the 64-bit maximum must
// not overflow that sum into a small number.
TEST_F(ComfyModels, EdgeCases) {
  struct Case {
    std::string name;
    std::vector<ImageModel> models;
    std::map<std::string, std::string> on_hub;
    std::map<std::string, std::string> on_disk;  // before the run
    std::optional<std::uint64_t> free_bytes;
    std::vector<std::string> kept;
    std::vector<std::string> video;
    std::vector<std::string> requested;  // request targets
    std::vector<std::string> warnings;
  };
  // Non-ASCII bytes and a space sit in one segment. The expected target shows them percent-encoded
  // while the slash between segments stays literal.
  const std::string accented = "loras/\xc3\xa8 x.safetensors";
  const std::vector<Case> cases = {
      {"present with its size: no request",
       {image("a.safetensors", 5)},
       {},
       {{"a.safetensors", "12345"}},
       20'000'000'000,
       {"a.safetensors"},
       {},
       {},
       {}},
      {"size 0 and present at any length", {image("a", 0)}, {}, {{"a", "123"}}, 0, {"a"}, {}, {}, {}},
      {"size 0 and missing: downloaded with exactly the margin free",
       {image("b", 0)},
       {{"b", "bbbb"}},
       {},
       10'000'000'000,
       {"b"},
       {},
       {"/api/modeles/image/b"},
       {}},
      {"one byte short of size plus margin",
       {image("c", 10)},
       {{"c", "0123456789"}},
       {},
       10'000'000'009,
       {},
       {},
       {},
       {"warning pas assez de place pour c"}},
      {"free space unknown counts as none",
       {image("c", 10)},
       {{"c", "0123456789"}},
       {},
       std::nullopt,
       {},
       {},
       {},
       {"warning pas assez de place pour c"}},
      {"size near the top does not wrap",
       {image("huge", ~std::uint64_t{0} - 5)},
       {{"huge", "x"}},
       {},
       ~std::uint64_t{0} - 1,
       {},
       {},
       {},
       {"warning pas assez de place pour huge"}},
      {"another length is downloaded again",
       {image("d/e.bin", 6)},
       {{"d/e.bin", "abcdef"}},
       {{"d/e.bin", "abc"}},
       20'000'000'000,
       {"d/e.bin"},
       {},
       {"/api/modeles/image/d/e.bin"},
       {}},
      {"segments percent-encoded, the slash kept",
       {image(accented, 3)},
       {{accented, "xyz"}},
       {},
       20'000'000'000,
       {accented},
       {},
       {"/api/modeles/image/loras/%C3%A8%20x.safetensors"},
       {}},
      {"unsafe paths skipped silently",
       {image("", 1), image("/abs", 1), image("a\\b", 1), image("c:d", 1), image("a//b", 1), image("a/", 1),
        image("a/./b", 1), image("../b", 1), image("ok/a..b", 1)},
       {{"ok/a..b", "1"}},
       {},
       20'000'000'000,
       {"ok/a..b"},
       {},
       {"/api/modeles/image/ok/a..b"},
       {}},
      {"a video that fails is in neither list",
       {image("img", 2), image("v1", 2, true), image("v2", 2, true)},
       {{"img", "ii"}, {"v2", "vv"}},
       {},
       20'000'000'000,
       {"img", "v2"},
       {"v2"},
       {"/api/modeles/image/img", "/api/modeles/image/v1", "/api/modeles/image/v2"},
       {"warning modèle v1 : téléchargement de Modèle v1 : HTTP 404"}},
  };
  // The hub is shared, so files put on it stay for later rows. The harness, its disk and its lists
  // are new for each row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ModelsHarness run({hub->ca_pem()});
    run.links.hub_url = h.links.hub_url;
    run.links.authorization = h.links.authorization;
    run.set_free_bytes(c.free_bytes);
    // Both lists start as {"old"}. This proves they are replaced rather than appended to, and
    // emptied when nothing is kept.
    run.shared->lists.write([](SharedModelLists& l) { l.comfy_models = l.comfy_video_models = {"old"}; });
    for (const auto& [chemin, content] : c.on_hub) hub->put_image_file(chemin, content);
    for (const auto& [chemin, content] : c.on_disk) write_file(model_file(run.links.models_dir, chemin), content);
    // Clearing after the setup leaves only this run's requests for targets() and the header check.
    hub->clear_journal();

    run.run(sync_comfy_models(run.links, c.models));

    const auto lists = clone_shared_model_lists(*run.shared);
    EXPECT_EQ(lists.comfy_models, c.kept);
    EXPECT_EQ(lists.comfy_video_models, c.video);
    EXPECT_EQ(targets(), c.requested);
    for (const auto& r : hub->journal().requests) EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(run.log.lines(), c.warnings);
    // The run must end by clearing the progress, so its last show is nullopt.
    ASSERT_FALSE(run.shows().empty());
    EXPECT_EQ(run.shows().back(), std::nullopt);
    // A kept model that came from the hub must have the hub's bytes on disk. This also proves a
    // file of the wrong length was replaced.
    for (const auto& chemin : c.kept) {
      if (c.on_hub.contains(chemin)) {
        EXPECT_EQ(read_text(model_file(run.links.models_dir, chemin)), c.on_hub.at(chemin)) << chemin;
      }
    }
  }
}

// An empty offer empties both image lists but leaves the Ollama list alone. It shows only the
// cleared progress and sends nothing.
TEST_F(ComfyModels, EmptyListEmptiesBothListsAndClearsTheProgress) {
  h.shared->lists.write([](SharedModelLists& l) {
    l.comfy_models = l.comfy_video_models = {"old"};
    l.models = {"kept:latest"};
  });
  h.run(sync_comfy_models(h.links, {}));
  const auto lists = clone_shared_model_lists(*h.shared);
  EXPECT_THAT(lists.comfy_models, IsEmpty());
  EXPECT_THAT(lists.comfy_video_models, IsEmpty());
  EXPECT_THAT(lists.models, ElementsAre("kept:latest"));
  EXPECT_THAT(h.shows(), ElementsAre(std::nullopt));
  EXPECT_THAT(targets(), IsEmpty());
}

// With no credential the request still goes out and the hub answers 401. The failure becomes a
// warning rather than an exception, and the list stays empty.
TEST_F(ComfyModels, WithoutATokenForTheHubTheRefusalIsAWarning) {
  hub->put_image_file("a", "aa");
  h.links.authorization = [](std::string_view) { return std::optional<std::string>(); };
  h.run(sync_comfy_models(h.links, {image("a", 2)}));
  EXPECT_THAT(h.log.lines(), ElementsAre("warning modèle a : téléchargement de Modèle a : HTTP 401"));
  ASSERT_EQ(hub->journal().requests.size(), 1u);
  EXPECT_EQ(hub->journal().requests[0].header("Authorization"), std::nullopt);
  EXPECT_THAT(clone_shared_model_lists(*h.shared).comfy_models, IsEmpty());
}

// A leftover file of 4 bytes, named after the model plus .part, makes the download ask for
// bytes=4- and append. The final file then holds all 10 bytes.
TEST_F(ComfyModels, ResumesFromThePartialFileOfAnEarlierRun) {
  hub->put_image_file("m/big.bin", "0123456789");
  write_file(model_file(h.links.models_dir, "m/big.bin.part"), "0123");
  h.run(sync_comfy_models(h.links, {image("m/big.bin", 10)}));
  ASSERT_EQ(hub->journal().requests.size(), 1u);
  EXPECT_EQ(hub->journal().requests[0].header("Range"), "bytes=4-");
  EXPECT_EQ(read_text(model_file(h.links.models_dir, "m/big.bin")), "0123456789");
  EXPECT_THAT(clone_shared_model_lists(*h.shared).comfy_models, ElementsAre("m/big.bin"));
}

// Model a finishes while b stalls after its headers. Aborting then must leave the lists at
// {"old"}, so they are written only when a run completes.
TEST_F(ComfyModels, AbortedRunLeavesTheListsAsTheyWere) {
  hub->put_image_file("a", "aa");
  devhub::Reply stalled = devhub::Reply::text(200, std::string(100, 'x'), "application/octet-stream");
  stalled.stall_after_headers = true;
  hub->script().on("GET", "/api/modeles/image/b", stalled);
  h.shared->lists.write([](SharedModelLists& l) { l.comfy_models = {"old"}; });

  auto handle = spawn_abortable(h.io.get_executor(), "sync_comfy_models",
                                sync_comfy_models(h.links, {image("a", 2), image("b", 100)}));
  // Two journaled requests mean a is done and b is in flight.
  ASSERT_TRUE(velmora::testing::drive_until(h.io, [&] { return hub->journal().requests.size() == 2; }));
  handle.abort();
  ASSERT_TRUE(velmora::testing::drive_until(h.io, [&] { return handle.finished(); }));
  EXPECT_THAT(clone_shared_model_lists(*h.shared).comfy_models, ElementsAre("old"));
}

}  // namespace
}  // namespace velmora::gpu::models
