/*
 * Builds each platform's table of the two local services: where each archive comes from, its size
 * bounds, where it unpacks, and what runs once installed. Both platforms share ollama_row and
 * comfy_row, and linux_layout then adjusts the image row. configured_releases supplies the
 * addresses and digests, switching Ollama's address once use_test_releases has set one.
 */
#include "gpu/runtime/layout.h"

#include "velmora/config.h"

namespace velmora::gpu::runtime {

namespace fs = std::filesystem;

namespace {

const fs::path runtime_dir = "runtime";
const fs::path ollama_dir = runtime_dir / "ollama";
const fs::path comfy_dir = runtime_dir / "ComfyUI_windows_portable";

// 4 gib is 4,294,967,296 bytes.
constexpr std::uint64_t gib = std::uint64_t(1) << 30;
// Ollama's archives weigh about 1.5 GB and unpack to about 4 GB.
constexpr std::uint64_t ollama_max_archive = 4 * gib;
constexpr std::uint64_t ollama_max_unpacked = 16 * gib;
// ComfyUI's portable 7z weighs about 2 GB and unpacks to about 6 GB.
constexpr std::uint64_t comfy_max_archive = 8 * gib;
constexpr std::uint64_t comfy_max_unpacked = 32 * gib;
// Its embedded Python (torch and the rest) holds tens of thousands of files.
constexpr std::uint64_t comfy_max_entries = 500'000;

ServiceLayout ollama_row(const Releases& releases, std::string archive, ArchiveFormat format, fs::path executable) {
  ServiceLayout row;
  row.kind = "llm";
  // A base of "B" gives "B/ollama-windows-amd64.zip". The digest stays empty here, and installed
  // and executable name the same file.
  row.url = releases.ollama_base + "/" + archive;
  row.archive = std::move(archive);
  row.format = format;
  row.max_archive = ollama_max_archive;
  row.max_unpacked = ollama_max_unpacked;
  row.unpack_dir = ollama_dir;
  row.installed = ollama_dir / executable;
  row.executable = ollama_dir / executable;
  row.arguments = {"serve"};
  row.download_label = "Ollama (environ 1,5 Go)";
  row.unpack_label = "Décompression d'Ollama…";
  return row;
}

ServiceLayout comfy_row(const Releases& releases) {
  ServiceLayout row;
  row.kind = "image";
  row.archive = "ComfyUI_windows_portable_nvidia.7z";
  row.url = releases.comfy_base + "/" + row.archive;
  row.sha256 = releases.comfy_sha256;
  row.format = ArchiveFormat::sevenzip;
  row.max_archive = comfy_max_archive;
  row.max_unpacked = comfy_max_unpacked;
  row.max_entries = comfy_max_entries;
  // The archive unpacks into runtime itself, so installed and executable expect its entries under
  // ComfyUI_windows_portable.
  row.unpack_dir = runtime_dir;
  row.installed = comfy_dir / "python_embeded";
  row.executable = comfy_dir / "python_embeded" / "python.exe";
  // Listens on loopback only, port 8189. Python's -s keeps the user's site folder off its path.
  row.arguments = {"-s", "ComfyUI\\main.py", "--listen", "127.0.0.1", "--port", "8189", "--disable-auto-launch"};
  row.download_label = "ComfyUI (environ 2 Go)";
  row.unpack_label = "Décompression de ComfyUI…";
  row.unpack_error_prefix = "décompression de ComfyUI : ";
  return row;
}

}  // namespace

namespace {
// A function-local static, set by use_test_releases and read by configured_releases.
std::optional<std::string>& test_ollama_base() {
  static std::optional<std::string> base;
  return base;
}
}  // namespace

Releases configured_releases() {
  // With a test address, Ollama's digest is empty, so none is pinned; ComfyUI's values stay
  // configured.
  if (const auto& base = test_ollama_base())
    return Releases{*base, config::comfy_releases, std::string(), config::comfy_sha256};
  return Releases{config::ollama_releases, config::comfy_releases, config::ollama_sha256, config::comfy_sha256};
}

void use_test_releases(std::string ollama_base) { test_ollama_base() = std::move(ollama_base); }

PlatformLayout windows_layout(const Releases& releases) {
  PlatformLayout layout;
  layout.llm = ollama_row(releases, "ollama-windows-amd64.zip", ArchiveFormat::zip, "ollama.exe");
  layout.image = comfy_row(releases);
  return layout;
}

PlatformLayout linux_layout(const Releases& releases) {
  PlatformLayout layout;
  // A tar (zstd or gzip) holding bin/ollama and its libraries under lib/.
  layout.llm = ollama_row(releases, "ollama-linux-amd64.tar.zst", ArchiveFormat::tar, fs::path("bin") / "ollama");
  // The portable image service is built for Windows only.
  layout.image = comfy_row(releases);
  // The row keeps its address and paths, but it has no digest and unavailable is set.
  layout.image.sha256.clear();
  layout.image.unavailable = "ComfyUI portable n'existe pas pour Linux";
  return layout;
}

}  // namespace velmora::gpu::runtime
