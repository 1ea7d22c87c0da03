#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char kPathDelim = '/';

std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExcludeTrailingPathDelimiter(std::string_view path);
// "a/b" + "c" -> "a/b/c"; an empty folder gives the name alone.
std::string CombinePath(std::string_view folder, std::string_view name);
std::string ExtractFileName(std::string_view path);
// The folder with its trailing delimiter, or "".
std::string ExtractFilePath(std::string_view path);
// The extension with its dot, or "".
std::string ExtractFileExt(std::string_view path);

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates the folder with all missing parents; new folders get `mode`. True when it exists;
// false leaves the cause of the mkdir that failed in errno.
bool ForceDirectories(const std::string& path, mode_t mode = 0750);

// The whole file; raises std::system_error naming the file when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Writes every byte to the descriptor; raises std::system_error naming the file on failure.
void WriteAll(int fd, std::string_view bytes, const std::string& path);

// Reads a file front to back in pieces, for files too large to hold at once. Raises
// std::system_error naming the file when it cannot be opened or read.
class FileReader {
 public:
  explicit FileReader(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Up to `size` bytes into `buffer`; 0 at the end of the file.
  size_t Read(char* buffer, size_t size);

 private:
  std::string path_;
  int fd_;
};

// Writes the file so that readers and a crash see either the old or the new content: a
// hidden temporary file in the same folder is written, flushed to disk, renamed over the
// target, and the folder is flushed. An existing file keeps its mode (and, for root, its
// owner); a new one, or one that replaces a link, gets `newFileMode`. Raises std::system_error
// naming the file on failure; the old file is then untouched, except when only the flush of the
// folder failed: the new content is then in place but may not survive a crash.
void ReplaceFileAtomically(const std::string& path, std::string_view content,
                           mode_t newFileMode = 0600);

// How a replace writes: durable by default; less for files that may be lost in a crash, or for
// many files in one folder that the caller flushes once (SyncFolder).
struct ReplaceOptions {
  mode_t NewFileMode = 0600;
  bool SyncFile = true;     // flush the file before the rename
  bool SyncFolder = true;   // flush the folder after it
  bool SkipUnchanged = false;  // leave a file that holds the content already untouched
};
// Answers false when the file was left untouched because it held the content already.
bool ReplaceFileAtomically(const std::string& path, std::string_view content,
                           const ReplaceOptions& options);
// Flushes the folder's entries (the renames of replaces) to disk; raises naming the folder.
void SyncFolder(const std::string& folder);

// The same for content written in pieces: `produce` passes every piece, in order, to the
// writer it is given. When `produce` raises, the old file is untouched and the error passes on.
using FileContentWriter = std::function<void(std::string_view piece)>;
void ReplaceFileAtomically(const std::string& path,
                           const std::function<void(const FileContentWriter& write)>& produce,
                           mode_t newFileMode = 0600);

// The same for files that hold secrets: the file has exactly `mode` after the write, whatever
// mode it had. Answers the earlier mode when it allowed more than `mode` (the caller says that
// it was tightened), else nothing.
std::optional<mode_t> ReplaceSecretFileAtomically(const std::string& path, std::string_view content,
                                                  mode_t mode = 0600);

// The steps by which a replace reaches the disk: the flush of the written file before its
// rename, the rename over the target (both with the target's path), the flush of a folder (its
// path with a trailing delimiter).
enum class DiskStep { FileFlushed, Renamed, FolderFlushed };
using DiskStepObserver = std::function<void(DiskStep step, const std::string& path)>;
// Tests watch the steps to tell what a crash at any moment would leave; null stops watching.
// The observer runs on the replacing thread.
void SetDiskStepObserver(DiskStepObserver observer);

// Keeps, while it lives, why a replace of `path` failed on this thread: for callers that only
// learn from the layers between that a write failed, not why. Captures may nest.
class ReplaceFailureCapture {
 public:
  explicit ReplaceFailureCapture(std::string path);
  ~ReplaceFailureCapture();
  ReplaceFailureCapture(const ReplaceFailureCapture&) = delete;
  ReplaceFailureCapture& operator=(const ReplaceFailureCapture&) = delete;

  // The message of the last failed replace of the file, "" when none failed.
  const std::string& Cause() const { return cause_; }
  // Hands a failed replace's message to this thread's captures of the file.
  static void Note(const std::string& path, const std::string& cause);

 private:
  std::string path_;
  std::string cause_;
  ReplaceFailureCapture* outer_;
};

// A name of the replace's temporary files, which no list of files should show.
bool IsTemporaryFileName(std::string_view name);
// Removes the temporary files that an earlier run left in the folder when it was killed
// during a replace. Works once per folder and run; every replace calls it for its folder, also
// one that leaves an unchanged file untouched.
void RemoveStaleTemporaryFiles(const std::string& folder);

}  // namespace platform
