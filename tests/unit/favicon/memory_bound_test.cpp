// Peak heap use of one normalisation, measured by counting every allocation
// of the process (operator new and the C libraries' malloc alike): under
// AddressSanitizer through its allocation hooks, otherwise by standing in for
// glibc's malloc. A process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "crafted_images.h"
#include "favicon/normalize.h"
#include "image_fixtures.h"

#if defined(__SANITIZE_ADDRESS__)
// From AddressSanitizer's runtime (GCC ships no header for them).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void*);
}
#else
#include <malloc.h>
#endif

namespace {

std::atomic<std::int64_t> live{0}, peak{0};

void note_alloc(std::size_t size) {
  const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
}
void note_free(std::size_t size) { live.fetch_sub(static_cast<std::int64_t>(size)); }

}  // namespace

#if defined(__SANITIZE_ADDRESS__)

namespace {
void on_malloc(const volatile void*, std::size_t size) { note_alloc(size); }
void on_free(const volatile void* p) { note_free(__sanitizer_get_allocated_size(p)); }
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace

#else

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  void* p = __libc_malloc(size);
  if (p != nullptr) note_alloc(malloc_usable_size(p));
  return p;
}
void* calloc(std::size_t count, std::size_t size) {
  void* p = __libc_calloc(count, size);
  if (p != nullptr) note_alloc(malloc_usable_size(p));
  return p;
}
void* realloc(void* old, std::size_t size) {
  const std::size_t before = old != nullptr ? malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, size);
  if (p != nullptr || size == 0) note_free(before);
  if (p != nullptr) note_alloc(malloc_usable_size(p));
  return p;
}
void* memalign(std::size_t alignment, std::size_t size) {
  void* p = __libc_memalign(alignment, size);
  if (p != nullptr) note_alloc(malloc_usable_size(p));
  return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  *out = memalign(alignment, size);
  return *out != nullptr ? 0 : 12;  // ENOMEM
}
void free(void* p) {
  if (p != nullptr) note_free(malloc_usable_size(p));
  __libc_free(p);
}
}

#endif

namespace velmora {
namespace {

using fixtures::Pixel;

struct HostileCase {
  const char* name;
  crafted::Bytes bytes;
  std::uint64_t pixels;              // of the bitmap decoded; 0 when refused
  std::optional<Pixel> centre = {};  // the icon's centre pixel, when known
};

TEST(NormalizeMemory, TinyFilesDeclaringHugeBitmapsStayWithinTheLimit) {
  // Beside the decoded bitmap (at most 448 MiB, DecodeLimit.TheLimitItself)
  // a normalisation holds a few rows, never a full-size copy: together well
  // within 512 MiB. The benchmark takes the largest bitmaps admitted; these
  // are reduced in steps (8192 wide) or filtered directly (2048 wide).
  using namespace crafted;
  const HostileCase cases[] = {
      {"GIF 65535 x 2048 (over the pixel limit)", gif_screen(65535, 2048), 0},
      {"GIF 8192 x 1024", gif_screen(8192, 1024), 8192 * 1024},
      {"RLE BMP 8192 x 1024", bmp_rle(8192, 1024), 8192 * 1024},
      {"RLE ICO 8192 x 1024", ico_rle(8192, 1024), 8192 * 1024},
      {"1-bit PNG 8192 x 1024", png_1bit(8192, 1024), 8192 * 1024, Pixel{0, 0, 0, 255}},
      {"1-bit PNG 2048 x 1024", png_1bit(2048, 1024), 2048 * 1024, Pixel{0, 0, 0, 255}},
      {"PNG whose text chunk claims 1.7 GB", png_text_claiming(1'700'000'000), 0},
  };
  for (const auto& c : cases) {
    EXPECT_LE(c.bytes.size(), 16u << 10) << c.name;
    peak = live.load();
    const std::int64_t before = live.load();
    const auto icon = normalize_icon_png(c.bytes);
    const auto used = static_cast<std::uint64_t>(peak.load() - before);
    EXPECT_LE(used, c.pixels * 4 + (std::uint64_t{16} << 20)) << c.name;
    EXPECT_EQ(icon.has_value(), c.pixels != 0) << c.name;
    if (c.centre && icon) {
      const auto decoded = decode_rgba(*icon);
      ASSERT_TRUE(decoded) << c.name;
      const auto p = fixtures::pixel_at(*decoded, 64, 64);
      EXPECT_EQ(std::vector<int>({p.r, p.g, p.b, p.a}),
                std::vector<int>({c.centre->r, c.centre->g, c.centre->b, c.centre->a}))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora
