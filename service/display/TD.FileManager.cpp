/*
 * Serves the configured resources folder as JSON: one file with its bytes in Base64, a sorted
 * listing filtered by a case-insensitive wildcard mask, and an upload that replaces a file. Each
 * single-file request first passes its name through CheckFileName. Each file that is read or
 * listed must, after realpath, lie under the folder, so links that lead outside are skipped.
 * SetServiceConfig must come before any other call, since ResourcesPath throws until it has.
 */
#include "service/display/TD.FileManager.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/NetCode.h"
#include "platform/Text.h"
#include "service/config/JsonHelpers.h"
#include "service/config/TD.Configuration.Service.h"

namespace {

// The view of length 3 is needed so the NUL is searched for too; a plain literal would end at it.
// For example, "a/b" and ".." fail, while "a.txt" passes.
bool IsPlainFileName(std::string_view AName) {
  return !AName.empty() && AName != "." && AName != ".." &&
         AName.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void CheckFileName(const std::string& AFileName) {
  // NUL bytes become '?' in the message so it stays printable text.
  if (!IsPlainFileName(AFileName))
    throw EArgumentException("Invalid file name '" +
                             platform::ReplaceAll(AFileName, std::string_view("\0", 1), "?") + "'");
}

std::string RealPath(const std::string& APath) {
  char buffer[PATH_MAX];
  // On failure, such as a missing file, the result is empty, and LiesInside treats that as
  // outside.
  return ::realpath(APath.c_str(), buffer) ? std::string(buffer) : std::string();
}

// With links followed, the file lies inside the folder.
bool LiesInside(const std::string& AFolder, const std::string& APath) {
  const std::string folder = RealPath(AFolder);
  const std::string path = RealPath(APath);
  // The trailing delimiter keeps "/res" from matching a sibling such as "/resx/a".
  return !folder.empty() && !path.empty() &&
         path.starts_with(platform::IncludeTrailingPathDelimiter(folder));
}

TDateTime FromTimespec(int64_t ASeconds, int64_t ANanoseconds) {
  // For example, 1 s and 500000000 ns give 1500 ms; any part below a millisecond is dropped.
  return platform::UnixMsToDateTime(ASeconds * 1000 + ANanoseconds / 1'000'000);
}

struct TFileInfo {
  int64_t Size = 0;
  // UTC.
  TDateTime Created;
  TDateTime Modified;
};

// The creation time where the file system keeps one, else the last write time.
TFileInfo StatFile(const std::string& APath) {
  struct statx st {};
  if (::statx(AT_FDCWD, APath.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read '" + APath + "'");
  TFileInfo info;
  info.Size = static_cast<int64_t>(st.stx_size);
  info.Modified = FromTimespec(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  info.Created = (st.stx_mask & STATX_BTIME)
                     ? FromTimespec(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                     : info.Modified;
  return info;
}

TJson FileObject(const std::string& APath, const TFileInfo& AInfo) {
  TJson json = TJson::object();
  json["filename"] = platform::ExtractFileName(APath);
  json["filesize"] = AInfo.Size;
  json["modified"] = JsonDateTimeText(AInfo.Created);
  return json;
}

}  // namespace

TFileManager::TFileManager(std::shared_ptr<platform::IClock> AClock)
    : FClock(AClock ? std::move(AClock) : platform::GetSystemClock()) {}

void TFileManager::SetServiceConfig(std::shared_ptr<IServiceConfig> AServiceConfig) {
  std::lock_guard lock(FLock);
  FServiceConfigP = std::move(AServiceConfig);
}

std::string TFileManager::ResourcesPath() {
  std::lock_guard lock(FLock);
  if (!FServiceConfigP) throw EInvalidOperation("No service configuration");
  // The delimiter is appended so callers can concatenate a bare file name.
  return platform::IncludeTrailingPathDelimiter(FServiceConfigP->GetResourcesPath());
}

bool TFileManager::TryGetResourceFile(const std::string& AFileName, std::string& AJsonstring) {
  // Cleared first, so a false return or a throw leaves no stale output.
  AJsonstring.clear();
  CheckFileName(AFileName);
  const std::string folder = ResourcesPath();
  const std::string path = folder + AFileName;
  // A missing file, or one that resolves outside the folder, gives false rather than an exception.
  if (!platform::FileExists(path) || !LiesInside(folder, path)) return false;
  // Posts replace files atomically: the bytes are one whole version of the file.
  const std::string bytes = platform::ReadFileBytes(path);
  TJson json = FileObject(path, StatFile(path));
  json["base64"] = platform::Base64Encode(bytes);
  AJsonstring = JsonToText(json);
  return true;
}

bool TFileManager::TryGetResourceFilenames(const std::string& AFileFilter,
                                           std::string& AJsonstring) {
  std::string filter = platform::Trim(AFileFilter);
  // A blank mask becomes "*.*", which under fnmatch matches only names that contain a dot.
  if (filter.empty()) filter = "*.*";
  const std::string folder = ResourcesPath();
  TJson json = TJson::object();
  json["timestamp"] = JsonDateTimeText(FClock->UtcNow());
  // A mask that is not a plain name still returns true, with an empty rows array.
  TJson& rows = json["rows"] = TJson::array();
  // A mask with a folder part would look outside the folder.
  if (IsPlainFileName(filter)) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload, a folder that cannot be opened yields no entries instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      std::string name = entry.path().filename().string();
      // FNM_CASEFOLD makes "*.PNG" match "a.png".
      if (::fnmatch(filter.c_str(), name.c_str(), FNM_CASEFOLD) == 0) names.push_back(name);
    }
    // Rows come out in byte-wise name order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = folder + name;
      if (!platform::FileExists(path) || !LiesInside(folder, path)) continue;
      TFileInfo info;
      try {
        info = StatFile(path);
      } catch (const std::system_error&) {
        continue;  // removed while listing
      }
      TJson row = TJson::object();
      row["filename"] = name;
      row["filesize"] = info.Size;
      row["modified"] = JsonDateTimeText(info.Modified);
      rows.push_back(std::move(row));
    }
  }
  AJsonstring = JsonToText(json);
  return true;
}

bool TFileManager::TryPostResourceFile(const std::string& AFileName, const std::string& ABase64Blob,
                                       std::string& AJsonstring) {
  AJsonstring.clear();
  CheckFileName(AFileName);
  const std::string path = ResourcesPath() + AFileName;
  std::string bytes;
  // Bad Base64 throws before anything is written.
  if (!platform::TryBase64Decode(ABase64Blob, bytes)) throw EConvertError("Invalid Base64 data");
  // A link of that name is replaced, not followed: the file stays in the folder.
  platform::ReplaceFileAtomically(path, bytes);
  // The file is stat'ed after the write, so the reply reports the size that was stored.
  AJsonstring = JsonToText(FileObject(path, StatFile(path)));
  return true;
}
