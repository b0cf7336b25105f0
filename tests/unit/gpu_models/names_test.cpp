// The name rules of the model synchronisations, as tables.
#include "gpu/models/names.h"

#include <gtest/gtest.h>

using namespace velmora::gpu::models;

// The table expects a name without a tag to match its ":latest" form in either order, case to
// count, and a trailing colon with no tag not to match the bare name.
TEST(OllamaModelName, BareNameIsTheLatestTagAndCaseCounts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"llama3", "llama3:latest", true}, {"llama3:latest", "llama3", true},
      {"llama3", "llama3", true},        {"llama3:8b", "llama3:8b", true},
      {"llama3", "llama3:8b", false},    {"llama3:8b", "llama3:70b", false},
      {"Llama3", "llama3", false},       {"llama3:", "llama3", false},
      {"a:b:c", "a:b:c", true},          {"", ":latest", true},
  };
  // SCOPED_TRACE labels any failure with the pair being compared, because the loop's failures
  // otherwise share one line.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(ollama_model_name(c.a, c.b), c.same);
  }
}

// The table expects rejection for an empty path, a leading slash, a backslash, any colon, an empty
// segment from a doubled or trailing slash, and a "." or ".." segment, while dots inside a longer
// segment stay allowed.
TEST(SafeRelativePath, RefusesWhatCouldLeaveTheModelsFolder) {
  struct Case {
    const char* path;
    bool safe;
  };
  const Case cases[] = {
      {"checkpoints/model.safetensors", true},
      {"model.safetensors", true},
      {"loras/a..b/c", true},  // two dots inside a segment are a name
      {"loras/..hidden", true},
      {"", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {"c:/models/x", false},
      {"a/b:c", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/./b", false},
      {"../a", false},
      {"a/../../b", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(safe_relative_path(c.path), c.safe);
  }
}

// Letters, digits and "-._~" are expected unchanged; every other byte becomes an uppercase %XX, so
// the two bytes \xc3\xa8 give %C3%A8 and the space gives %20, while each "/" between segments is
// kept.
TEST(EncodeModelPath, EachSegmentPercentEncodedSlashesKept) {
  struct Case {
    const char* path;
    const char* encoded;
  };
  const Case cases[] = {
      {"checkpoints/model-v1.0_x~y.safetensors", "checkpoints/model-v1.0_x~y.safetensors"},
      {"loras/\xc3\xa8 x.safetensors", "loras/%C3%A8%20x.safetensors"},
      {"a+b/c%d?e#f", "a%2Bb/c%25d%3Fe%23f"},
      {"UPPER/lower/0123456789", "UPPER/lower/0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(encode_model_path(c.path), c.encoded);
  }
}

// model_file joins the root with the relative path.
TEST(ModelFile, OneElementPerSegment) {
  EXPECT_EQ(model_file("/m", "loras/\xc3\xa8 x.safetensors"), std::filesystem::path("/m/loras/\xc3\xa8 x.safetensors"));
  // Each slash-separated segment becomes its own path element, so the parent of "a/b/c" under "/m"
  // is named "b".
  EXPECT_EQ(model_file("/m", "a/b/c").parent_path().filename(), "b");
}
