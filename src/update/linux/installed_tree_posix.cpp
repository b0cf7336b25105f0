#include "update/installed_tree.h"

#include "gpu/runtime/archive.h"

#include <fmt/format.h>

#include <unistd.h>

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

fs::path beside(const fs::path& root, std::string_view suffix) {
  auto p = root;
  p += suffix;
  return p;
}

std::string fs_error(const std::error_code& ec, const fs::path& path) {
  return fmt::format("{} : {}", path.string(), ec.message());
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

}  // namespace

fs::path InstalledTree::staging() const { return beside(root, ".part"); }
fs::path InstalledTree::previous() const { return beside(root, ".old"); }

bool in_build_tree(const fs::path& program, const fs::path& build_dir) {
  if (program.empty() || build_dir.empty()) return false;
  std::error_code ec;
  return fs::equivalent(program.parent_path(), build_dir, ec) && !ec;
}

std::optional<InstalledTree> find_installed_tree(const fs::path& program, const fs::path& build_dir) {
  if (program.empty() || in_build_tree(program, build_dir)) return std::nullopt;
  auto root = program.parent_path();
  if (program.filename() != program_file || !is_regular(root / install_marker)) return std::nullopt;
  return InstalledTree{root};
}

Status unpack_to_staging(const fs::path& package, const InstalledTree& tree) {
  const auto staging = tree.staging();
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) return fail(fs_error(ec, staging));
  auto unpacked = gpu::runtime::extract_archive(package, gpu::runtime::ArchiveFormat::tar, staging);
  Status result;
  if (!unpacked)
    result = fail("paquet de mise à jour illisible : " + unpacked.error().text);
  else if (!is_regular(staging / program_file) || !is_regular(staging / install_marker))
    result =
        fail(fmt::format("paquet de mise à jour incomplet : « {} » ou « {} » manquant", program_file, install_marker));
  else if (::access((staging / program_file).c_str(), X_OK) != 0)
    result = fail(fmt::format("paquet de mise à jour incomplet : « {} » n'est pas exécutable", program_file));
  if (!result) fs::remove_all(staging, ec);
  return result;
}

Status swap_in_staging(const InstalledTree& tree) {
  const auto previous = tree.previous();
  std::error_code ec;
  fs::remove_all(previous, ec);
  if (ec) return fail(fs_error(ec, previous));
  fs::rename(tree.root, previous, ec);
  if (ec) return fail(fs_error(ec, tree.root));
  fs::rename(tree.staging(), tree.root, ec);
  if (ec) {
    auto text = fs_error(ec, tree.staging());
    std::error_code back;
    fs::rename(previous, tree.root, back);
    return fail(text);
  }
  return {};
}

void remove_leftovers(const InstalledTree& tree) {
  std::error_code ignored;
  fs::remove_all(tree.previous(), ignored);
  fs::remove_all(tree.staging(), ignored);
}

}  // namespace velmora::update
