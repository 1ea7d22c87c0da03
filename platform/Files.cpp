/*
 * Provides path string helpers, plain file reading and atomic file replacement: content goes to a
 * hidden temporary file in the target's folder, gets its mode, is flushed, renamed over the
 * target, and the folder is flushed. Before the first replace in a folder, temporary files left
 * from before the process started are removed, once per resolved folder. A failed replace is
 * recorded in every ReplaceFailureCapture on the thread's stack whose path leads to the same file.
 * A process-wide observer can be told of each flush and rename.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/Exception.h"

namespace platform {
namespace {

// Closes the descriptor at scope exit unless Release handed it over; ReplaceSteps releases it to
// close it itself and check the result.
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
  // The loop stops at one character, so a path of only delimiters keeps one.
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
  // The result keeps its trailing delimiter and is empty for a bare name, which CleanFolderOf and
  // SyncFolderOf read as the working directory.
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

std::string ExtractFileExt(std::string_view path) {
  std::string name = ExtractFileName(path);
  size_t pos = name.rfind('.');
  // The dot is included; a name with no dot, or a dot only in the folder part, gives an empty
  // extension.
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

// Creates missing parents first by recursion, then the folder itself; answers false with errno set
// instead of raising.
bool ForceDirectories(const std::string& path, mode_t mode) {
  std::string p = ExcludeTrailingPathDelimiter(path);
  if (p.empty()) {
    errno = ENOENT;
    return false;
  }
  if (DirectoryExists(p)) return true;
  std::string parent = ExcludeTrailingPathDelimiter(ExtractFilePath(p));
  // An empty parent means a relative name without a folder; the parent != p test guards against
  // recursing on a path that is its own parent.
  if (!parent.empty() && parent != p && !DirectoryExists(parent) && !ForceDirectories(parent, mode))
    return false;
  if (::mkdir(p.c_str(), mode) == 0) return true;
  // errno is saved because DirectoryExists may change it before it is restored for the caller.
  const int cause = errno;
  // Made by another meanwhile; a file or a dangling link in its place is mkdir's EEXIST.
  if (cause == EEXIST && DirectoryExists(p)) return true;
  errno = cause;
  return false;
}

std::string ReadFileBytes(const std::string& path) {
  FileReader file(path);
  std::string content;
  char buf[65536];
  while (size_t n = file.Read(buf, sizeof buf))
    content.append(buf, n);
  return content;
}

// Raises when the file cannot be opened, so a constructed reader always holds an open descriptor.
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

namespace {

// Temporary names are hidden and short, so that a target name of any allowed length still
// leaves room for them; the last six characters are mkostemp's.
constexpr std::string_view kTemporaryPrefix = ".~tmp-";
constexpr size_t kTemporaryRandomLength = 6;

timespec RealtimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Temporary files last changed before this were left by an earlier run.
const timespec kRunStart = RealtimeNow();

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Never destroyed: writers that run during program end (the check-in store's last save) still
// find them.
std::mutex& gCleanedLock = *new std::mutex;
std::set<std::string>& gCleanedFolders = *new std::set<std::string>;  // guarded by gCleanedLock

// Defaults: new files get 0600 and both file and folder are flushed; Forced overrides even a mode
// taken over from a replaced file.
struct ReplaceMode {
  mode_t NewFileMode = 0600;
  // Set for files that hold secrets: the mode after every write.
  std::optional<mode_t> Forced;
  bool SyncFile = true;
  bool SyncFolder = true;
};

// Whether the regular file at path holds exactly content.
bool HoldsContent(const std::string& path, std::string_view content) {
  struct stat st {};
  // The size is compared first, so a file of another length is never read; a link or an unreadable
  // file counts as different, which leads to a write.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != content.size())
    return false;
  try {
    return ReadFileBytes(path) == content;
  } catch (const std::exception&) {
    return false;
  }
}

void CleanFolderOf(const std::string& path) {
  const std::string folder = ExtractFilePath(path);
  RemoveStaleTemporaryFiles(folder.empty() ? "." : folder);
}

std::mutex& gObserverLock = *new std::mutex;
std::shared_ptr<DiskStepObserver>& gObserver =
    *new std::shared_ptr<DiskStepObserver>;  // guarded by gObserverLock
// Lets Observe skip the lock in the usual case of no observer.
std::atomic<bool> gObserved{false};

void Observe(DiskStep step, const std::string& path) {
  if (!gObserved.load(std::memory_order_relaxed)) return;
  std::shared_ptr<DiskStepObserver> observer;
  {
    std::lock_guard lock(gObserverLock);
    // The observer is copied under the lock and called outside it, so it may itself call
    // SetDiskStepObserver without deadlock.
    observer = gObserver;
  }
  if (observer) (*observer)(step, path);
}

void SyncFolderOf(const std::string& folder, const std::string& named) {
  int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) ThrowErrno("Cannot open the folder to flush", named);
  FdCloser dirCloser(dirFd);
  if (::fsync(dirFd) != 0) ThrowErrno("Cannot flush the folder of", named);
  Observe(DiskStep::FolderFlushed, folder.empty() ? "./" : folder);
}

// The mode of the file replaced, when it was a regular file.
std::optional<mode_t> ReplaceSteps(
    const std::string& path, const std::function<void(const FileContentWriter& write)>& produce,
    const ReplaceMode& modes) {
  std::string folder = ExtractFilePath(path);
  CleanFolderOf(path);
  // The temporary file is made in the target's own folder, since rename replaces atomically only
  // within one file system.
  std::string tmpl = folder + std::string(kTemporaryPrefix) + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) ThrowErrno("Cannot create a temporary file for", path);
  std::string tmpName(name.data());
  FdCloser closer(fd);
  std::optional<mode_t> oldMode;
  try {
    struct stat st {};
    mode_t mode = modes.NewFileMode;
    // A link of that name is replaced; its target's mode and owner are not taken over.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // The permission bits of a replaced regular file carry over; only root can give the new file
      // the old owner.
      oldMode = st.st_mode & 07777;
      mode = *oldMode;
      if (::geteuid() == 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Keeping the owner is best effort; the content matters more.
      }
    }
    if (modes.Forced) mode = *modes.Forced;
    if (::fchmod(fd, mode) != 0) ThrowErrno("Cannot set the mode of", path);
    // Each piece the producer hands over is written in full; an exception from the producer or a
    // write removes the temporary file below.
    produce([fd, &path](std::string_view piece) { WriteAll(fd, piece, path); });
    if (modes.SyncFile) {
      if (::fsync(fd) != 0) ThrowErrno("Cannot flush", path);
      Observe(DiskStep::FileFlushed, path);
    }
    // close is checked because a write error may only show there; releasing first keeps FdCloser
    // from closing twice.
    if (::close(closer.Release()) != 0) ThrowErrno("Cannot close", path);
    if (::rename(tmpName.c_str(), path.c_str()) != 0) ThrowErrno("Cannot replace", path);
    Observe(DiskStep::Renamed, path);
  } catch (...) {
    ::unlink(tmpName.c_str());
    throw;
  }
  // Without this the rename may be lost in a crash although the caller was told it happened.
  if (modes.SyncFolder) SyncFolderOf(folder, path);
  return oldMode;
}

std::optional<mode_t> Replace(const std::string& path,
                              const std::function<void(const FileContentWriter& write)>& produce,
                              const ReplaceMode& modes) {
  try {
    return ReplaceSteps(path, produce, modes);
  } catch (const std::exception& e) {
    // The failure is recorded for any capture of this thread that watches this path, then raised
    // unchanged.
    ReplaceFailureCapture::Note(path, e.what());
    throw;
  }
}

// The innermost live capture of this thread; each capture links to the one that was innermost when
// it was made.
thread_local ReplaceFailureCapture* tInnermostCapture = nullptr;

// Whether two names lead to the same file: the same name in the same folder.
bool SameTarget(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (ExtractFileName(a) != ExtractFileName(b)) return false;
  auto folderOf = [](const std::string& path) {
    std::string folder = ExtractFilePath(path);
    char buffer[PATH_MAX];
    // Folders are compared resolved, so "./x" and "x" match; a folder that cannot be resolved is
    // compared as written.
    return ::realpath(folder.empty() ? "." : folder.c_str(), buffer) ? std::string(buffer) : folder;
  };
  return folderOf(a) == folderOf(b);
}

}  // namespace

void SetDiskStepObserver(DiskStepObserver observer) {
  std::lock_guard lock(gObserverLock);
  // An empty function removes the observer and clears the flag Observe checks first.
  gObserver = observer ? std::make_shared<DiskStepObserver>(std::move(observer)) : nullptr;
  gObserved = gObserver != nullptr;
}

ReplaceFailureCapture::ReplaceFailureCapture(std::string path)
    : path_(std::move(path)), outer_(tInnermostCapture) {
  tInnermostCapture = this;
}

ReplaceFailureCapture::~ReplaceFailureCapture() {
  tInnermostCapture = outer_;
}

void ReplaceFailureCapture::Note(const std::string& path, const std::string& cause) {
  for (ReplaceFailureCapture* capture = tInnermostCapture; capture; capture = capture->outer_)
    if (SameTarget(capture->path_, path)) capture->cause_ = cause;
}

bool IsTemporaryFileName(std::string_view name) {
  // Only the prefix followed by exactly six letters or digits counts.
  if (name.size() != kTemporaryPrefix.size() + kTemporaryRandomLength ||
      !name.starts_with(kTemporaryPrefix))
    return false;
  return std::all_of(name.begin() + kTemporaryPrefix.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void RemoveStaleTemporaryFiles(const std::string& folder) {
  char buffer[PATH_MAX];
  // Keyed by the resolved path, so different spellings of one folder are cleaned once per process;
  // a folder that cannot be resolved is skipped and not remembered.
  if (!::realpath(folder.c_str(), buffer)) return;
  {
    std::lock_guard lock(gCleanedLock);
    // The folder is marked before it is opened, so a folder that cannot be read is not tried
    // again.
    if (!gCleanedFolders.insert(buffer).second) return;
  }
  int dirFd = ::open(buffer, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryFileName(entry->d_name)) continue;
    struct stat st {};
    // Only regular files last changed before this process started are removed, which leaves links
    // and the temporary files of replaces running now alone.
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        Before(st.st_mtim, kRunStart))
      ::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(dir);
}

void ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t newFileMode) {
  ReplaceFileAtomically(
      path, [content](const FileContentWriter& write) { write(content); }, newFileMode);
}

void ReplaceFileAtomically(const std::string& path,
                           const std::function<void(const FileContentWriter& write)>& produce,
                           mode_t newFileMode) {
  Replace(path, produce, ReplaceMode{newFileMode, std::nullopt});
}

bool ReplaceFileAtomically(const std::string& path, std::string_view content,
                           const ReplaceOptions& options) {
  // An identical file is left as it is, mode included; false tells the caller nothing was written.
  if (options.SkipUnchanged && HoldsContent(path, content)) {
    // The replace step cleans the folder; a file that never changes must not keep it from that.
    CleanFolderOf(path);
    return false;
  }
  ReplaceMode modes{options.NewFileMode, std::nullopt, options.SyncFile, options.SyncFolder};
  Replace(path, [content](const FileContentWriter& write) { write(content); }, modes);
  return true;
}

void SyncFolder(const std::string& folder) {
  // The trailing delimiter makes the observed name take the form ReplaceSteps reports, which comes
  // from ExtractFilePath.
  SyncFolderOf(IncludeTrailingPathDelimiter(folder), folder);
}

std::optional<mode_t> ReplaceSecretFileAtomically(const std::string& path, std::string_view content,
                                                  mode_t mode) {
  std::optional<mode_t> oldMode = Replace(
      path, [content](const FileContentWriter& write) { write(content); }, ReplaceMode{mode, mode});
  // The old mode is answered only when it allowed bits the new mode withholds: an old 0644 against
  // 0600 gives 0644, while an old 0600 gives nothing.
  if (oldMode && (*oldMode & ~mode) != 0) return oldMode;
  return std::nullopt;
}

}  // namespace platform
