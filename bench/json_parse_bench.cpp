// Reading outside JSON with parse_json (depth limit, duplicate-key refusal,
// value count) beside nlohmann's plain reader (no limit, no check) on the same
// text: a list of empty objects (1 and 5 MiB), a list of small records (1, 4
// and 16 MiB), and one long string (1, 8 and 64 MiB); the lists stay within
// parse_json's count of values. A linear reader keeps its time per MiB flat across the
// sizes; the last column is parse_json's time over the plain reader's. A last
// row times the refusal of 64 MiB of empty objects at the count against the
// plain reader building all 22 million.
// When the build found simdjson, its DOM parser reads the same texts as a
// third side: the fastest reader there is, but what it builds is a read-only
// tape in the parser's own buffers, not a tree of values to change and keep
// as nlohmann::json is, so its column is a floor rather than the same job.
// Its parser is reused across runs, as simdjson is meant to be used.
// Each time is the median of the runs (more for the smaller inputs), after
// one untimed parse of each; building the input (and simdjson's padded copy)
// and freeing the value are not counted.
// Usage: velmora_bench_json_parse [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "util/json.h"

#ifdef VELMORA_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using velmora::Json;

constexpr std::size_t mib = 1u << 20;

std::string empty_objects(std::size_t bytes) {
  std::string text = "[{}";
  while (text.size() + 4 <= bytes) text += ",{}";
  return text + "]";
}

std::string small_records(std::size_t bytes) {
  std::string text = "[";
  for (std::size_t i = 0; text.size() + 64 <= bytes; ++i) {
    if (i) text += ',';
    text +=
        R"({"id":)" + std::to_string(i) + R"(,"lu":false,"titre":"Notification )" + std::to_string(i % 1000) + "\"}";
  }
  return text + "]";
}

std::string long_string(std::size_t bytes) {
  std::string text = "\"";
  for (std::size_t i = 0; text.size() + 1 < bytes; ++i) text += static_cast<char>('a' + i % 26);
  return text + "\"";
}

double parse_ms(const std::function<Json()>& parse) {
  const auto start = Clock::now();
  Json value = parse();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (value.is_discarded()) std::abort();
  return ms;  // the value is freed after the clock stopped
}

double time_ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The median of each side's times. In each turn the tree builders, ours and
// nlohmann's, run in alternating order, so that neither always meets a heap
// the other has just filled or freed; simdjson, whose parser allocates nothing
// after its first parse, runs first, so that each builder follows it as often
// as the other.
std::vector<double> medians_in_turns(int turns, const std::function<double()>& ours,
                                     const std::function<double()>& theirs, const std::function<double()>& tape) {
  std::vector<double> our_ms, their_ms, tape_ms;
  for (int i = 0; i < turns; ++i) {
    if (tape) tape_ms.push_back(tape());
    if (i % 2 == 0) {
      our_ms.push_back(ours());
      their_ms.push_back(theirs());
    } else {
      their_ms.push_back(theirs());
      our_ms.push_back(ours());
    }
  }
  return {median(our_ms), median(their_ms), tape ? median(tape_ms) : 0.0};
}

#ifdef VELMORA_HAVE_SIMDJSON
// simdjson's DOM parse of `text` into `parser`'s tape; the padded copy is
// made beforehand, outside the clock.
double simdjson_ms(simdjson::dom::parser& parser, const simdjson::padded_string& text) {
  simdjson::dom::element root;
  const double ms = time_ms([&] {
    if (parser.parse(text).get(root) != simdjson::SUCCESS) std::abort();
  });
  return ms;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Shape {
    const char* name;
    std::string (*make)(std::size_t);
    std::vector<std::size_t> sizes;
  };
  const Shape shapes[] = {
      {"empty objects", empty_objects, {1 * mib, 5 * mib}},
      {"small records", small_records, {1 * mib, 4 * mib, 16 * mib}},
      {"one long string", long_string, {1 * mib, 8 * mib, 64 * mib}},
  };
#ifdef VELMORA_HAVE_SIMDJSON
  constexpr bool with_simdjson = true;
  std::printf("parse_json beside nlohmann::json::parse (plain reader) and simdjson %d.%d.%d (dom::parser), medians;\n"
              "simdjson builds a read-only tape, not a mutable tree: not the same job, a floor\n",
              simdjson::SIMDJSON_VERSION_MAJOR, simdjson::SIMDJSON_VERSION_MINOR, simdjson::SIMDJSON_VERSION_REVISION);
#else
  constexpr bool with_simdjson = false;
  std::printf("parse_json beside nlohmann::json::parse (plain reader), medians;\n"
              "simdjson not found when this was built (apt-get install libsimdjson-dev): its column is left out\n");
#endif
  std::printf("%-16s %6s %5s  %12s %9s  %12s %9s  %6s", "input", "MiB", "runs", "parse_json", "ms/MiB", "nlohmann",
              "ms/MiB", "ratio");
  if (with_simdjson) std::printf("  %12s %9s  %9s", "simdjson tape", "ms/MiB", "ours/simd");
  std::printf("\n");
  for (const auto& shape : shapes) {
    for (std::size_t size : shape.sizes) {
      const std::string text = shape.make(size);
      auto ours = [&] {
        auto parsed = velmora::parse_json(text);
        if (!parsed) {
          std::fprintf(stderr, "parse_json: %s\n", parsed.error().c_str());
          std::exit(1);
        }
        return std::move(*parsed);
      };
      auto theirs = [&] { return Json::parse(text); };
      const std::function<double()> our_side = [&] { return parse_ms(ours); };
      const std::function<double()> their_side = [&] { return parse_ms(theirs); };
      std::function<double()> tape_side;
#ifdef VELMORA_HAVE_SIMDJSON
      const simdjson::padded_string padded(text);
      simdjson::dom::parser parser;
      tape_side = [&] { return simdjson_ms(parser, padded); };
      tape_side();  // untimed: simdjson's parser allocates its tape there
#endif
      our_side();
      their_side();
      // Smaller inputs get more runs, so that each row's median is as steady.
      const int turns = size < 64 * mib ? runs * static_cast<int>(64 * mib / size / 4) + 1 : runs;
      const auto medians = medians_in_turns(turns, our_side, their_side, tape_side);
      const double mine = medians[0];
      const double plain = medians[1];
      const double mibs = static_cast<double>(text.size()) / mib;
      std::printf("%-16s %6.0f %5d  %9.1f ms %9.1f  %9.1f ms %9.1f  %5.2fx", shape.name, mibs, turns, mine,
                  mine / mibs, plain, plain / mibs, mine / plain);
      if (with_simdjson) {
        const double tape = medians[2];
        std::printf("  %9.1f ms %9.1f  %8.2fx", tape, tape / mibs, mine / tape);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }

  // Past the count: parse_json stops there, the plain reader builds it all.
  const std::string flood = empty_objects(64 * mib);
  const std::function<double()> refuse = [&] {
    return time_ms([&] {
      if (velmora::parse_json(flood)) std::abort();
    });
  };
  const std::function<double()> build = [&] { return parse_ms([&] { return Json::parse(flood); }); };
  std::function<double()> tape;
#ifdef VELMORA_HAVE_SIMDJSON
  const simdjson::padded_string padded_flood(flood);
  simdjson::dom::parser flood_parser;
  // Its tape allocated before the clock, as the rows above do in their untimed parse.
  if (flood_parser.allocate(padded_flood.size()) != simdjson::SUCCESS) std::abort();
  tape = [&] { return simdjson_ms(flood_parser, padded_flood); };
#endif
  const auto medians = medians_in_turns(runs, refuse, build, tape);
  const double refused = medians[0];
  const double built = medians[1];
  std::printf("%-16s %6.0f %5d  %9.1f ms %9s  %9.1f ms %9s  %5.2fx", "empty obj. flood", 64.0, runs, refused, "", built,
              "", refused / built);
  if (with_simdjson) std::printf("  %9.1f ms %9s  %8.2fx", medians[2], "", refused / medians[2]);
  std::printf("  (parse_json refused at the count)\n");
  return 0;
}
