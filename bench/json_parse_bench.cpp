// Reading outside JSON with parse_json (depth limit, duplicate-key refusal,
// value count) beside nlohmann's plain reader (no limit, no check) on the same
// text: a list of empty objects (1 and 5 MiB), a list of small records (1, 4
// and 16 MiB), and one long string (1, 8 and 64 MiB); the lists stay within
// parse_json's count of values. A linear reader keeps its time per MiB flat across the
// sizes; the last column is parse_json's time over the plain reader's. A last
// row times the refusal of 64 MiB of empty objects at the count against the
// plain reader building all 22 million.
// Each time is the median of the runs (more for the smaller inputs), after
// one untimed parse of each; building the input and freeing the value are
// not counted.
// Usage: velmora_bench_json_parse [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "util/json.h"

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
  std::printf("parse_json beside nlohmann::json::parse (plain reader), medians\n");
  std::printf("%-16s %6s %5s  %12s %9s  %12s %9s  %6s\n", "input", "MiB", "runs", "parse_json", "ms/MiB", "nlohmann",
              "ms/MiB", "ratio");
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
      // One untimed parse each, then turns taken in alternating order, so that
      // neither reader always meets a heap the other has just filled or freed.
      parse_ms(ours);
      parse_ms(theirs);
      // Smaller inputs get more runs, so that each row's median is as steady.
      const int turns = size < 64 * mib ? runs * static_cast<int>(64 * mib / size / 4) + 1 : runs;
      std::vector<double> our_ms, their_ms;
      for (int i = 0; i < turns; ++i) {
        if (i % 2 == 0) {
          our_ms.push_back(parse_ms(ours));
          their_ms.push_back(parse_ms(theirs));
        } else {
          their_ms.push_back(parse_ms(theirs));
          our_ms.push_back(parse_ms(ours));
        }
      }
      const double mine = median(our_ms);
      const double plain = median(their_ms);
      const double mibs = static_cast<double>(text.size()) / mib;
      std::printf("%-16s %6.0f %5d  %9.1f ms %9.1f  %9.1f ms %9.1f  %5.2fx\n", shape.name, mibs, turns, mine,
                  mine / mibs, plain, plain / mibs, mine / plain);
      std::fflush(stdout);
    }
  }

  // Past the count: parse_json stops there, the plain reader builds it all.
  const std::string flood = empty_objects(64 * mib);
  std::vector<double> refuse_ms, build_ms;
  for (int i = 0; i < runs; ++i) {
    refuse_ms.push_back(time_ms([&] {
      if (velmora::parse_json(flood)) std::abort();
    }));
    build_ms.push_back(parse_ms([&] { return Json::parse(flood); }));
  }
  const double refused = median(refuse_ms);
  const double built = median(build_ms);
  std::printf("%-16s %6.0f %5d  %9.1f ms %9s  %9.1f ms %9s  %5.2fx  (refused at the count)\n", "empty obj. flood",
              64.0, runs, refused, "", built, "", refused / built);
  return 0;
}
