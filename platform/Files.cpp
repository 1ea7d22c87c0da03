#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/Exception.h"

namespace platform {
namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be tried for ever.
    if (n <= 0) ThrowErrno("Cannot write", path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.back() != kPathDelim) p.push_back(kPathDelim);
  return p;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == kPathDelim)
    p.pop_back();
  return p;
}

std::string CombinePath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return IncludeTrailingPathDelimiter(folder) + std::string(name);
}

std::string ExtractFileName(std::string_view path) {
  size_t pos = path.rfind(kPathDelim);
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string ExtractFilePath(std::string_view path) {
  size_t pos = path.rfind(kPathDelim);
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

std::string ExtractFileExt(std::string_view path) {
  std::string name = ExtractFileName(path);
  size_t pos = name.rfind('.');
  return pos == std::string::npos ? std::string() : name.substr(pos);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path, mode_t mode) {
  std::string p = ExcludeTrailingPathDelimiter(path);
  if (p.empty()) return false;
  if (DirectoryExists(p)) return true;
  std::string parent = ExcludeTrailingPathDelimiter(ExtractFilePath(p));
  if (!parent.empty() && parent != p && !DirectoryExists(parent) && !ForceDirectories(parent, mode))
    return false;
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return false;
  return DirectoryExists(p);
}

std::string ReadFileBytes(const std::string& path) {
  FileReader file(path);
  std::string content;
  char buf[65536];
  while (size_t n = file.Read(buf, sizeof buf))
    content.append(buf, n);
  return content;
}

FileReader::FileReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) ThrowErrno("Cannot open file", path);
}

FileReader::~FileReader() {
  ::close(fd_);
}

size_t FileReader::Read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) ThrowErrno("Cannot read file", path_);
  }
}

void ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t newFileMode) {
  ReplaceFileAtomically(
      path, [content](const FileContentWriter& write) { write(content); }, newFileMode);
}

void ReplaceFileAtomically(const std::string& path,
                           const std::function<void(const FileContentWriter& write)>& produce,
                           mode_t newFileMode) {
  std::string folder = ExtractFilePath(path);
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) ThrowErrno("Cannot create a temporary file for", path);
  std::string tmpName(name.data());
  FdCloser closer(fd);
  try {
    struct stat st {};
    mode_t mode = newFileMode;
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      if (::geteuid() == 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Keeping the owner is best effort; the content matters more.
      }
    }
    if (::fchmod(fd, mode) != 0) ThrowErrno("Cannot set the mode of", path);
    produce([fd, &path](std::string_view piece) { WriteAll(fd, piece, path); });
    if (::fsync(fd) != 0) ThrowErrno("Cannot flush", path);
    if (::close(closer.Release()) != 0) ThrowErrno("Cannot close", path);
    if (::rename(tmpName.c_str(), path.c_str()) != 0) ThrowErrno("Cannot replace", path);
  } catch (...) {
    ::unlink(tmpName.c_str());
    throw;
  }
  int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace platform
