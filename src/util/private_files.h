// Files and folders that only this user may read (folders 0700, files 0600),
// and temporary files that are always new: created exclusively under a fresh
// name, never through a symbolic link.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace velmora
