#include "lib/hxLogging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/BlockingQueue.h"
#include "platform/Codec.h"
#include "platform/DateTime.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Thread.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kQueueDepth = 1024;
constexpr auto kPopTimeout = 10000ms;
constexpr auto kCleanupWait = 10000ms;
// How long destruction keeps writing lines that are still queued.
constexpr auto kDrainTime = 2000ms;
// After a batch the thread lets lines gather this long: under load it wakes, and writes, once per
// batch instead of once per line, and the writers seldom have to wake it.
constexpr auto kGatherTime = 2ms;

const char kLevelChars[] = {'D', ' ', '*', '!', 'F'};

struct TLogInfo {
  TLogType LogType;
  std::string Domain;
  std::string Text;
  uint32_t ThreadID;
  TDateTime Created;
};

struct TDomainInfo {
  std::string Name;
  std::string LogPath;
  int Retention = 30;
  TDateTime LastLogTimestamp = platform::MinDateTime();
  std::vector<std::string> Header;
  bool WithDebug = false;
};

// The domain table: names compare ignoring case; every access takes the lock.
class TDomainList {
 public:
  // Adds the domain, or sets the folder and retention of an existing one (its header lines and
  // debug switch stay).
  void Setup(const std::string& domain, const std::string& path, int retention) {
    std::lock_guard lock(mutex_);
    auto [it, added] = map_.try_emplace(domain);
    if (added) {
      it->second.Name = domain;
      order_.push_back(domain);
    }
    it->second.LogPath = path;
    it->second.Retention = retention;
  }
  void ClearAllHeader() {
    std::lock_guard lock(mutex_);
    for (auto& [name, info] : map_)
      info.Header.clear();
  }
  void HeaderAdd(const std::string& domain, const std::string& text) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(domain);
    if (it != map_.end()) it->second.Header.push_back(text);
  }
  void HeaderClear(const std::string& domain) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(domain);
    if (it != map_.end()) it->second.Header.clear();
  }
  std::vector<std::string> Headers(const std::string& domain) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(domain);
    return it == map_.end() ? std::vector<std::string>{} : it->second.Header;
  }
  std::vector<std::string> ListDomains() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  // The record without its header lines (Headers gives those).
  bool TryGetValue(const std::string& domain, TDomainInfo& info) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(domain);
    if (it == map_.end()) return false;
    const TDomainInfo& found = it->second;
    info.Name = found.Name;
    info.LogPath = found.LogPath;
    info.Retention = found.Retention;
    info.LastLogTimestamp = found.LastLogTimestamp;
    info.WithDebug = found.WithDebug;
    return true;
  }
  void SetWithDebug(const std::string& domain, bool value) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(domain);
    if (it == map_.end() || it->second.WithDebug == value) return;
    it->second.WithDebug = value;
    debugDomains_ += value ? 1 : -1;
  }
  // Whether a debug line of the domain would be written; lock-free while no domain wants any.
  bool WantsDebug(const std::string& domain) const {
    if (debugDomains_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(mutex_);
    auto it = map_.find(domain);
    return it != map_.end() && it->second.WithDebug;
  }
  void UpdateLastLogTimeStamp(const std::string& domain, TDateTime value) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(domain);
    if (it != map_.end()) it->second.LastLogTimestamp = value;
  }
  std::vector<TDomainInfo> ValuesToArray() const {
    std::lock_guard lock(mutex_);
    std::vector<TDomainInfo> out;
    for (auto& [name, info] : map_)
      out.push_back(info);
    return out;
  }
  // Applies `change` to the record of an existing domain; false when unknown.
  template <typename F>
  bool Update(const std::string& domain, F change) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(domain);
    if (it == map_.end()) return false;
    change(it->second);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TDomainInfo, platform::CaseInsensitiveHash,
                     platform::CaseInsensitiveEqual>
      map_;
  std::vector<std::string> order_;
  std::atomic<int> debugDomains_{0};
};

int64_t WholeDays(TDateTime t) {
  return static_cast<int64_t>(platform::DateOf(t).Value);
}

std::string DayFileName(TDateTime created) {
  int y, m, d;
  platform::DecodeDate(created, y, m, d);
  return platform::Format("%04d%02d%02d.txt", y, m, d);
}

// Why a write failed, without the file's name.
std::string CauseOf(const std::exception& e) {
  if (const auto* error = dynamic_cast<const std::system_error*>(&e))
    return error->code().message();
  return e.what();
}

// One open day file at a time, kept open between lines. Lines are collected and written
// together when the file changes or the batch ends.
class TCachedWriter {
 public:
  // (AFile, AProblem): every open that fails, and every write with its outcome ("" when it
  // succeeded).
  using TOutcome = std::function<void(const std::string& file, const std::string& problem)>;

  explicit TCachedWriter(TOutcome outcome) : outcome_(std::move(outcome)) {}
  ~TCachedWriter() { Reset(); }

  // Runs proc on the opened file; false (and nothing run) when it cannot be opened.
  bool Exec(const std::string& fullFileName, const std::function<void(int fd)>& proc) {
    if (!Open(fullFileName)) return false;
    Commit();
    if (!StillLinked()) return false;
    try {
      proc(fd_);
    } catch (const std::exception& e) {
      MayEndMidLine(fileName_);
      outcome_(fileName_, CauseOf(e));
      throw;
    }
    outcome_(fileName_, "");
    return true;
  }

  // Writes what is collected and closes the file.
  void Reset() {
    Commit();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fileName_.clear();
  }

  bool WriteLine(const std::string& fullFileName, const std::string& line) {
    if (!Open(fullFileName)) return false;
    pending_ += platform::SanitizeUtf8(line);
    pending_ += "\r\n";
    if (pending_.size() >= 64 * 1024) Commit();
    return true;
  }

  // Writes the collected lines. When the file refuses them they are lost and the error waits
  // for ThrowFailure: the line at hand, which may belong to another file, still goes on.
  void Commit() {
    if (pending_.empty() || fd_ < 0) return;
    if (!StillLinked()) {
      pending_.clear();
      return;
    }
    std::string bytes;
    bytes.swap(pending_);
    try {
      platform::WriteAll(fd_, bytes, fileName_);
    } catch (const std::exception& e) {
      MayEndMidLine(fileName_);
      if (!failure_) failure_ = std::current_exception();
      outcome_(fileName_, CauseOf(e));
      return;
    }
    outcome_(fileName_, "");
  }

  // Raises the first failed write since the last call.
  void ThrowFailure() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  bool Open(const std::string& name) {
    if (name.empty()) return false;
    // File names are case-sensitive here: "Logs/" and "logs/" are two folders.
    if (fd_ >= 0 && name == fileName_) {
      FinishCutLine();
      return true;
    }
    Reset();
    return OpenFile(name);
  }

  // A folder that could not be made at the start (a read-only data root) or that was removed
  // meanwhile is made now; when it cannot be, mkdir's cause is the problem.
  bool OpenFile(const std::string& name) {
    // Read access only to look at the last byte after a failed write.
    auto open = [&] { return ::open(name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640); };
    int fd = open();
    if (fd < 0 && errno == ENOENT) {
      if (!platform::ForceDirectories(platform::ExtractFilePath(name))) {
        outcome_(name, std::strerror(errno));
        return false;
      }
      fd = open();
    }
    if (fd < 0) {
      outcome_(name, std::strerror(errno));
      return false;
    }
    // Readers may share the file, another writer may not.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      outcome_(name, "its day file is held by another writer");
      return false;
    }
    fd_ = fd;
    fileName_ = name;
    FinishCutLine();
    return true;
  }

  // Lines written into a file that was removed (its folder too, perhaps) are lost unseen: such a
  // file is opened again by its name. False when that fails.
  bool StillLinked() {
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_nlink > 0) return true;
    const std::string name = std::exchange(fileName_, std::string());
    ::close(std::exchange(fd_, -1));
    return OpenFile(name);
  }

  // Starts the collected bytes with a line break when the open file may end mid-line.
  void FinishCutLine() {
    if (mayEndMidLine_.empty() || mayEndMidLine_.erase(fileName_) == 0) return;
    pending_.insert(0, LineBreakToFinish(fd_));
  }

  // A write that failed part-way (a full disk) may have left half a line; the next bytes must
  // not be glued to it.
  void MayEndMidLine(const std::string& name) {
    if (mayEndMidLine_.size() >= 64) mayEndMidLine_.clear();  // days gone by: never reopened
    mayEndMidLine_.insert(name);
  }

  // What ends a cut-off last line of the file: "", "\n" or CR LF.
  static std::string LineBreakToFinish(int fd) {
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) != 0 || st.st_size == 0 || ::pread(fd, &last, 1, st.st_size - 1) != 1)
      return std::string();
    if (last == '\n') return std::string();
    return last == '\r' ? "\n" : "\r\n";
  }

  TOutcome outcome_;
  int fd_ = -1;
  std::string fileName_;
  std::string pending_;
  std::exception_ptr failure_;
  std::unordered_set<std::string> mayEndMidLine_;
};

// Shared by the logger, its views and its thread.
struct LoggerState {
  TDomainList Domains;
  platform::Event DefaultDomainPathIsSet{true};
  std::string DefaultDomain;
  bool UseUtc = true;
  std::shared_ptr<platform::IClock> Clock;

  TDateTime Now() const { return UseUtc ? Clock->UtcNow() : Clock->LocalNow(); }
};

class TDomainData : public IDomainData {
 public:
  TDomainData(std::shared_ptr<LoggerState> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  std::string GetLogPath() const override {
    TDomainInfo info;
    return state_->Domains.TryGetValue(name_, info) ? info.LogPath : std::string();
  }
  void SetLogPath(const std::string& value) override {
    bool stored = state_->Domains.Update(name_, [&](TDomainInfo& info) { info.LogPath = value; });
    if (stored && !value.empty() && platform::SameText(name_, state_->DefaultDomain))
      state_->DefaultDomainPathIsSet.Set();
  }
  int GetRetention() const override {
    TDomainInfo info;
    return state_->Domains.TryGetValue(name_, info) ? info.Retention : -1;
  }
  void SetRetention(int value) override {
    state_->Domains.Update(name_, [&](TDomainInfo& info) { info.Retention = value; });
  }
  bool GetWithDebug() const override {
    TDomainInfo info;
    return state_->Domains.TryGetValue(name_, info) && info.WithDebug;
  }
  void SetWithDebug(bool value) override {
    state_->Domains.SetWithDebug(name_, value);
  }

 private:
  std::shared_ptr<LoggerState> state_;
  std::string name_;
};

class THeaderData : public IHeaderData {
 public:
  THeaderData(std::shared_ptr<LoggerState> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  void HeaderAdd(const std::string& text) override { state_->Domains.HeaderAdd(name_, text); }
  void HeaderClear() override { state_->Domains.HeaderClear(name_); }
  std::vector<std::string> Headers() const override { return state_->Domains.Headers(name_); }

 private:
  std::shared_ptr<LoggerState> state_;
  std::string name_;
};

// Texts carry what displays, pipe clients and calendar systems sent: a line break or another
// control character of theirs must not start a line of its own or hide what follows. Beyond
// ASCII that are the C1 controls (NEL, CSI among them) and the line and paragraph separators.
void AppendEscaped(std::string& out, std::string_view text) {
  // The bytes of the control at i, or 0 when there is none.
  auto controlLength = [&](size_t i) -> size_t {
    auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
    unsigned char c = byte(i);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return 1;
    if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) return 2;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
  };
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t length = controlLength(i);
    if (length == 0) continue;
    out.append(text, start, i - start);
    start = i + length;
    char c = text[i];
    if (length == 2) {
      out += "\\u00" + platform::IntToHex(static_cast<unsigned char>(text[i + 1]), 2);
    } else if (length == 3) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += "\\x" + platform::IntToHex(static_cast<unsigned char>(c), 2);
    }
    i = start - 1;
  }
  out.append(text, start, std::string_view::npos);
}

}  // namespace

std::string FormatLogLine(TDateTime created, TLogType type, uint32_t threadId,
                          const std::string& text) {
  if (platform::Trim(text).empty()) return std::string();
  platform::DateTimeFields f = platform::DecodeDateTime(created);
  // Formatted by hand: the logging thread spends most of its time here.
  char buf[40];
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  two(buf, f.Year % 100);
  buf[2] = '/';
  two(buf + 3, f.Month);
  buf[5] = '/';
  two(buf + 6, f.Day);
  buf[8] = ' ';
  two(buf + 9, f.Hour);
  buf[11] = ':';
  two(buf + 12, f.Minute);
  buf[14] = ':';
  two(buf + 15, f.Second);
  buf[17] = '.';
  buf[18] = static_cast<char>('0' + f.MSec / 100);
  two(buf + 19, f.MSec % 100);
  buf[21] = ' ';
  buf[22] = kLevelChars[type];
  buf[23] = ' ';
  buf[24] = '$';
  std::string line(buf, 25);
  line += platform::IntToHex(threadId, 4);
  line += ' ';
  AppendEscaped(line, text);
  return line;
}

// The one thread that formats and writes every line of every domain.
class ThxLoggingThread {
 public:
  explicit ThxLoggingThread(std::shared_ptr<LoggerState> state)
      : state_(std::move(state)),
        queue_(kQueueDepth, 0ms, kPopTimeout),
        writer_([this](const std::string& file, const std::string& problem) {
          NoteOutcome(file, problem);
        }) {}

  ~ThxLoggingThread() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Execute(); });
  }

  // Ends the thread after writing what is still queued (bounded by kDrainTime).
  void Stop() {
    if (!thread_.joinable()) return;
    terminated_ = true;
    state_->DefaultDomainPathIsSet.Set();
    queue_.ShutDown();
    thread_.join();
    cleanups_.JoinAll();
  }

  // Without a wait a full queue loses the new line.
  void Push(std::unique_ptr<TLogInfo> item, platform::Milliseconds wait = 0ms) {
    if (queue_.Push(std::move(item), wait) == platform::WaitResult::Signaled) ++pushed_;
  }

  bool Flush(int timeoutMs) {
    uint64_t target = pushed_.load();
    std::unique_lock lock(handledMutex_);
    return handledCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return handled_ >= target; });
  }

  void SetOnException(TExceptionEvent handler) {
    std::lock_guard lock(handlerMutex_);
    onException_ = std::move(handler);
  }
  TExceptionEvent GetOnException() const {
    std::lock_guard lock(handlerMutex_);
    return onException_;
  }
  void SetOnWriteState(TWriteStateEvent handler) {
    std::lock_guard lock(handlerMutex_);
    onWriteState_ = std::move(handler);
  }

  // Queues a line from a clean-up thread through the owner's write path.
  std::function<void(TLogType, const std::string&, const std::string&)> Log;

 private:
  // Tells the handler when a folder's state changes; a folder never failed counts as fine.
  void NoteOutcome(const std::string& file, const std::string& problem) {
    const std::string folder = platform::ExtractFilePath(file);
    auto it = folderProblems_.find(folder);
    const std::string& known = it == folderProblems_.end() ? std::string() : it->second;
    if (known == problem) return;
    if (problem.empty())
      folderProblems_.erase(it);
    else
      folderProblems_[folder] = problem;
    TellWriteState(folder, problem);
  }

  // A folder that no domain writes to any more loses no lines: its problem ends with its use.
  void ForgetUnusedFolders() {
    if (folderProblems_.empty()) return;
    std::set<std::string> used;
    for (const TDomainInfo& domain : state_->Domains.ValuesToArray())
      if (!domain.LogPath.empty())
        used.insert(platform::IncludeTrailingPathDelimiter(domain.LogPath));
    for (auto it = folderProblems_.begin(); it != folderProblems_.end();) {
      if (used.contains(it->first)) {
        ++it;
        continue;
      }
      const std::string folder = it->first;
      it = folderProblems_.erase(it);
      TellWriteState(folder, "");
    }
  }

  void TellWriteState(const std::string& folder, const std::string& problem) {
    TWriteStateEvent handler;
    {
      std::lock_guard lock(handlerMutex_);
      handler = onWriteState_;
    }
    if (handler) handler(folder, problem);
  }

  void MarkHandled(size_t count) {
    std::lock_guard lock(handledMutex_);
    handled_ += count;
    handledCv_.notify_all();
  }

  void Execute() {
    platform::SetCurrentThreadName("ThxLoggingThread");
    while (!terminated_) {
      state_->DefaultDomainPathIsSet.Wait();
      if (terminated_) break;
      std::deque<std::unique_ptr<TLogInfo>> batch;
      auto r = queue_.PopAll(batch, kPopTimeout);
      if (r == platform::WaitResult::Abandoned) break;
      if (r == platform::WaitResult::Timeout) {
        Guarded([&] { writer_.Reset(); });
        continue;
      }
      bool goOn = true;
      for (auto& item : batch)
        if (goOn) goOn = Guarded([&] { Process(*item); });
      if (goOn) goOn = Guarded([&] { writer_.Commit(); });
      ForgetUnusedFolders();
      MarkHandled(batch.size());
      if (!goOn) {
        stopped_ = true;  // the handler asked to stop for good
        break;
      }
      if (!terminated_) std::this_thread::sleep_for(kGatherTime);
    }
    if (!stopped_) Drain();
  }

  // Lines still queued at the end of the run are written within a bound, so that the last
  // lines of a run (a shutdown error, say) reach the file.
  void Drain() {
    std::deque<std::unique_ptr<TLogInfo>> rest = queue_.TakeAll();
    TDomainInfo defaultDomain;
    bool canWrite = state_->Domains.TryGetValue(state_->DefaultDomain, defaultDomain) &&
                    !defaultDomain.LogPath.empty();
    auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    for (auto& item : rest)
      if (canWrite && std::chrono::steady_clock::now() < deadline)
        canWrite = Guarded([&] { Process(*item); });
    Guarded([&] { writer_.Reset(); });
    MarkHandled(rest.size());
  }

  // Runs work, then reports a failed write of the writer; each exception goes to the handler.
  // False when the handler asked to stop.
  template <typename F>
  bool Guarded(F work) {
    return Report(work) && Report([this] { writer_.ThrowFailure(); });
  }

  template <typename F>
  bool Report(F work) {
    try {
      work();
    } catch (const std::exception& e) {
      TExceptionEvent handler = GetOnException();
      if (handler) {
        bool doTerminate = false;
        handler(this, e, doTerminate);
        if (doTerminate) return false;
      }
    }
    return true;
  }

  void Process(const TLogInfo& item) {
    TDomainInfo domain;
    if (!state_->Domains.TryGetValue(item.Domain, domain)) return;
    if (item.LogType == ltDebug && !domain.WithDebug) return;
    if (domain.LogPath.empty()) return;
    std::string fileName =
        platform::IncludeTrailingPathDelimiter(domain.LogPath) + DayFileName(item.Created);
    TDateTime now = state_->Now();
    if (WholeDays(domain.LastLogTimestamp) < WholeDays(now)) {
      // The day counts as begun only once its header is in a file.
      std::vector<std::string> header = state_->Domains.Headers(domain.Name);
      if (writer_.Exec(fileName, [&](int fd) { WriteHeader(fd, fileName, header); })) {
        state_->Domains.UpdateLastLogTimeStamp(domain.Name, now);
        DeleteLogFiles();
      }
    }
    writer_.WriteLine(fileName,
                      FormatLogLine(item.Created, item.LogType, item.ThreadID, item.Text));
  }

  static void WriteHeader(int fd, const std::string& fileName,
                          const std::vector<std::string>& header) {
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && st.st_size > 3) bytes = "\r\n\r\n\r\n";
    for (const auto& line : header)
      bytes += "### " + platform::SanitizeUtf8(line) + "\r\n";
    platform::WriteAll(fd, bytes, fileName);
  }

  void DeleteLogFiles() {
    for (const TDomainInfo& domain : state_->Domains.ValuesToArray()) {
      cleanups_.Start([this, domain] { CleanDomain(domain); });
    }
    cleanups_.WaitAll(kCleanupWait);
  }

  void CleanDomain(const TDomainInfo& domain) {
    // A domain without a folder has nothing to clean; listing "" would touch the working folder.
    if (domain.Retention < 0 || domain.LogPath.empty()) return;
    std::string folder = platform::IncludeTrailingPathDelimiter(domain.LogPath);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
      names.emplace_back(e->d_name);
    ::closedir(dir);
    int64_t today = WholeDays(state_->Now());
    int deleted = 0;
    for (const std::string& name : names) {
      if (name.size() != 12 || !platform::EndsText(".txt", name)) continue;
      std::string full = folder + name;
      if (!platform::FileExists(full)) continue;
      int y, m, d;
      if (!platform::TryStrToInt(name.substr(0, 4), y) ||
          !platform::TryStrToInt(name.substr(4, 2), m) ||
          !platform::TryStrToInt(name.substr(6, 2), d) || y < 0 || m < 0 || d < 0)
        continue;
      TDateTime fileDate;
      if (!platform::TryEncodeDate(y, m, d, fileDate)) continue;
      if (today <= static_cast<int64_t>(fileDate.Value) + domain.Retention) continue;
      Log(ltDebug, domain.Name, platform::Format("Deleting logfile: %s", full.c_str()));
      if (::unlink(full.c_str()) == 0) {
        ++deleted;
      } else {
        Log(ltWarning, domain.Name, platform::Format("Failed to delete logfile: %s", full.c_str()));
      }
    }
    if (deleted > 0)
      Log(ltHint, state_->DefaultDomain,
          "Number of deleted logfiles: " + std::to_string(deleted) + " for /" + domain.Name);
  }

  std::shared_ptr<LoggerState> state_;
  platform::BlockingQueue<std::unique_ptr<TLogInfo>> queue_;
  std::atomic<bool> terminated_{false};
  bool stopped_ = false;
  mutable std::mutex handlerMutex_;
  TExceptionEvent onException_;
  TWriteStateEvent onWriteState_;
  // The folders whose last open or write failed, with the cause; only the thread uses it.
  std::map<std::string, std::string> folderProblems_;
  // After what its outcomes reach.
  TCachedWriter writer_;
  std::atomic<uint64_t> pushed_{0};
  std::mutex handledMutex_;
  std::condition_variable handledCv_;
  uint64_t handled_ = 0;
  std::thread thread_;
  // Declared last: joined first, while the queue they log into still exists.
  platform::ThreadGroup cleanups_;
};

namespace {

class ThxLogging : public IhxLogging {
 public:
  ThxLogging(const std::string& domain, const std::string& path, int retention, bool useUtc,
             std::shared_ptr<platform::IClock> clock)
      : state_(std::make_shared<LoggerState>()) {
    if (domain.empty()) throw Exception("ADomain cannot be emtpy");
    state_->UseUtc = useUtc;
    state_->Clock = clock ? std::move(clock) : platform::GetSystemClock();
    state_->DefaultDomain = domain;
    thread_ = std::make_unique<ThxLoggingThread>(state_);
    thread_->Log = [this](TLogType type, const std::string& d, const std::string& text) {
      Queue(type, d, text);
    };
    SetupDomain(domain, path, retention);
    thread_->Start();
  }

  // Stopped before it is freed: clean-up threads still log through this object.
  ~ThxLogging() override { thread_->Stop(); }

  void BindThreadToDomain(uint32_t threadId, const std::string& domain) override {
    std::unique_lock lock(bindingMutex_);
    bindings_[threadId] = domain;
    hasBindings_ = true;
  }
  void ClearAllHeader() override { state_->Domains.ClearAllHeader(); }
  void CloneHeader(const std::string& dest, const std::string& source) override {
    if (platform::SameText(dest, source)) return;
    state_->Domains.HeaderClear(dest);
    for (const auto& line : state_->Domains.Headers(source))
      state_->Domains.HeaderAdd(dest, line);
  }
  std::string GetDefaultDomain() const override { return state_->DefaultDomain; }
  TExceptionEvent GetOnException() const override { return thread_->GetOnException(); }
  TNewMessageEvent GetOnNewMessage() const override {
    std::lock_guard lock(handlerMutex_);
    return onNewMessage_ ? *onNewMessage_ : TNewMessageEvent();
  }
  std::shared_ptr<IDomainData> Domain() override {
    return std::make_shared<TDomainData>(state_, CallerDomain());
  }
  std::shared_ptr<IDomainData> Domain(const std::string& domain) override {
    if (platform::Trim(domain).empty()) return Domain();
    return std::make_shared<TDomainData>(state_, domain);
  }
  std::shared_ptr<IHeaderData> Header() override {
    return std::make_shared<THeaderData>(state_, CallerDomain());
  }
  std::shared_ptr<IHeaderData> Header(const std::string& domain) override {
    if (platform::Trim(domain).empty()) return Header();
    return std::make_shared<THeaderData>(state_, domain);
  }
  std::vector<std::string> ListDomains() const override { return state_->Domains.ListDomains(); }
  void SetOnException(TExceptionEvent value) override { thread_->SetOnException(std::move(value)); }
  void SetOnNewMessage(TNewMessageEvent value) override {
    std::lock_guard lock(handlerMutex_);
    onNewMessage_ = value ? std::make_shared<TNewMessageEvent>(std::move(value)) : nullptr;
    hasOnNewMessage_ = onNewMessage_ != nullptr;
  }

  void SetupDomain(const std::string& domain, const std::string& path, int retention) override {
    if (!path.empty()) platform::ForceDirectories(path);
    state_->Domains.Setup(domain, path, retention);
    // Only now: the woken logging thread must find the folder in the table.
    if (!path.empty() && platform::SameText(domain, state_->DefaultDomain))
      state_->DefaultDomainPathIsSet.Set();
  }

  void WriteDebug(const std::string& domain, const std::string& text) override {
    Queue(ltDebug, domain, text);
  }
  void WriteDebug(const std::string& text) override { Queue(ltDebug, CallerDomain(), text); }
  void WriteError(const std::string& domain, const std::string& text) override {
    Queue(ltError, domain, text);
  }
  void WriteError(const std::string& text) override { Queue(ltError, CallerDomain(), text); }
  void WriteError(const std::string& domain, const std::exception& e) override {
    Queue(ltError, domain, platform::ExceptionText(e));
  }
  void WriteError(const std::exception& e) override {
    Queue(ltError, CallerDomain(), platform::ExceptionText(e));
  }
  void WriteFatal(const std::string& domain, const std::string& text) override {
    Queue(ltFatal, domain, text);
  }
  void WriteFatal(const std::string& text) override { Queue(ltFatal, CallerDomain(), text); }
  void WriteFatal(const std::string& domain, const std::exception& e) override {
    Queue(ltFatal, domain, platform::ExceptionText(e));
  }
  void WriteFatal(const std::exception& e) override {
    Queue(ltFatal, CallerDomain(), platform::ExceptionText(e));
  }
  void WriteHint(const std::string& domain, const std::string& text) override {
    Queue(ltHint, domain, text);
  }
  void WriteHint(const std::string& text) override { Queue(ltHint, CallerDomain(), text); }
  void WriteWarning(const std::string& domain, const std::string& text) override {
    Queue(ltWarning, domain, text);
  }
  void WriteWarning(const std::string& text) override { Queue(ltWarning, CallerDomain(), text); }

  void WriteItem(TLogType type, const std::string& domain, const std::string& text,
                 uint32_t threadId, TDateTime created) override {
    Enqueue(type, domain.empty() ? CallerDomain() : domain, text, threadId, created);
  }
  void WriteLines(TLogType type, const std::string& domain, const std::vector<std::string>& lines,
                  int timeoutMs) override {
    const std::string target = platform::Trim(domain).empty() ? CallerDomain() : domain;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const std::string& text : lines) {
      auto left = std::chrono::duration_cast<platform::Milliseconds>(
          deadline - std::chrono::steady_clock::now());
      Enqueue(type, target, text, platform::CurrentThreadId(), state_->Now(), std::max(left, 0ms));
    }
  }
  TDateTime Now() const override { return state_->Now(); }
  void SetOnWriteState(TWriteStateEvent value) override {
    thread_->SetOnWriteState(std::move(value));
  }
  bool Flush(int timeoutMs) override { return thread_->Flush(timeoutMs); }

 private:
  std::string CallerDomain() const {
    if (hasBindings_) {
      std::shared_lock lock(bindingMutex_);
      auto it = bindings_.find(platform::CurrentThreadId());
      if (it != bindings_.end()) return it->second;
    }
    return state_->DefaultDomain;
  }

  void Queue(TLogType type, const std::string& domain, const std::string& text) {
    Enqueue(type, domain, text, platform::CurrentThreadId(), state_->Now());
  }

  void Enqueue(TLogType type, const std::string& domain, const std::string& text, uint32_t threadId,
               TDateTime created, platform::Milliseconds wait = 0ms) {
    // A debug line that the logging thread would drop is not queued at all.
    if (type != ltDebug || state_->Domains.WantsDebug(domain))
      thread_->Push(std::make_unique<TLogInfo>(TLogInfo{type, domain, text, threadId, created}),
                    wait);
    if (hasOnNewMessage_) {
      std::shared_ptr<TNewMessageEvent> handler;
      {
        std::lock_guard lock(handlerMutex_);
        handler = onNewMessage_;
      }
      if (handler) (*handler)(domain, text, static_cast<int>(type));
    }
  }

  std::shared_ptr<LoggerState> state_;
  std::unique_ptr<ThxLoggingThread> thread_;
  mutable std::shared_mutex bindingMutex_;
  std::map<uint32_t, std::string> bindings_;
  std::atomic<bool> hasBindings_{false};
  mutable std::mutex handlerMutex_;
  std::shared_ptr<TNewMessageEvent> onNewMessage_;
  std::atomic<bool> hasOnNewMessage_{false};
};

}  // namespace

std::shared_ptr<IhxLogging> CreateLogging(const std::string& domain, const std::string& path,
                                          int retention, bool useUtc,
                                          std::shared_ptr<platform::IClock> clock) {
  return std::make_shared<ThxLogging>(domain, path, retention, useUtc, std::move(clock));
}
