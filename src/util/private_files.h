// Files and folders that only this user may read (folders 0700, files 0600),
// and temporary files that are always new: created exclusively under a fresh
// name, never through a symbolic link.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// Creates `dir` and every missing folder above it with mode 0700; folders that
// exist keep their mode. 0 on success (also when `dir` exists), else errno.
int create_private_dirs(const std::filesystem::path& dir);

// Twelve random characters [a-z0-9] for a temporary file's name.
std::string random_name_part();

// Opens `name` in the folder `dir_fd` (or AT_FDCWD) for writing as a new file
// of mode 0600: fails with EEXIST when anything, a link included, has that
// name. The descriptor, or -1 with errno set.
int open_new_private_file(int dir_fd, const char* name);

// Writes all of `bytes` to `fd`, again after an interrupted write. 0 on
// success, else errno (EIO for a write that takes nothing).
int write_all(int fd, std::string_view bytes);

// Replaces whatever has the name `path` (a link goes, never its target) with a
// new private file holding `bytes`, flushed to the disk: a rename of it then
// leaves either the old or the new content after a crash. 0 or errno.
int write_new_synced_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora
