/*
 * Keeps the check-in uids with their start times in memory and stores them in one file as a binary
 * value stream: an integer signature, then a list of string and date pairs, then a null tag. The
 * constructor loads the file once. Each AddOrSet marks the store dirty and wakes a saver thread,
 * which waits the save delay and then calls SaveNow. SaveNow, Flush and TryFinalSave share FDict,
 * FDirty and a change counter under FLock, while FFileLock serialises the writes themselves. A
 * file that exists but cannot be read is never replaced until it reads again or is gone.
 * TryFinalSave stops the saver, writes a last time, and counts as lost the changes newer than the
 * last successful write.
 */
#include "service/state/Data.CheckIn.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/Codec.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.ServiceStatus.h"

namespace {

// Raised by the reader on a short stream or an unexpected tag. Entries read before it stay in
// FDict, because ReadFromStream adds them as it goes.
class EReadError : public Exception {
 public:
  using Exception::Exception;
};

// Raised for a uid that the file holds twice; reading stops at that entry.
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// Type tags of the value stream.
enum : uint8_t {
  vaNull = 0x00,
  vaList = 0x01,
  // Integer tags carry 1, 2 or 4 little-endian bytes, which ReadInteger sign-extends.
  vaInt8 = 0x02,
  vaInt16 = 0x03,
  vaInt32 = 0x04,
  vaString = 0x06,
  vaLString = 0x0C,
  vaDate = 0x11,
  vaWString = 0x12,
  vaUTF8String = 0x14,
};

// Written as vaInt8 followed by the byte 100. A file that starts with any other integer loads no
// entries and raises no error.
constexpr int32_t kFileSignature = 100;
// 10000-01-01: the first day after the last one that a date value can hold.
constexpr double kEndOfCalendar = 2'958'466.0;
// Entries whose start lies this many calendar days or more from today are dropped.
constexpr int64_t kKeepDays = 2;

// Lowest byte first, as ReadLE reads it back: 300 gives 2C 01 00 00.
void AppendU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The double's raw bits, lowest byte first; ReadDate turns them back into a double with memcpy.
void AppendDouble(std::string& out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

// The shortest form that the reader of the original format takes for the text.
void AppendString(std::string& out, std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    ascii = ascii && c < 0x80;
  // Non-empty ASCII keeps one byte per character: a one-byte length up to 255 characters, a
  // four-byte length beyond that.
  if (ascii && !text.empty()) {
    if (text.size() <= 255) {
      out += static_cast<char>(vaString);
      out += static_cast<char>(text.size());
    } else {
      out += static_cast<char>(vaLString);
      AppendU32(out, static_cast<uint32_t>(text.size()));
    }
    out += text;
    return;
  }
  const std::string utf8 = platform::SanitizeUtf8(text);
  const size_t chars = platform::Utf16Length(utf8);
  // UTF-8 is used only when it is shorter than UTF-16. "aé" is 3 bytes against 2 units, and 3 < 4
  // picks UTF-8. "é" alone is 2 bytes against 1 unit, and 2 < 2 fails, so it goes to UTF-16.
  if (!utf8.empty() && utf8.size() < 2 * chars) {
    out += static_cast<char>(vaUTF8String);
    AppendU32(out, static_cast<uint32_t>(utf8.size()));
    out += utf8;
    return;
  }
  // Also reached by the empty text, which is written as vaWString with a count of 0.
  out += static_cast<char>(vaWString);
  AppendU32(out, static_cast<uint32_t>(chars));
  out += platform::Utf8ToUtf16LE(utf8);
}

// A cursor over the bytes. Each read goes through Need, so a short stream raises EReadError
// instead of reading past the end.
class TValueReader {
 public:
  explicit TValueReader(std::string_view data) : FData(data) {}

  uint8_t ReadByte() {
    Need(1);
    return static_cast<uint8_t>(FData[FPos++]);
  }
  // Looks at the next tag without moving on; EndOfList uses it to find the null tag.
  uint8_t NextValue() {
    Need(1);
    return static_cast<uint8_t>(FData[FPos]);
  }
  int32_t ReadInteger() {
    switch (ReadByte()) {
      case vaInt8:
        return static_cast<int8_t>(ReadByte());
      case vaInt16:
        return static_cast<int16_t>(ReadLE(2));
      case vaInt32:
        return static_cast<int32_t>(ReadLE(4));
      default:
        throw EReadError("Invalid property value");
    }
  }
  void ReadListBegin() { Expect(vaList); }
  bool EndOfList() { return NextValue() == vaNull; }
  void ReadListEnd() { Expect(vaNull); }
  std::string ReadString() {
    switch (ReadByte()) {
      case vaString:
        return Bytes8(ReadByte());
      case vaLString:
        return Bytes8(ReadLE(4));
      case vaUTF8String:
        return platform::SanitizeUtf8(Take(ReadLE(4)));
      case vaWString:
        // The count is in UTF-16 units, so it is doubled to give bytes; the 64-bit product cannot
        // overflow.
        return platform::Utf16LEToUtf8(Take(2 * static_cast<uint64_t>(ReadLE(4))));
      default:
        throw EReadError("Invalid property value");
    }
  }
  TDateTime ReadDate() {
    Expect(vaDate);
    uint64_t bits = ReadLE(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // A damaged value (NaN, outside the years 1 to 9999) cannot be compared with today.
    if (!(value > platform::MinDateTime().Value - 1.0 && value < kEndOfCalendar))
      throw EReadError("Invalid property value");
    return TDateTime(value);
  }

 private:
  void Need(uint64_t count) const {
    // Written as a subtraction because FPos never exceeds the size, which avoids the overflow that
    // FPos + count could have with a huge count.
    if (count > FData.size() - FPos) throw EReadError("Stream read error");
  }
  void Expect(uint8_t tag) {
    if (ReadByte() != tag) throw EReadError("Invalid property value");
  }
  uint64_t ReadLE(int count) {
    Need(count);
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
      value |= static_cast<uint64_t>(static_cast<uint8_t>(FData[FPos++])) << (8 * i);
    return value;
  }
  std::string_view Take(uint64_t count) {
    Need(count);
    std::string_view part = FData.substr(FPos, count);
    FPos += count;
    return part;
  }
  // Single-byte texts: ASCII as written; other bytes as the ANSI code page.
  std::string Bytes8(uint64_t count) {
    std::string_view bytes = Take(count);
    // Valid UTF-8, which includes plain ASCII, is kept as it is; anything else is converted from
    // code page 1252.
    return platform::IsValidUtf8(bytes) ? std::string(bytes) : platform::Cp1252ToUtf8(bytes);
  }

  std::string_view FData;
  size_t FPos = 0;
};

// Calendar day number of a date-time.
int64_t DayNumber(TDateTime AValue) {
  return platform::DateTimeToUnixMs(platform::DateOf(AValue)) / platform::kMSecsPerDay;
}

// Compares calendar days only: 23:59 and 00:01 on the next day are 1 day apart.
int64_t DaysBetweenDates(TDateTime A, TDateTime B) {
  return std::llabs(DayNumber(A) - DayNumber(B));
}

void LogFileError(const char* AWhat, const std::string& APath, const std::exception& e) {
  TLog::WriteError(std::string(AWhat) + APath);
  TLog::WriteError(platform::ExceptionMsgLine(e));
}

// Check-ins that cannot reach their file are lost at the program's end; the log may not be
// written either, so the journal is told.
void ReportCheckInFile(const std::string& APath, const std::string& AProblem) {
  TServiceProblems::Instance().ReportFile(
      "check-in file " + APath, "The check-in file '" + APath + "'", AProblem, "check-ins");
}

}  // namespace

// --- TCheckInBaseMgr ---

TCheckInBaseMgr::TCheckInBaseMgr(const std::string& ADataRoot)
    : FDataRoot(platform::IncludeTrailingPathDelimiter(ADataRoot)),
      FReadFile([](const std::string& APath) { return platform::ReadFileBytes(APath); }) {}

// Holds FLock while it reads and parses. When lstat fails for any reason other than a missing
// file, the read is still tried. FFileUnreadable is set only when the read fails, not when parsing
// fails.
void TCheckInBaseMgr::LoadFromFile(const std::string& AFileName) {
  std::lock_guard lock(FLock);
  const std::string path = FDataRoot + AFileName;
  struct stat st {};
  FFileUnreadable = false;
  // Whatever stands there (a folder too) is somebody's: only a missing file may be made anew.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  std::string bytes;
  try {
    bytes = FReadFile(path);
  } catch (const std::exception& e) {
    FFileUnreadable = true;
    LogFileError("Error reading file ", path, e);
    return;
  }
  try {
    ReadFromStream(bytes);
  } catch (const std::exception& e) {
    LogFileError("Error reading file ", path, e);
  }
}

// FFileLock keeps concurrent savers apart. FLock is held only while serialising, so AddOrSet is
// not blocked during the disk write. A success reports an empty problem for the file.
bool TCheckInBaseMgr::SaveToFile(const std::string& AFileName) {
  std::lock_guard fileLock(FFileLock);
  const std::string path = FDataRoot + AFileName;
  try {
    std::string bytes;
    {
      std::lock_guard lock(FLock);
      WriteToStream(bytes);
    }
    // The store's own mode, not whatever the file had before.
    platform::ReplaceSecretFileAtomically(path, bytes, 0600);
    FLastSaveProblem.clear();
    ReportCheckInFile(path, "");
    return true;
  } catch (const std::exception& e) {
    LogFileError("Error writing file ", path, e);
    FLastSaveProblem = e.what();
    ReportCheckInFile(path, std::string("cannot be written (") + e.what() + ")");
    return false;
  }
}

std::string TCheckInBaseMgr::LastSaveProblem() {
  std::lock_guard fileLock(FFileLock);
  return FLastSaveProblem;
}

// --- TCheckInExMgr ---

TCheckInExMgr::TCheckInExMgr(const std::string& ADataRoot, std::shared_ptr<platform::IClock> AClock,
                             platform::Milliseconds ASaveDelay, TReadFileBytes AReadFile)
    : TCheckInBaseMgr(ADataRoot),
      FClock(AClock ? std::move(AClock) : platform::GetSystemClock()),
      FSaveDelay(ASaveDelay),
      FSet(TFormatSettings::Default()),
      FLastCleanUp(platform::MinDateTime()) {
  // Must be set before LoadFromFile below, which uses it.
  if (AReadFile) FReadFile = std::move(AReadFile);
  TLog::WriteDebug("TCheckInExMgr.Create(" + ADataRoot + ")");
  LoadFromFile(kFileName);
  {
    std::lock_guard lock(FLock);
    if (FDict.empty()) {
      TLog::WriteDebug("TCheckInExMgr found no items in cache");
    } else {
      TLog::WriteDebug("TCheckInExMgr loaded " + std::to_string(FDict.size()) +
                       " items from cache:");
      for (const auto& [uid, item] : FDict)
        TLog::WriteDebug(FSet.FormatDateTime("dd.mm. hh:nn", item.Start()) + " " + uid);
    }
  }
  FSaver = std::thread([this] { SaverLoop(); });
}

// Runs the final save unless TryFinalSave already ran; the result is not used here.
TCheckInExMgr::~TCheckInExMgr() {
  bool closed;
  {
    std::lock_guard lock(FLock);
    closed = FClosed;
  }
  size_t lost = 0;
  std::string problem;
  if (!closed) TryFinalSave(lost, problem);
}

// Setting FStopping ends the saver. A second call with nothing changed since returns at once.
bool TCheckInExMgr::TryFinalSave(size_t& ALost, std::string& AProblem) {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    // Once written for the last time, only a change since needs another write.
    if (FClosed && !FDirty) {
      ALost = 0;
      AProblem.clear();
      return true;
    }
    FClosed = true;
  }
  FChanged.notify_all();
  if (FSaver.joinable()) FSaver.join();
  if (SaveNow()) {
    ALost = 0;
    AProblem.clear();
    return true;
  }
  bool unreadable;
  {
    std::lock_guard lock(FLock);
    ALost = 0;
    // Example: FChanges is 7 and the last good write read 5. Uids last changed at 6 and 7 count as
    // 2 lost, unless clean-up has removed them.
    for (const auto& [uid, change] : FChangedAt)
      ALost += change > FSavedUpTo && FDict.contains(uid) ? 1 : 0;
    unreadable = FFileUnreadable;
  }
  // What failed to reach the file was there already, or is not needed (outdated entries).
  if (ALost == 0) {
    AProblem.clear();
    return true;
  }
  // An unreadable file is named as the cause; otherwise the error of the last failed write.
  AProblem = unreadable ? "The file " + FDataRoot + kFileName + " cannot be read and is not replaced"
                        : LastSaveProblem();
  return false;
}

std::unique_ptr<TCheckInBaseMgr> TCheckInExMgr::Create(const std::string& ADataRoot) {
  return std::make_unique<TCheckInExMgr>(ADataRoot);
}

void TCheckInExMgr::AddOrSet(const std::string& AUid, TDateTime AStart) {
  std::lock_guard lock(FLock);
  // The value true puts the entry into the file. Each change gets the next number, which SaveNow
  // and TryFinalSave compare with FSavedUpTo.
  FDict.insert_or_assign(AUid, TCheckInExItem(AUid, AStart, true));
  FChangedAt.insert_or_assign(AUid, ++FChanges);
  FDirty = true;
  // Clean-up runs when the last one lies two or more calendar days back. FLastCleanUp starts at
  // the minimum date, so without a loaded file the first AddOrSet cleans.
  if (DaysBetweenDates(FLastCleanUp, FClock->UtcNow()) > 1) CleanUpDict();
  FChanged.notify_all();
}

bool TCheckInExMgr::CheckInValue(const std::string& AUid) {
  std::lock_guard lock(FLock);
  return FDict.contains(AUid);
}

// A failure shows only through LastSaveProblem; FDirty stays set, so the saver tries again.
void TCheckInExMgr::Flush() {
  SaveNow();
}

// True once nothing is pending and no SaveNow is running; false when the timeout passes first.
bool TCheckInExMgr::WaitUntilSaved(platform::Milliseconds ATimeout) {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, ATimeout, [this] { return !FDirty && FSavesRunning == 0; });
}

// Returns a copy taken under the lock.
std::map<std::string, TCheckInExItem> TCheckInExMgr::Items() {
  std::lock_guard lock(FLock);
  return FDict;
}

TDateTime TCheckInExMgr::LastCleanUp() {
  std::lock_guard lock(FLock);
  return FLastCleanUp;
}

// Callers hold FLock.
void TCheckInExMgr::ReadFromStream(std::string_view ABytes) {
  TValueReader reader(ABytes);
  if (reader.ReadInteger() != kFileSignature) return;
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    std::string uid = reader.ReadString();
    TDateTime start = reader.ReadDate();
    // Outdated entries are dropped before the duplicate check, so an outdated duplicate does not
    // stop the read.
    if (IsOutdated(start)) continue;
    if (FDict.contains(uid)) throw EListError("Duplicates not allowed");
    FDict.emplace(uid, TCheckInExItem(uid, start, true));
  }
  reader.ReadListEnd();
  FLastCleanUp = FClock->UtcNow();
  // Reached only after a complete read, so a damaged file is written anew at the next save.
  FFileInStep = true;
}

// Callers hold FLock. Example: a single uid "A" gives 02 64 01 06 01 41, then 11 with eight date
// bytes, then 00.
void TCheckInExMgr::WriteToStream(std::string& ABytes) {
  ABytes += static_cast<char>(vaInt8);
  ABytes += static_cast<char>(kFileSignature);
  ABytes += static_cast<char>(vaList);
  for (const auto& [uid, item] : FDict) {
    if (!item.Value()) continue;
    AppendString(ABytes, uid);
    ABytes += static_cast<char>(vaDate);
    AppendDouble(ABytes, item.Start().Value);
  }
  ABytes += static_cast<char>(vaNull);
}

// Callers hold FLock. Removing the change number as well keeps TryFinalSave from counting the
// removed entry as lost.
void TCheckInExMgr::CleanUpDict() {
  FLastCleanUp = FClock->UtcNow();
  for (auto it = FDict.begin(); it != FDict.end();) {
    if (IsOutdated(it->second.Start())) {
      TLog::WriteDebug("TCheckInExMgr.CleanUpDict - removing uid " + it->first +
                       " start: " + FSet.DateTimeToStr(it->second.Start()));
      FChangedAt.erase(it->first);
      it = FDict.erase(it);
      FDirty = true;
    } else {
      ++it;
    }
  }
}

// With kKeepDays at 2, a start today or one day away is kept; a start two days back or two days
// ahead is dropped.
bool TCheckInExMgr::IsOutdated(TDateTime AStart) const {
  return DaysBetweenDates(AStart, FClock->LocalNow()) >= kKeepDays;
}

void TCheckInExMgr::SaverLoop() {
  platform::SetCurrentThreadName("CheckInSaver");
  std::unique_lock lock(FLock);
  for (;;) {
    FChanged.wait(lock, [this] { return FStopping || FDirty; });
    // Ends without writing; TryFinalSave makes the last write after joining this thread.
    if (FStopping) return;
    // A burst of check-ins costs one write; a crash loses at most the delay.
    FChanged.wait_for(lock, FSaveDelay, [this] { return FStopping; });
    if (FStopping) return;
    // A Flush during the delay may already have saved.
    if (!FDirty) continue;
    // SaveNow takes FLock itself.
    lock.unlock();
    SaveNow();
    lock.lock();
  }
}

// Called from SaveNow with FLock held. True means the file may be replaced.
bool TCheckInExMgr::ReadUnreadableFileAgain() {
  if (!FFileUnreadable) return true;
  const std::string path = FDataRoot + kFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    FFileUnreadable = false;  // removed meanwhile: nothing is lost by writing it anew
    return true;
  }
  std::string bytes;
  try {
    bytes = FReadFile(path);
  } catch (const std::exception& e) {
    TLog::WriteError("The file " + path +
                     " cannot be read and is not replaced: check-ins are kept in memory until "
                     "it can be read or is removed");
    TLog::WriteError(platform::ExceptionMsgLine(e));
    ReportCheckInFile(path, std::string("cannot be read and is not replaced (") + e.what() + ")");
    return false;
  }
  FFileUnreadable = false;
  // The file's entries join those of this run, which win.
  std::map<std::string, TCheckInExItem> current;
  // The swap leaves FDict empty, so the duplicate check sees only the file's own entries.
  current.swap(FDict);
  try {
    ReadFromStream(bytes);
  } catch (const std::exception& e) {
    LogFileError("Error reading file ", path, e);
  }
  // The entries of this run override those of the file, even after a partial read.
  for (auto& [uid, item] : current)
    FDict.insert_or_assign(uid, item);
  return true;
}

bool TCheckInExMgr::SaveNow() {
  bool writable;
  uint64_t changes;
  {
    std::lock_guard lock(FLock);
    // Nothing to write when there is no change, the file matches, and it was readable.
    if (!FDirty && FFileInStep && !FFileUnreadable) return true;
    // Cleared before the write, so a change made during the write sets it again and causes another
    // save.
    FDirty = false;
    ++FSavesRunning;
    writable = ReadUnreadableFileAgain();
    // Snapshot taken before the write: the file holds at least this many changes.
    changes = FChanges;
  }
  // An unreadable file is not written, so saved is false and FDirty is set again below.
  bool saved = writable && SaveToFile(kFileName);
  {
    std::lock_guard lock(FLock);
    --FSavesRunning;
    // A failed write is tried again after the delay; the check-ins stay unsaved until then.
    if (!saved) FDirty = true;
    // The file took its content after this count was read: it holds these changes at least.
    if (saved) {
      FSavedUpTo = std::max(FSavedUpTo, changes);
      FFileInStep = true;
    }
  }
  FChanged.notify_all();
  return saved;
}
