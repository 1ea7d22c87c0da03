#pragma once

#include <sys/stat.h>

#include <string>

namespace testsupport {

// The permission bits of a file; 0 when it cannot be read.
inline mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Changes with every atomic replace of the file.
inline ino_t Inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace testsupport
