#pragma once

#include <sys/types.h>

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
// Creates the folder with all missing parents; new folders get `mode`. True when it exists.
bool ForceDirectories(const std::string& path, mode_t mode = 0750);

// The whole file; raises std::system_error naming the file when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Writes the file so that readers and a crash see either the old or the new content: a
// temporary file in the same folder is written, flushed to disk, renamed over the target,
// and the folder is flushed. An existing file keeps its mode; a new one gets `newFileMode`.
// Raises std::system_error naming the file on failure; the old file is then untouched.
void ReplaceFileAtomically(const std::string& path, std::string_view content,
                           mode_t newFileMode = 0600);

}  // namespace platform
