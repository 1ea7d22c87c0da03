#include "service/state/TD.FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/Exception.h"
#include "platform/FileNameCase.h"
#include "platform/Files.h"
#include "platform/NetCode.h"
#include "platform/Text.h"
#include "service/config/JsonHelpers.h"
#include "service/config/TD.Configuration.Service.h"

namespace {

// No folder part: a mask or a name with one would look outside the folder.
bool HasNoFolderPart(std::string_view AName) {
  return !AName.empty() && AName != "." && AName != ".." &&
         AName.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Displays and the configuration program share these names with Windows machines, whose paths
// cannot hold control characters or any of <>:"|?*. The replace's temporary files are no
// resource files.
bool IsResourceFileName(std::string_view AName) {
  return HasNoFolderPart(AName) && !platform::IsTemporaryFileName(AName) &&
         std::none_of(AName.begin(), AName.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u < 0x20 || u == 0x7F ||
                  std::string_view("<>:\"|?*").find(c) != std::string_view::npos;
         });
}

void CheckFileName(const std::string& AFileName) {
  if (!IsResourceFileName(AFileName))
    throw EArgumentException("Invalid file name '" +
                             platform::ReplaceAll(AFileName, std::string_view("\0", 1), "?") + "'");
}

class TFd {
 public:
  explicit TFd(int AFd) : FFd(AFd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

// Errors reach the displays' answers: they name the file, never the service's folders.
[[noreturn]] void ThrowFileError(const std::string& AWhat, const std::string& AName,
                                 int AErr = errno) {
  throw std::system_error(AErr, std::generic_category(),
                          AWhat + " '" + AName + "' in the resources folder");
}

// The folder's descriptor; every name is looked up relative to it. -1 when it does not exist.
int OpenFolder(const std::string& AFolder) {
  int fd = ::open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "Cannot open the resources folder");
  return fd;
}

// A name too long for this file system, or one it cannot spell, names no file here.
bool NamesNoFileHere(int AErr) {
  return AErr == ENAMETOOLONG || AErr == EILSEQ;
}

TDateTime FromTimespec(int64_t ASeconds, int64_t ANanoseconds) {
  return platform::UnixMsToDateTime(ASeconds * 1000 + ANanoseconds / 1'000'000);
}

struct TFileInfo {
  bool Regular = false;
  int64_t Size = 0;
  // UTC.
  TDateTime Created;
  TDateTime Modified;
};

// The entry itself, a link not followed (AName empty: the descriptor's file). The creation
// time where the file system keeps one, else the last write time. False when it is gone.
bool TryStatFile(int ADirFd, const std::string& AName, TFileInfo& AInfo) {
  struct statx st {};
  const int flags = AName.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(ADirFd, AName.c_str(), flags, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME,
              &st) != 0)
    return false;
  AInfo.Regular = S_ISREG(st.stx_mode);
  AInfo.Size = static_cast<int64_t>(st.stx_size);
  AInfo.Modified = FromTimespec(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  AInfo.Created = (st.stx_mask & STATX_BTIME)
                      ? FromTimespec(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                      : AInfo.Modified;
  return true;
}

// The regular files of the folder, sorted; the replace's temporary files are left out.
std::vector<std::string> ListFiles(int ADirFd) {
  std::vector<std::string> names;
  DIR* dir = ::fdopendir(::dup(ADirFd));
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    TFileInfo info;
    if (name != "." && name != ".." && !platform::IsTemporaryFileName(name) &&
        TryStatFile(ADirFd, name, info) && info.Regular)
      names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsAscii(std::string_view AText) {
  return std::all_of(AText.begin(), AText.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Names come from Windows machines: a name that matches no file exactly names the one file that
// matches it ignoring letter case as Windows does, when there is exactly one. Every post of a new
// name looks through a folder that may hold thousands of files: only names are compared and only a
// match is looked at, so that the posts beside it do not wait for the folder.
std::string ResolveName(int ADirFd, const std::string& AFileName) {
  struct stat st {};
  if (::fstatat(ADirFd, AFileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return AFileName;
  const bool ascii = IsAscii(AFileName);
  const platform::TFileNameKey key(AFileName);
  // Two ASCII names compare as ASCII; a few other letters (the dotless i) upper-case to ASCII
  // ones, which the key finds.
  auto matches = [&](std::string_view AName) {
    return ascii && IsAscii(AName) ? platform::SameText(AName, AFileName) : key.Matches(AName);
  };
  DIR* dir = ::fdopendir(::dup(ADirFd));
  if (!dir) return AFileName;
  std::string found;
  bool twice = false;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (platform::IsTemporaryFileName(name) || !matches(name)) continue;
    TFileInfo info;
    if (!TryStatFile(ADirFd, entry->d_name, info) || !info.Regular) continue;
    twice = !found.empty();
    if (twice) break;
    found = name;
  }
  ::closedir(dir);
  return found.empty() || twice ? AFileName : found;
}

// At most ASize bytes of the file, in Base64 behind AText; pieces of whole three-byte groups, so
// that only the last one may be padded.
void AppendBase64(int AFd, const std::string& AName, size_t ASize, std::string& AText) {
  std::string piece(3 * 65536, '\0');
  size_t left = ASize;
  while (left > 0) {
    size_t filled = 0;
    const size_t want = std::min(left, piece.size());
    while (filled < want) {
      const ssize_t n = ::read(AFd, piece.data() + filled, want - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ThrowFileError("Cannot read file", AName);
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    AText += platform::Base64Encode(std::string_view(piece.data(), filled));
    if (filled < want) return;  // cut short while being read
    left -= filled;
  }
}

TJson FileObject(const std::string& AName, const TFileInfo& AInfo) {
  TJson json = TJson::object();
  json["filename"] = AName;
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
  return platform::IncludeTrailingPathDelimiter(FServiceConfigP->GetResourcesPath());
}

bool TFileManager::TryGetResourceFile(const std::string& AFileName, std::string& AJsonstring) {
  AJsonstring.clear();
  return TryAppendResourceFile(AFileName, AJsonstring, nullptr);
}

bool TFileManager::TryAppendResourceFile(const std::string& AFileName, std::string& AText,
                                         const std::function<void(size_t ABytes)>& AReserve,
                                         std::string_view ATail) {
  CheckFileName(AFileName);
  const std::string folder = ResourcesPath();
  platform::RemoveStaleTemporaryFiles(folder);
  TFd dir(OpenFolder(folder));
  if (dir.Get() < 0) return false;
  const std::string name = ResolveName(dir.Get(), AFileName);
  // One open of the entry itself: a link swapped in after any check is not followed.
  TFd file(
      ::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || NamesNoFileHere(errno))
      return false;
    ThrowFileError("Cannot open file", name);
  }
  TFileInfo info;
  if (!TryStatFile(file.Get(), "", info)) ThrowFileError("Cannot read file", name);
  if (!info.Regular) return false;
  // The object's text up to its closing brace, then "base64", which needs no escapes.
  std::string head = JsonToText(FileObject(name, info));
  head.back() = ',';
  head += R"("base64":")";
  const size_t size = static_cast<size_t>(info.Size);
  const size_t encoded = (size + 2) / 3 * 4;
  // What is reserved is what the text takes: nothing appended later makes it grow.
  const size_t bytes = head.size() + encoded + 2 + ATail.size();
  if (AReserve) AReserve(bytes);
  const size_t start = AText.size();
  try {
    AText.reserve(start + bytes);
    AText += head;
    // Posts replace files atomically: the bytes are one whole version of the file, of the size
    // found above.
    AppendBase64(file.Get(), name, size, AText);
    AText += R"("})";
    AText += ATail;
  } catch (...) {
    AText.resize(start);
    throw;
  }
  return true;
}

bool TFileManager::TryGetResourceFilenames(const std::string& AFileFilter,
                                           std::string& AJsonstring) {
  std::string filter = platform::Trim(AFileFilter);
  if (filter.empty()) filter = "*.*";
  const std::string folder = ResourcesPath();
  platform::RemoveStaleTemporaryFiles(folder);
  TJson json = TJson::object();
  json["timestamp"] = JsonDateTimeText(FClock->UtcNow());
  TJson& rows = json["rows"] = TJson::array();
  TFd dir(OpenFolder(folder));
  if (dir.Get() >= 0 && HasNoFolderPart(filter)) {
    for (const std::string& name : ListFiles(dir.Get())) {
      TFileInfo info;
      if (::fnmatch(filter.c_str(), name.c_str(), FNM_CASEFOLD) != 0 ||
          !TryStatFile(dir.Get(), name, info) || !info.Regular)
        continue;  // not matching, or removed while listing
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
  const std::string folder = ResourcesPath();
  std::string bytes;
  if (!platform::TryBase64Decode(ABase64Blob, bytes)) throw EConvertError("Invalid Base64 data");
  TFd dir(OpenFolder(folder));
  if (dir.Get() < 0) ThrowFileError("Cannot store file", AFileName, ENOENT);
  const std::string name = ResolveName(dir.Get(), AFileName);
  try {
    // A link of that name is replaced, not followed: the file stays in the folder and never
    // takes the mode or owner of the link's target.
    platform::ReplaceFileAtomically(folder + name, bytes);
  } catch (const std::system_error& e) {
    ThrowFileError("Cannot store file", name, e.code().value());
  }
  TFileInfo info;
  if (!TryStatFile(dir.Get(), name, info)) ThrowFileError("Cannot read file", name);
  AJsonstring = JsonToText(FileObject(name, info));
  return true;
}
