// velmora-icon-decoder: normalises one site icon for the program
// (icon_process.h). Reads the icon's bytes on standard input until its end,
// writes the 128 x 128 canvas's RGBA bytes to fd 3 and exits 0, or exits 1
// with nothing written when the bytes hold no icon. Its parent sets its
// limits. Before it decodes anything it confines itself so that an exploited
// decoder stays inside it:
// - files (Landlock): only reading under the font and library folders, so
//   neither the user's files nor /proc/<pid> of another process;
// - threads: a few at once (RLIMIT_NPROC in a user namespace of its own);
// - system calls (seccomp, an allow list): reading, writing its output,
//   memory, threads, clocks, random bytes and exiting. No process, session,
//   signal to another process, pidfd, tracing, socket, or change to any file.
// A refused call fails with EPERM (ENOSYS where glibc then falls back to an
// older call): the libraries get an error they handle, and an exploit gets
// nothing. Work that needs more (loading librsvg, reading the font
// configuration and caches) is done first, on a fixed drawing.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "favicon/decoders.h"
#include "favicon/normalize.h"

namespace {

constexpr int output_fd = 3;
// Far above what the program fetches (2 MiB); a parent sending more is broken.
constexpr std::size_t input_cap = 64u << 20;

bool read_input(std::vector<std::uint8_t>& bytes) {
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (bytes.size() + static_cast<std::size_t>(n) > input_cap) ::_exit(1);
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

bool has_text(std::span<const std::uint8_t> icon) {
  static constexpr std::string_view text = "text";
  return !std::ranges::search(icon, text).empty();
}

void draw(std::string_view drawing) {
  (void)velmora::render_svg({reinterpret_cast<const std::uint8_t*>(drawing.data()), drawing.size()}, 8);
}

// A filter applies only through the `filter` property: the word is in the icon.
bool has_filter(std::span<const std::uint8_t> icon) {
  static constexpr std::string_view filter = "filter";
  return !std::ranges::search(icon, filter).empty();
}

// An SVG icon's first drawing loads librsvg, GIO's types and cairo; its first
// text, pango and fontconfig's configuration and caches. A fixed drawing does
// that first, with text when the icon has any (text is drawn only from a
// `text` element: the word is in the icon), so that what an icon then needs
// of the file system is its fonts' files and gdk-pixbuf's loaders. An icon
// without text does not pay for fontconfig.
void prepare_svg(std::span<const std::uint8_t> icon) {
  draw(has_text(icon)
           ? R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><text y="8">V</text></svg>)"
           : R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="4" height="4"/></svg>)");
}

// librsvg draws its filters on a pool of threads that it starts with the
// first filter and keeps (one per processor unless told); pango looks up each
// new font description on two threads that end once done.
constexpr int svg_filter_threads = 4;
// The tasks of this process at once: the main thread, librsvg's pool, and
// room for pango's lookups.
constexpr rlim_t most_tasks = 1 + svg_filter_threads + 6;

// RLIMIT_NPROC bounds the tasks of a user counted in a user namespace (and in
// each parent, against the limit it had there): in a namespace of its own,
// those of this process alone. False when the system allows no user
// namespace. No identity is mapped in it, so its capabilities reach no file.
bool bound_tasks() {
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  const rlimit limit{most_tasks, most_tasks};
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// A /proc/<pid>/task folder has a link for each thread, besides "." and "..".
int thread_count() {
  struct stat task {};
  return ::stat("/proc/self/task", &task) == 0 ? static_cast<int>(task.st_nlink) - 2 : -1;
}

// Landlock and seccomp hold for the calling thread and those it starts later:
// nothing may run beside it when they are set. The drawing's helper threads
// (pango's font set-up, librsvg's) end on their own, some only after it
// returned: they are waited for, within a bound.
bool single_threaded() {
  // A bound for a loaded machine: they take milliseconds when it is quiet.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int threads = thread_count();
    if (threads == 1) return true;
    if (threads < 1 || std::chrono::steady_clock::now() > give_up) return false;
    ::usleep(500);
  }
}

// Landlock access rights newer than the first ABI, spelt out for older headers.
constexpr std::uint64_t fs_refer = 1ull << 13;      // ABI 2
constexpr std::uint64_t fs_truncate = 1ull << 14;   // ABI 3
constexpr std::uint64_t fs_ioctl_dev = 1ull << 15;  // ABI 5

// Where the libraries may still read after the confinement: fonts (pango
// picks a drawing's fonts as it draws) and libraries (gdk-pixbuf and GIO load
// modules on demand). Not the user's fonts: nothing under the home folder.
constexpr const char* readable[] = {
    "/usr/share/fonts", "/usr/local/share/fonts", "/etc/fonts", "/usr/share/fontconfig", "/usr/lib", "/lib",
    "/usr/local/lib",   "/etc/ld.so.cache"};

// Confines the process's opens to reading under `readable`; false when the
// kernel has no Landlock (the filter then refuses every open).
bool confine_files() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  landlock_ruleset_attr ruleset{.handled_access_fs = (1ull << 13) - 1};  // every right of ABI 1
  if (abi >= 2) ruleset.handled_access_fs |= fs_refer;
  if (abi >= 3) ruleset.handled_access_fs |= fs_truncate;
  if (abi >= 5) ruleset.handled_access_fs |= fs_ioctl_dev;
  const int ruleset_fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
  if (ruleset_fd < 0) ::_exit(2);
  for (const char* path : readable) {
    const int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // not on this system
    struct stat st {};
    landlock_path_beneath_attr rule{.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE, .parent_fd = fd};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) rule.allowed_access |= LANDLOCK_ACCESS_FS_READ_DIR;
    const long added = ::syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    ::close(fd);
    if (added != 0) ::_exit(2);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) {
    ::_exit(2);
  }
  ::close(ruleset_fd);
  return true;
}

// The allow list. `opens`: files may be opened for reading (Landlock bounds
// where); `threads`: threads may be made (RLIMIT_NPROC bounds how many).
bool install_filter(bool opens, bool threads) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return false;
  bool ok = true;
  auto rule = [&](std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> conditions) {
    ok = ok && seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(conditions.size()),
                                      conditions.begin()) == 0;
  };
  for (const int call :
       {// its descriptors
        SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(lseek), SCMP_SYS(close),
        // memory
        SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
        // threads (librsvg's filters and pango's font lookups)
        SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
        SCMP_SYS(gettid), SCMP_SYS(getpid), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
        SCMP_SYS(exit), SCMP_SYS(exit_group),
        // clocks and random bytes
        SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(clock_nanosleep),
        SCMP_SYS(nanosleep), SCMP_SYS(getrandom)}) {
    rule(SCMP_ACT_ALLOW, call, {});
  }
  // Its output, and standard error (the parent's /dev/null) for the libraries' warnings.
  rule(SCMP_ACT_ALLOW, SCMP_SYS(write), {SCMP_A0(SCMP_CMP_EQ, output_fd)});
  rule(SCMP_ACT_ALLOW, SCMP_SYS(write), {SCMP_A0(SCMP_CMP_EQ, STDERR_FILENO)});
  // Threads only, when their number is bounded: a new process would outlive
  // the child's kill, and each thread costs the machine kernel memory and a
  // process number.
  if (threads) {
    constexpr scmp_datum_t thread = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;
    constexpr scmp_datum_t clone_checked = thread | CLONE_PARENT | CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                           CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
    rule(SCMP_ACT_ALLOW, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, clone_checked, thread)});
  }
  // Their arguments are structures a filter cannot read: glibc falls back to
  // clone and openat on ENOSYS.
  rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), {});
  rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), {});
  // Signals to itself only (abort, a library's panic).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  rule(SCMP_ACT_ALLOW, SCMP_SYS(kill), {SCMP_A0(SCMP_CMP_EQ, self)});
  rule(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, self)});
  // Its own thread names.
  rule(SCMP_ACT_ALLOW, SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)});
  // FreeType marks the font files it opens close-on-exec.
  rule(SCMP_ACT_ALLOW, SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, F_GETFD)});
  rule(SCMP_ACT_ALLOW, SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, F_SETFD)});
  // glibc's fstat is newfstatat(fd, "", AT_EMPTY_PATH). A filter cannot read
  // the path, and AT_EMPTY_PATH does not require it to be empty, nor does
  // Landlock cover stat: this lets the child read any path's metadata (type,
  // size, owner, times) where the user may search, though no file's contents.
  rule(SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), {SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)});
  rule(SCMP_ACT_ALLOW, SCMP_SYS(fstat), {});
  if (opens) {
    constexpr scmp_datum_t not_read = O_ACCMODE | O_CREAT | O_TRUNC | O_PATH | __O_TMPFILE;
    rule(SCMP_ACT_ALLOW, SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, not_read, O_RDONLY)});
    // cairo asks whether it may read a font's file before opening it. Like a
    // stat, it tells whether any path is readable: Landlock does not cover it.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(access), {SCMP_A1(SCMP_CMP_EQ, R_OK)});
  }
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Every way out is _exit: no destructors, no exit handlers (a leak check
// that traces the process would be refused).
int main() {
  // Its input and output are all it keeps of whatever started it.
  ::close_range(output_fd + 1, ~0u, 0);
  // Read by librsvg when it starts its pool, after the confinement.
  ::setenv("RAYON_NUM_THREADS", std::to_string(svg_filter_threads).c_str(), 1);
  std::vector<std::uint8_t> bytes;
  if (!read_input(bytes)) ::_exit(2);
  const bool svg = velmora::sniff_svg(bytes);
  if (svg) prepare_svg(bytes);
  if (!single_threaded()) ::_exit(2);
  const bool threads = bound_tasks();
  const bool opens = confine_files();
  // Without Landlock the child opens no file, so an SVG's text could only be
  // drawn as empty boxes; without a bound on its threads it makes none, and
  // neither text nor a filter can be drawn. No icon rather than a wrong one
  // kept for days.
  if (svg && (((!opens || !threads) && has_text(bytes)) || (!threads && has_filter(bytes)))) ::_exit(1);
  // seccomp_load sets no_new_privs itself (libseccomp's default).
  if (!install_filter(opens, threads)) ::_exit(2);
  const auto canvas = velmora::normalize_icon_rgba(bytes);
  if (!canvas) ::_exit(1);
  ::_exit(write_all(output_fd, canvas->pixels.data(), canvas->pixels.size()) ? 0 : 2);
}
