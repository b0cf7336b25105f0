// Site icons come from any site: their bytes are decoded in a child process,
// "velmora-icon-decoder" (installed beside the program), never in the
// program's own. The child runs under limits of CPU time and address space and
// a wall-clock deadline, and confines itself before decoding (it reads fonts
// and libraries only, and makes no system call beyond decoding's: no way back
// to the program); whatever ends it (a refusal, a crash, a library's abort, a
// limit) is a refused icon. It hands back the 128 x 128 canvas's raw
// pixels, exactly so many bytes, which the program checks and encodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "favicon/rgba_image.h"
#include "util/async.h"

namespace velmora {

inline constexpr const char* icon_decoder_name = "velmora-icon-decoder";

struct IconDecoderLimits {
  // RLIMIT_CPU: SIGXCPU at this, SIGKILL a second later.
  std::chrono::seconds cpu{5};
  // RLIMIT_AS: the decoding limit and room for the libraries, and for the
  // stacks and malloc arenas of librsvg's threads. Not applied to an
  // AddressSanitizer build, whose shadow memory alone reserves terabytes.
  std::uint64_t address_space = decode_memory_limit + (1536ull << 20);
  // From the start to the child's end, whatever it spends its time on.
  std::chrono::milliseconds deadline{10'000};
};

struct IconDecoder {
  std::filesystem::path program;  // empty: icon_decoder_program()
  IconDecoderLimits limits;
  // A descriptor that becomes readable when the program ends: the child is
  // then killed at once. -1: none.
  int stop = -1;
};

// How a decoding in the child ended.
enum class IconDecodeEnd {
  decoded,
  refused,      // the decoder found no icon in the bytes
  cpu_limit,    // killed by its CPU time limit
  deadline,     // still running at the deadline: killed
  crashed,      // any other death, or an exit status that means nothing
  bad_output,   // its output was not exactly one canvas
  not_started,  // the program could not be started
  stopped,      // killed because the program ends
};

struct IconDecodeOutcome {
  IconDecodeEnd end = IconDecodeEnd::not_started;
  std::optional<std::vector<std::uint8_t>> png;  // decoded only
};

// The decoder beside the running program (the folder of /proc/self/exe), or
// the one in the build tree for programs that are not installed with it
// (tests, benchmarks).
[[nodiscard]] std::filesystem::path icon_decoder_program();

// normalize_icon_png's result, made in a child process. Blocks until the child
// ends: call it on the blocking pool.
[[nodiscard]] IconDecodeOutcome normalize_icon_in_child(const IconDecoder& decoder,
                                                        std::span<const std::uint8_t> bytes);

}  // namespace velmora
