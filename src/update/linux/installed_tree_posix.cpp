/*
 * Finds the installed launcher tree from the running program's path, derives its ".part" and
 * ".old" siblings, and moves an update through them. unpack_to_staging wraps unpack_checked: it
 * empties the staging folder, unpacks a tar package there under fixed limits, then requires a
 * regular, executable program and a marker whose version equals the one expected. Any failure, or
 * any exception, empties the staging folder again. swap_in_staging then renames the tree to
 * previous and staging to the tree, and remove_leftovers clears what those steps leave behind.
 */
#include "update/installed_tree.h"

#include "unpack/unpack.h"
#include "util/remove_tree.h"

#include <fmt/format.h>

#include <unistd.h>

#include <fstream>

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

// Appends to the last component instead of adding a path element, so "/opt/lib/velmora-launcher"
// gives the sibling "/opt/lib/velmora-launcher.part", not a child folder.
fs::path beside(const fs::path& root, std::string_view suffix) {
  auto p = root;
  p += suffix;
  return p;
}

std::string fs_error(const std::error_code& ec, const fs::path& path) {
  return fmt::format("{} : {}", path.string(), ec.message());
}

// symlink_status does not follow links, so a link to a regular file counts as not regular; an
// error gives a status that is not a regular file, hence false.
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
  // equivalent compares file identity, so two different spellings of the same folder match; when
  // either path is missing the error makes the answer false.
  return fs::equivalent(program.parent_path(), build_dir, ec) && !ec;
}

std::optional<InstalledTree> find_installed_tree(const fs::path& program, const fs::path& build_dir) {
  if (program.empty() || in_build_tree(program, build_dir)) return std::nullopt;
  auto root = program.parent_path();
  // The program's name must be exactly program_file, and the marker must be a regular file itself,
  // not a link to one.
  if (program.filename() != program_file || !is_regular(root / install_marker)) return std::nullopt;
  return InstalledTree{root};
}

std::optional<std::string> marker_version(const fs::path& marker) {
  constexpr std::string_view prefix = "velmora-launcher ";
  std::ifstream in(marker, std::ios::binary);
  // At most 256 bytes are read; resizing to gcount keeps only what was read, so a missing or
  // unreadable file leaves the text empty and ends as none.
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Example: "velmora-launcher 1.4.2\n" loses its newline and yields "1.4.2"; "velmora-launcher
  // \n" trims down to "velmora-launcher", which no longer starts with the prefix and its trailing
  // space.
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
  auto version = text.substr(prefix.size());
  // A version with an inner space, tab or line break, such as "1.0 beta", is refused.
  if (version.find_first_of(" \n\r\t") != std::string::npos) return std::nullopt;
  return version;
}

namespace {

// The body of unpack_to_staging, without its clean-up.
Status unpack_checked(const fs::path& package, const InstalledTree& tree, std::string_view version,
                      const FreeSpaceQuery& free_space, const unpack::InodeQuery& free_inodes) {
  const auto staging = tree.staging();
  if (auto ec = clear_leftover(staging)) return fail(fs_error(ec, staging));
  // Field order follows UnpackLimits: max_bytes, reserve, free_space, max_entries, free_inodes.
  const unpack::UnpackLimits limits{unpacked_cap, free_space_reserve, free_space, unpack::default_max_entries,
                                    free_inodes};
  // Tar only, with the gzip, zstd and xz filters unpack enables for it; no observer, so no
  // progress is reported.
  auto unpacked = unpack::extract_archive(package, unpack::ArchiveFormat::tar, staging, limits);
  Status result;
  if (!unpacked) {
    result = fail("paquet de mise à jour illisible : " + unpacked.error().text);
  } else if (!is_regular(staging / program_file) || !is_regular(staging / install_marker)) {
    result =
        fail(fmt::format("paquet de mise à jour incomplet : « {} » ou « {} » manquant", program_file, install_marker));
  } else if (::access((staging / program_file).c_str(), X_OK) != 0) {
    result = fail(fmt::format("paquet de mise à jour incomplet : « {} » n'est pas exécutable", program_file));
  } else if (auto found = marker_version(staging / install_marker); !found) {
    result = fail(fmt::format("paquet de mise à jour refusé : « {} » ne dit pas sa version", install_marker));
  } else if (*found != version) {
    // The record's version is not signed; the package's own marker is.
    result = fail(fmt::format("paquet de mise à jour refusé : il contient la version {} et non la version {} annoncée",
                              *found, version));
  }
  return result;
}

}  // namespace

Status unpack_to_staging(const fs::path& package, const InstalledTree& tree, std::string_view version,
                         const FreeSpaceQuery& free_space, const unpack::InodeQuery& free_inodes) {
  Status result;
  try {
    result = unpack_checked(package, tree, version, free_space, free_inodes);
  } catch (...) {
    // The exception becomes a failure like the others, so the staging folder is emptied below in
    // the same way.
    result = fail("paquet de mise à jour illisible : " + unpack::exception_failure(std::current_exception()).text);
  }
  // The clearing's own error is ignored so that the first failure is the one returned.
  if (!result) (void)clear_leftover(tree.staging());
  return result;
}

Status swap_in_staging(const InstalledTree& tree) {
  const auto previous = tree.previous();
  // The previous tree is cleared first, because renaming onto an existing, non-empty folder fails.
  if (auto ec = clear_leftover(previous)) return fail(fs_error(ec, previous));
  std::error_code ec;
  fs::rename(tree.root, previous, ec);
  if (ec) return fail(fs_error(ec, tree.root));
  // When this rename fails, the old tree is renamed back; that rename's own error is ignored and
  // the text returned names the staging folder's failure.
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
  // What earlier runs could only put aside first: it would fail again the same way.
  (void)remove_put_aside(tree.root.parent_path(), tree.root.filename().string() + ".");
  (void)clear_leftover(tree.previous());
  (void)clear_leftover(tree.staging());
}

}  // namespace velmora::update
