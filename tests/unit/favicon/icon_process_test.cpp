// Site icons decoded in the child process: ordinary icons come out exactly as
// decoded here; hostile ones, made here, end as refused icons within the
// child's bounds while this process goes on; the child's output is checked.
#include "favicon/icon_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "crafted_images.h"
#include "favicon/normalize.h"
#include "favicon/png_codec.h"
#include "image_fixtures.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/base64.h"

namespace velmora {
namespace {

using namespace fixtures;
using End = IconDecodeEnd;

IconDecodeOutcome in_child(const ByteVec& bytes, IconDecoderLimits limits = {}) {
  return normalize_icon_in_child(IconDecoder{{}, limits}, bytes);
}

// An SVG of `elements` squares, each drawn through `filter`.
ByteVec svg_filtered(const std::string& filter, int elements) {
  std::string text =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128"><filter id="f">)" + filter + "</filter>";
  for (int i = 0; i < elements; ++i) text += R"svg(<rect width="128" height="128" filter="url(#f)"/>)svg";
  return bytes_of(text + "</svg>");
}

ByteVec svg_convolution(int order) {
  std::string kernel;
  for (int i = 0; i < order * order; ++i) kernel += i ? " 1" : "1";
  return svg_filtered(
      R"(<feConvolveMatrix order=")" + std::to_string(order) + R"(" kernelMatrix=")" + kernel + R"("/>)", 1);
}

ByteVec svg_morphology(int elements) { return svg_filtered(R"(<feMorphology radius="1000"/>)", elements); }

TEST(IconProcess, OrdinaryIconsComeOutAsDecodedHere) {
  const auto image = make_image(40, 30, [](std::uint32_t x, std::uint32_t y) {
    return Pixel{static_cast<std::uint8_t>(x / 8 * 60), static_cast<std::uint8_t>(y / 10 * 80), 90,
                 static_cast<std::uint8_t>(x < 4 ? 0 : 255)};
  });
  const std::pair<const char*, ByteVec> cases[] = {
      {"PNG", png(image)},
      {"JPEG", jpeg(image)},
      {"GIF", gif(image)},
      {"WebP", webp_lossless(image)},
      {"BMP", bmp32_bitfields(image)},
      {"ICO", ico_png(image)},
      {"SVG", bytes_of(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 10">)"
                       R"(<circle cx="5" cy="5" r="4" fill="#c03"/></svg>)")},
      // Fonts other than the one drawn before the child is confined.
      {"SVG with text", bytes_of(R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="40">)"
                                 R"(<text x="2" y="18" font-family="serif" font-size="18">Ab</text>)"
                                 R"(<text x="2" y="38" font-family="monospace" font-weight="bold">é?</text></svg>)")},
      {"SVG with an embedded JPEG",
       bytes_of(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="40" )"
                R"(height="30"><image width="40" height="30" xlink:href="data:image/jpeg;base64,)" +
                base64_encode(std::string_view(reinterpret_cast<const char*>(jpeg(image).data()), jpeg(image).size())) +
                R"("/></svg>)")},
      {"a convolution of order 3", svg_convolution(3)},
      // Filters librsvg draws on its threads.
      {"a blur", svg_filtered(R"(<feGaussianBlur stdDeviation="5"/>)", 2)},
      {"lighting", svg_filtered(R"(<feDiffuseLighting><feDistantLight azimuth="30"/></feDiffuseLighting>)", 1)},
      {"text", bytes_of("hello")},
      {"7 x 7", png(solid(7, 7, Pixel{1, 2, 3, 255}))},
      {"nothing", ByteVec{}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto here = normalize_icon_png(bytes);
    const auto there = in_child(bytes);
    EXPECT_EQ(there.end, here ? End::decoded : End::refused);
    EXPECT_EQ(there.png, here);
  }
}

TEST(IconProcess, HostileIconsAreRefusedOrDecodedWithinTheirBounds) {
  struct Case {
    const char* name;
    ByteVec bytes;
    End end;
    // Beyond what the bounded work takes in a sanitized build, far below
    // what the unbounded work would.
    std::chrono::seconds cpu = std::chrono::seconds(30);
  };
  const Case cases[] = {
      // librsvg aborts its process.
      {"SVG convolution of order 30", svg_convolution(30), End::crashed},
      // 50 ms of CPU or more each, and nothing in librsvg to stop it: the
      // child's CPU limit (one second here) ends it.
      {"SVG morphology of 30000 elements", svg_morphology(30'000), End::cpu_limit, std::chrono::seconds(1)},
      // 0.4 s per try unless the tries are few.
      {"ICO of 65535 failing 4000 x 4000 PNGs", crafted::ico_of_failing_pngs(65'535, 4000), End::refused},
      {"GIF frame of 65535 x 30000 on 16 x 16", crafted::gif_oversized_frame(16, 16, 65535, 30000, false),
       End::decoded},
      {"interlaced GIF frame of 65535 x 30000 on 16 x 16", crafted::gif_oversized_frame(16, 16, 65535, 30000, true),
       End::refused},
      {"progressive JPEG of 8000 x 8000 with 99 scans",
       crafted::jpeg_repeated_last_scan(8000, 97, crafted::Progression::full_precision), End::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the CPU limit bounds these: the deadline is far.
    const auto outcome = in_child(c.bytes, {.cpu = c.cpu, .deadline = std::chrono::minutes(2)});
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.png.has_value(), c.end == End::decoded);
  }
}

TEST(IconProcess, ChildOutputIsCheckedNotTrusted) {
  // Stand-ins for the decoder, each ending one way.
  struct Case {
    const char* name;
    const char* script;
    End end;
  };
  const Case cases[] = {
      {"a refusal", "exit 1", End::refused},
      {"a whole canvas", "head -c 65536 /dev/zero >&3", End::decoded},
      {"a short canvas", "head -c 65535 /dev/zero >&3", End::bad_output},
      {"a long canvas", "head -c 65537 /dev/zero >&3", End::bad_output},
      {"megabytes", "head -c 50000000 /dev/zero >&3", End::bad_output},
      {"a canvas and a refusal", "head -c 65536 /dev/zero >&3; exit 1", End::bad_output},
      {"an unknown status", "exit 7", End::crashed},
      {"a crash", "kill -SEGV $$", End::crashed},
      {"no end", "exec sleep 60", End::deadline},
      {"an end that leaves its output open", "sleep 60 & exit 1", End::deadline},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = dir.path / "decoder";
    std::filesystem::remove(program);
    std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // A short deadline for those that never end, a far one for the others however loaded the machine.
    const auto deadline = c.end == End::deadline ? std::chrono::milliseconds(500) : std::chrono::minutes(1);
    const auto outcome =
        normalize_icon_in_child(IconDecoder{program, {.deadline = deadline}}, png(solid(16, 16, {1, 2, 3, 255})));
    EXPECT_EQ(outcome.end, c.end);
    ASSERT_EQ(outcome.png.has_value(), c.end == End::decoded);
    if (outcome.png) {
      const auto icon = decode_png(*outcome.png);
      ASSERT_TRUE(icon);
      EXPECT_EQ(opaque_bounds(*icon), Rect{});
      EXPECT_EQ(icon->width, icon_side);
    }
  }
  const auto missing = normalize_icon_in_child(IconDecoder{dir.path / "none", {}}, png(solid(16, 16, {1, 2, 3, 255})));
  EXPECT_EQ(missing.end, End::not_started);
}

// The decoder is given none of the program's environment (its session's
// addresses, its folders, whatever a caller put there).
TEST(IconProcess, TheDecoderInheritsNoEnvironment) {
  testing::TempDir dir;
  ASSERT_EQ(::setenv("VELMORA_PLANTED", "vlm_3f9a0c1d2e4b5a6978", 1), 0);
  const auto program = dir.path / "decoder";
  std::ofstream(program) << "#!/bin/sh\nenv > '" << (dir.path / "environment").string() << "'\nexit 1\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto outcome = normalize_icon_in_child(IconDecoder{program, {.deadline = std::chrono::minutes(1)}}, {});
  ::unsetenv("VELMORA_PLANTED");
  ASSERT_EQ(outcome.end, End::refused);
  std::ifstream listed(dir.path / "environment");
  for (std::string line; std::getline(listed, line);) {
    const std::string name = line.substr(0, line.find('='));
    // The shell's own, and the sanitizers' options in a sanitized build.
    EXPECT_TRUE(name == "PWD" || name == "SHLVL" || name == "_" || name.ends_with("SAN_OPTIONS")) << line;
  }
}

// Without Landlock the decoder opens no file once confined, so an SVG's text
// would come out as empty boxes; without user namespaces, which bound its
// threads, it makes none, and librsvg's filters and pango's font lookups need
// them. Such an SVG is no icon (rather than a wrong one), while the others
// still decode.
TEST(IconProcess, WhatASystemLacksRefusesOnlyTheIconsThatNeedIt) {
  testing::TempDir dir;
  const auto image = make_image(20, 20, [](std::uint32_t x, std::uint32_t) {
    return Pixel{static_cast<std::uint8_t>(x * 12), 40, 90, 255};
  });
  const ByteVec with_text = bytes_of(R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20">)"
                                     R"(<text x="2" y="18" font-family="serif">Ab</text></svg>)");
  const ByteVec blurred = svg_filtered(R"(<feGaussianBlur stdDeviation="5"/>)", 1);
  const ByteVec plain_svg =
      bytes_of(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 10"><circle cx="5" cy="5" r="4"/></svg>)");
  struct Case {
    const char* without;
    const char* name;
    ByteVec bytes;
    End end;
  };
  const Case cases[] = {
      {"landlock", "SVG with text", with_text, End::refused},
      {"landlock", "SVG with a filter", blurred, End::decoded},
      {"landlock", "SVG", plain_svg, End::decoded},
      {"landlock", "PNG", png(image), End::decoded},
      {"user-namespace", "SVG with text", with_text, End::refused},
      {"user-namespace", "SVG with a filter", blurred, End::refused},
      {"user-namespace", "SVG", plain_svg, End::decoded},
      {"user-namespace", "JPEG", jpeg(image), End::decoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " without " + c.without);
    const auto program = dir.path / "decoder";
    std::filesystem::remove(program);
    std::ofstream(program) << "#!/bin/sh\n"
                           << "export LD_PRELOAD='" << VELMORA_DECODER_ESCAPE << "' VELMORA_WITHOUT=" << c.without
                           << "\n"
                           << "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n"
                           << "exec '" << icon_decoder_program().string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto outcome = normalize_icon_in_child(IconDecoder{program, {.deadline = std::chrono::minutes(1)}}, c.bytes);
    EXPECT_EQ(outcome.end, c.end);
    if (c.end == End::decoded) {
      EXPECT_EQ(outcome.png, normalize_icon_png(c.bytes));
    }
  }
}

volatile std::sig_atomic_t signals_received = 0;

// The real decoder with a library preloaded (decoder_escape.cpp) that, once
// the decoder is confined, tries to reach this process (its parent), the
// user's files, or to outlive its kill: every attempt is refused.
TEST(IconProcess, AnExploitedDecoderReachesNothing) {
  testing::TempDir dir;
  std::ofstream(dir.path / "secret") << "a secret";
  // What the parent holds: a token in its memory, a log file open for writing.
  static const char token[] = "vlm_3f9a0c1d2e4b5a6978";
  const int journal = ::open((dir.path / "journal").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(journal, 0);
  // A signal that got through would be counted, not end the tests.
  struct sigaction counting {
  }, previous{};
  counting.sa_handler = [](int) { signals_received = signals_received + 1; };
  ASSERT_EQ(::sigaction(SIGUSR1, &counting, &previous), 0);
  const char* home = std::getenv("HOME");

  const auto run = [&](const std::string& escape, const ByteVec& icon, const std::string& without = "") {
    char at[32];
    std::snprintf(at, sizeof at, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(token)));
    const auto program = dir.path / "decoder";
    std::filesystem::remove(program);
    std::ofstream(program)
        << "#!/bin/sh\n"
        << "export LD_PRELOAD='" << VELMORA_DECODER_ESCAPE << "' VELMORA_ESCAPE='" << escape
        << "' VELMORA_ESCAPE_PARENT=" << ::getpid() << " VELMORA_ESCAPE_AT=" << at << " VELMORA_ESCAPE_FD=" << journal
        << " VELMORA_ESCAPE_DIR='" << dir.path.string() << "' HOME='" << (home ? home : dir.path.string())
        << "' VELMORA_WITHOUT='" << without
        << "'\n"
        // The preloaded library comes before the sanitizer's runtime.
        << "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n"
        // The kernel does not bound root's tasks: a test run as root runs the
        // decoder as "nobody", as the program runs it as its user.
        << "exec $([ \"$(id -u)\" = 0 ] && echo setpriv --reuid=65534 --regid=65534 --clear-groups) '"
        << icon_decoder_program().string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return normalize_icon_in_child(IconDecoder{program, {.deadline = std::chrono::minutes(1)}}, icon);
  };
  const ByteVec plain = png(solid(16, 16, {1, 2, 3, 255}));
  // An SVG drawn through a filter, so on librsvg's threads, whose embedded
  // PNG brings the exploit into that drawing.
  const ByteVec drawn_on_threads = bytes_of(
      R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="16" height="16">)"
      R"svg(<filter id="f"><feGaussianBlur stdDeviation="3"/></filter><rect width="16" height="16" filter="url(#f)"/>)svg"
      R"(<image width="16" height="16" xlink:href="data:image/png;base64,)" +
      base64_encode(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())) + R"("/></svg>)");

  // The library runs in the confined decoder and its report comes back: a white canvas.
  for (const auto& icon : {plain, drawn_on_threads}) {
    const auto control = run("nothing", icon);
    ASSERT_EQ(control.end, End::decoded);
    EXPECT_EQ(pixel_at(*decode_png(*control.png), 64, 64).r, 255);
  }

  for (const char* escape : {"parent-memory", "parent-memory-vm", "ptrace", "parent-descriptor", "signal", "user-file",
                             "home-folder", "fork", "exec", "socket", "file-created", "mknod-fifo", "mknod-file",
                             "utimensat", "setxattr", "fchmod", "fchown", "unshare", "threads"}) {
    SCOPED_TRACE(escape);
    EXPECT_EQ(run(escape, plain).end, End::refused);
  }
  // A few threads beside librsvg's, then no more; none at all on a system
  // without user namespaces.
  EXPECT_EQ(run("threads", drawn_on_threads).end, End::refused);
  EXPECT_EQ(run("threads", plain, "user-namespace").end, End::refused);
  for (const char* made : {"created", "fifo", "made"}) EXPECT_FALSE(std::filesystem::exists(dir.path / made)) << made;
  EXPECT_EQ(signals_received, 0);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(journal);
}

}  // namespace
}  // namespace velmora
