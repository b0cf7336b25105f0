// Site icon normalisation beside ImageMagick (`/usr/bin/convert`) doing the
// same job: decode, Lanczos fit into 128 x 128 (small images enlarged), centre
// on a transparent canvas, write an 8-bit RGBA PNG:
//   convert IN... -filter Lanczos -resize 128x128 -background none -gravity center
//     -extent 128x128 +adjoin PNG32:OUT
// Ours is what the program runs: the decoding child, velmora-icon-decoder,
// started for each file through normalize_icon_in_child; beside it, the same
// normalisation in this process (what the child's start and confinement add),
// and convert started for each file, timed from spawn to exit. Then the work
// without a start per file: this program (--normalize) and convert, each one
// process over all the files. ImageMagick gets one thread (`-limit thread 1`),
// as one normalisation has on the blocking pool. Every side reads its files
// and writes its icons. Each round runs every side, the first one moving on
// by one each round; the table gives min, median and max of each side's time
// per file and of its ratio to convert's in the same round.
// Then what the program's decoding child adds per icon, beside the same work
// in this process and beside convert started for the same file, SVG included.
// Then the worst cases: tiny files declaring the largest bitmaps the decoding
// limit admits and files made to cost decoding work, each normalised in a
// child process of its own whose peak RSS is printed (the limit is 512 MiB).
// Usage: velmora_bench_icon_normalize [rounds]
//        velmora_bench_icon_normalize --normalize OUT-DIR IN...
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crafted_images.h"
#include "favicon/icon_process.h"
#include "favicon/normalize.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = velmora::crafted::Bytes;

constexpr const char* convert_path = "/usr/bin/convert";

// A disc with a gradient, transparent around it: what an icon looks like.
Bytes icon_png(std::uint32_t side) {
  return velmora::crafted::png_with(
      side, side, velmora::crafted::PngLayout{},
      [side](std::uint32_t y, png_bytep row) {
        const double r = side / 2.0;
        for (std::uint32_t x = 0; x < side; ++x) {
          const double dx = x + 0.5 - r, dy = y + 0.5 - r;
          row[x * 4] = static_cast<png_byte>(x * 255 / side);
          row[x * 4 + 1] = static_cast<png_byte>(y * 255 / side);
          row[x * 4 + 2] = static_cast<png_byte>((x ^ y) & 0xFF);
          row[x * 4 + 3] = dx * dx + dy * dy < r * r * 0.9 ? 255 : 0;
        }
      },
      std::size_t{side} * 4);
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(fs::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The child side of "ours": every file normalised in turn, each icon written.
int normalize_files(int argc, char** argv) {
  const fs::path out_dir = argv[2];
  for (int i = 3; i < argc; ++i) {
    const auto icon = velmora::normalize_icon_png(read_file(argv[i]));
    if (!icon) {
      std::fprintf(stderr, "refused: %s\n", argv[i]);
      return 1;
    }
    write_file(out_dir / (std::to_string(i - 3) + ".png"), *icon);
  }
  return 0;
}

// Runs `args` as a child process with its output discarded; the wall time in
// ms, or a negative number when it fails.
double timed_run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// A side of the comparison: one round of its work, its wall time in ms, or a
// negative number when it fails.
using Side = std::function<double()>;

// Commands run one after the other.
Side processes(std::vector<std::vector<std::string>> commands) {
  return [commands = std::move(commands)] {
    double total = 0;
    for (const auto& command : commands) {
      const double ms = timed_run(command);
      if (ms < 0) return -1.0;
      total += ms;
    }
    return total;
  };
}

// Each file read, made an icon by `normalize` and written to `out_dir`, as
// convert reads and writes its files.
Side in_turn(std::vector<std::string> files, fs::path out_dir,
             std::function<std::optional<Bytes>(const Bytes&)> normalize) {
  return [files = std::move(files), out_dir = std::move(out_dir), normalize = std::move(normalize)] {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto icon = normalize(read_file(files[i]));
      if (!icon) return -1.0;
      write_file(out_dir / (std::to_string(i) + ".png"), *icon);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
}

// Every round runs each side once, the first side moving on by one each
// round, so that none always runs after the same other: each side's times in
// round order.
std::vector<std::vector<double>> run_in_turns(int rounds, const std::vector<Side>& sides) {
  std::vector<std::vector<double>> times(sides.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t side = (static_cast<std::size_t>(round) + k) % sides.size();
      times[side].push_back(sides[side]());
    }
  }
  return times;
}

struct Stats {
  double min, median, max;
};

Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::vector<std::string> convert_command(const std::vector<std::string>& inputs, const std::string& output) {
  std::vector<std::string> c{convert_path, "-limit", "thread", "1"};
  c.insert(c.end(), inputs.begin(), inputs.end());
  for (const char* a : {"-filter", "Lanczos", "-resize", "128x128", "-background", "none", "-gravity", "center",
                        "-extent", "128x128", "+adjoin"}) {
    c.emplace_back(a);
  }
  c.push_back("PNG32:" + output);
  return c;
}

struct Workload {
  std::string name;
  std::vector<std::string> files;
  std::size_t each = 0;  // how many of them, from the first, go a process each
};

// One row per side, in ms per file: the decoding child started for each
// file as the program starts it, the same normalisation in this process,
// convert started for each file; then this program and convert each over all
// the files in one process. Every round runs every side once, the first side
// moving on by one each round; a ratio is a side's time over convert's in the
// same mode and the same round.
bool compare(const Workload& load, const std::string& self, const fs::path& out_dir, int rounds) {
  const fs::path child_out = out_dir / "child", here_out = out_dir / "here", ours_out = out_dir / "ours",
                 theirs_out = out_dir / "theirs";
  for (const auto& dir : {child_out, here_out, ours_out, theirs_out}) fs::create_directories(dir);
  const std::vector<std::string> each(load.files.begin(), load.files.begin() + static_cast<long>(load.each));
  std::vector<std::vector<std::string>> convert_each;
  for (std::size_t i = 0; i < each.size(); ++i) {
    convert_each.push_back(convert_command({each[i]}, (theirs_out / (std::to_string(i) + ".png")).string()));
  }
  std::vector<std::string> ours_all{self, "--normalize", ours_out.string()};
  ours_all.insert(ours_all.end(), load.files.begin(), load.files.end());

  struct Row {
    const char* side;
    std::size_t files;
    Side run;
    int baseline;  // the row of convert in the same mode, or -1
  };
  const Row rows[] = {
      {"decoder child per file", each.size(), in_turn(each, child_out,
                                                      [](const Bytes& bytes) {
                                                        return velmora::normalize_icon_in_child({}, bytes).png;
                                                      }),
       2},
      {"in this process", each.size(), in_turn(each, here_out, [](const Bytes& b) { return velmora::normalize_icon_png(b); }),
       2},
      {"convert per file", each.size(), processes(convert_each), -1},
      {"ours, one process, all", load.files.size(), processes({ours_all}), 4},
      {"convert, one process, all", load.files.size(),
       processes({convert_command(load.files, (theirs_out / "%d.png").string())}), -1},
  };
  constexpr std::size_t sides = std::size(rows);
  std::vector<Side> runs;
  for (const auto& row : rows) runs.push_back(row.run);
  auto times = run_in_turns(rounds, runs);
  for (std::size_t i = 0; i < sides; ++i) {
    if (std::ranges::any_of(times[i], [](double ms) { return ms < 0; })) {
      std::printf("%s, %s: failed\n", load.name.c_str(), rows[i].side);
      return false;
    }
    for (double& ms : times[i]) ms /= static_cast<double>(rows[i].files);
  }
  for (std::size_t i = 0; i < sides; ++i) {
    const Stats st = stats_of(times[i]);
    std::printf("| %-24s | %-26s | %5zu | %7.2f %7.2f %7.2f |", i == 0 ? load.name.c_str() : "", rows[i].side,
                rows[i].files, st.min, st.median, st.max);
    if (rows[i].baseline < 0) {
      std::printf(" %-17s |\n", "");
      continue;
    }
    std::vector<double> ratios;
    const auto& base = times[rows[i].baseline];
    for (int round = 0; round < rounds; ++round) ratios.push_back(times[i][round] / base[round]);
    const Stats sr = stats_of(ratios);
    std::printf(" %5.2f %5.2f %5.2f |\n", sr.min, sr.median, sr.max);
  }
  // What came out is a 128 x 128 icon, on every side, and the child's is the
  // same icon as this process made.
  for (const auto& dir : {child_out, here_out, ours_out}) {
    const auto icon = velmora::decode_rgba(read_file(dir / "0.png"));
    if (!icon || icon->width != 128 || icon->height != 128) {
      std::printf("%s: %s/0.png is missing or not 128 x 128\n", load.name.c_str(), dir.filename().c_str());
      return false;
    }
  }
  if (read_file(child_out / "0.png") != read_file(here_out / "0.png") || !fs::exists(theirs_out / "0.png")) {
    std::printf("%s: the child's icon differs, or convert wrote none\n", load.name.c_str());
    return false;
  }
  return true;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct WorstCase {
  const char* name;
  Bytes (*make)();
};

// Each case in a child: the fixture is made there, and the child's peak RSS is
// what one normalisation cost on top of the process's own.
void run_worst_case(const WorstCase& c) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    const auto bytes = c.make();
    const long before = rss_kib();
    const auto start = Clock::now();
    const auto icon = velmora::normalize_icon_png(bytes);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%-50s %8zu bytes  %s  %8.1f ms  RSS before %6.1f MiB", c.name, bytes.size(),
                icon ? "icon   " : "refused", ms, before / 1024.0);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  std::printf("  peak RSS %6.1f MiB\n", usage.ru_maxrss / 1024.0);
}

void worst_cases() {
  using namespace velmora::crafted;
  const WorstCase cases[] = {
      {"GIF 65535 x 2048 (over the limit)", [] { return gif_screen(65535, 2048); }},
      {"GIF 65535 x 1792 (at the limit)", [] { return gif_screen(65535, 1792); }},
      {"RLE BMP 16384 x 7168 (at the limit)", [] { return bmp_rle(16384, 7168); }},
      {"RLE ICO 16384 x 7168 (at the limit)", [] { return ico_rle(16384, 7168); }},
      {"1-bit PNG 16384 x 7168 (at the limit)", [] { return png_1bit(16384, 7168); }},
      {"1-bit PNG 4096 x 4096 (filtered directly)", [] { return png_1bit(4096, 4096); }},
      {"PNG text chunk claiming 1.7 GB", [] { return png_text_claiming(1'700'000'000); }},
      {"PNG 8 x 8, image data inflating to 2000 MiB", [] { return png_overlong_idat(std::uint64_t{2000} << 20); }},
      {"progressive JPEG 4000 x 4000, last scan x 1000",
       [] { return jpeg_repeated_last_scan(4000, 1000, Progression::full_precision); }},
      {"progressive JPEG 8000 x 8000, 99 scans",
       [] { return jpeg_repeated_last_scan(8000, 97, Progression::full_precision); }},
      {"ICO of 65535 failing 4000 x 4000 PNGs", [] { return ico_of_failing_pngs(65535, 4000); }},
      {"GIF frame 65535 x 30000 on 16 x 16", [] { return gif_oversized_frame(16, 16, 65535, 30000, false); }},
      {"GIF frame 65535 x 30000 on 16 x 16, interlaced",
       [] { return gif_oversized_frame(16, 16, 65535, 30000, true); }},
  };
  std::printf("worst cases (decoding limit 512 MiB):\n");
  for (const auto& c : cases) run_worst_case(c);
}

// A site's SVG icon with text: a disc and a letter.
Bytes icon_svg() {
  const std::string text =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><circle cx="32" cy="32" r="30" fill="#2a6"/>)"
      R"(<text x="32" y="44" font-family="sans-serif" font-size="32" text-anchor="middle" fill="#fff">V</text></svg>)";
  return Bytes(text.begin(), text.end());
}

// What the program pays to decode an icon in its decoding child rather than
// in its own process, and that child beside ImageMagick's convert started for
// the same file: the same bytes each way, in turn, median of `runs`.
void process_hop(int runs, bool with_convert) {
  std::printf("the decoding child (%s), per icon, median of %d: in this process, in the child, the difference%s\n",
              velmora::icon_decoder_program().c_str(), runs,
              with_convert ? "; convert started for the file, child / convert" : "");
  const fs::path dir = fs::temp_directory_path() / ("velmora-bench-hop-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Input {
    std::string name;
    Bytes bytes;
    const char* extension;
    bool convert;  // Debian's ImageMagick draws SVG text only with Ghostscript's fonts
  };
  std::vector<Input> inputs;
  for (const std::uint32_t side : {32u, 192u, 1024u}) {
    inputs.push_back({"PNG " + std::to_string(side) + " x " + std::to_string(side), icon_png(side), "png", true});
  }
  inputs.push_back({"SVG with text", icon_svg(), "svg", false});
  for (const auto& input : inputs) {
    const fs::path file = dir / (std::string("icon.") + input.extension);
    write_file(file, input.bytes);
    const auto convert = convert_command({file.string()}, (dir / "out.png").string());
    std::vector<double> here, there, theirs;
    for (int run = 0; run < runs; ++run) {
      auto start = Clock::now();
      const auto mine = velmora::normalize_icon_png(input.bytes);
      here.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      start = Clock::now();
      const auto child = velmora::normalize_icon_in_child({}, input.bytes);
      there.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!mine || child.png != mine) {
        std::printf("%s: the child's icon differs\n", input.name.c_str());
        fs::remove_all(dir);
        return;
      }
      if (with_convert && input.convert) theirs.push_back(timed_run(convert));
    }
    const double h = stats_of(here).median, t = stats_of(there).median;
    std::printf("  %-16s %7.2f ms  %7.2f ms  %+7.2f ms", input.name.c_str(), h, t, t - h);
    if (with_convert && input.convert) {
      const double c = stats_of(theirs).median;
      if (std::ranges::any_of(theirs, [](double ms) { return ms < 0; })) {
        std::printf("  convert failed");
      } else {
        std::printf("  %7.2f ms  %5.2f", c, t / c);
      }
    }
    std::printf("\n");
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--normalize") return normalize_files(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  if (::access(convert_path, X_OK) != 0) {
    std::printf("ImageMagick's %s not found (apt-get install imagemagick): comparison skipped\n", convert_path);
  } else {
    const fs::path dir = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string self = fs::canonical("/proc/self/exe").string();
    // Favicons as sites serve them: the classic sizes, a touch icon, a
    // manifest icon, four files of each; and five large images. Copies are
    // separate files, read anew. A process per file takes one of each size
    // (the start of a process outweighs the work), one process takes all.
    Workload favicons{"favicons 16..192 px PNG", {}, 7}, large{"1024 x 1024 PNG", {}, 2};
    for (int copy = 0; copy < 4; ++copy) {
      for (std::uint32_t side : {16u, 32u, 48u, 64u, 96u, 180u, 192u}) {
        const fs::path file = dir / ("icon-" + std::to_string(side) + "-" + std::to_string(copy) + ".png");
        write_file(file, icon_png(side));
        favicons.files.push_back(file.string());
      }
    }
    const Bytes big = icon_png(1024);
    for (int copy = 0; copy < 5; ++copy) {
      const fs::path file = dir / ("large-" + std::to_string(copy) + ".png");
      write_file(file, big);
      large.files.push_back(file.string());
    }
    std::printf("ours: the decoding child started per file as the program starts it (normalize_icon_in_child,\n"
                "  %s),\n"
                "  the same normalisation in this process, and this program over all the files\n"
                "theirs: %s -limit thread 1, per file and over all the files\n"
                "wall ms per file, %d rounds, the sides in turn; ratio: over convert's in the same mode and round\n",
                velmora::icon_decoder_program().c_str(), convert_path, rounds);
    std::printf("| %-24s | %-26s | %-5s | %-23s | %-17s |\n", "input", "side", "files", "ms/file min / med / max",
                "ratio min/med/max");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(26, '-').c_str(), std::string(28, '-').c_str(),
                std::string(7, '-').c_str(), std::string(25, '-').c_str(), std::string(19, '-').c_str());
    bool ok = compare(favicons, self, dir / "favicons", rounds) && compare(large, self, dir / "large", rounds);
    fs::remove_all(dir);
    if (!ok) return 1;
  }

  process_hop(31, ::access(convert_path, X_OK) == 0);
  worst_cases();
  return 0;
}
