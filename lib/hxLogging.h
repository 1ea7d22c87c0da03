#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"

// Level of a log line; the ordinal is passed to OnNewMessage.
enum TLogType { ltDebug = 0, ltHint = 1, ltWarning = 2, ltError = 3, ltFatal = 4 };

class ThxLoggingThread;

// (ADomain, AText, AType): runs in the caller's thread for every write call.
using TNewMessageEvent =
    std::function<void(const std::string& domain, const std::string& text, int type)>;
// (Sender, AException, ADoTerminate): runs in the logging thread; setting ADoTerminate stops
// the logging thread for good.
using TExceptionEvent =
    std::function<void(ThxLoggingThread* sender, const std::exception& e, bool& doTerminate)>;

// (AFolder, AProblem): runs in the logging thread when lines stop reaching a log folder, with the
// cause (the folder or its file cannot be opened or written), when the cause changes, and with ""
// once lines reach the folder again or no domain writes there any more.
using TWriteStateEvent = std::function<void(const std::string& folder, const std::string& problem)>;

// One domain's settings, read and written through the domain table at the time of each call.
class IDomainData {
 public:
  virtual ~IDomainData() = default;
  virtual std::string GetLogPath() const = 0;
  virtual void SetLogPath(const std::string& value) = 0;
  virtual int GetRetention() const = 0;
  virtual void SetRetention(int value) = 0;
  virtual bool GetWithDebug() const = 0;
  virtual void SetWithDebug(bool value) = 0;
};

class IHeaderData {
 public:
  virtual ~IHeaderData() = default;
  virtual void HeaderAdd(const std::string& text) = 0;
  virtual void HeaderClear() = 0;
  virtual std::vector<std::string> Headers() const = 0;
};

// Asynchronous logger with named domains; one background thread writes all day files.
class IhxLogging {
 public:
  virtual ~IhxLogging() = default;
  virtual void BindThreadToDomain(uint32_t threadId, const std::string& domain) = 0;
  virtual void ClearAllHeader() = 0;
  virtual void CloneHeader(const std::string& destDomain, const std::string& sourceDomain) = 0;
  virtual std::string GetDefaultDomain() const = 0;
  virtual TExceptionEvent GetOnException() const = 0;
  virtual TNewMessageEvent GetOnNewMessage() const = 0;
  virtual std::shared_ptr<IDomainData> Domain() = 0;
  virtual std::shared_ptr<IDomainData> Domain(const std::string& domain) = 0;
  virtual std::shared_ptr<IHeaderData> Header() = 0;
  virtual std::shared_ptr<IHeaderData> Header(const std::string& domain) = 0;
  virtual std::vector<std::string> ListDomains() const = 0;
  virtual void SetOnException(TExceptionEvent value) = 0;
  virtual void SetOnNewMessage(TNewMessageEvent value) = 0;
  virtual void SetupDomain(const std::string& domain, const std::string& path, int retention) = 0;
  virtual void WriteDebug(const std::string& domain, const std::string& text) = 0;
  virtual void WriteDebug(const std::string& text) = 0;
  virtual void WriteError(const std::string& domain, const std::string& text) = 0;
  virtual void WriteError(const std::string& text) = 0;
  virtual void WriteError(const std::string& domain, const std::exception& e) = 0;
  virtual void WriteError(const std::exception& e) = 0;
  virtual void WriteFatal(const std::string& domain, const std::string& text) = 0;
  virtual void WriteFatal(const std::string& text) = 0;
  virtual void WriteFatal(const std::string& domain, const std::exception& e) = 0;
  virtual void WriteFatal(const std::exception& e) = 0;
  virtual void WriteHint(const std::string& domain, const std::string& text) = 0;
  virtual void WriteHint(const std::string& text) = 0;
  virtual void WriteWarning(const std::string& domain, const std::string& text) = 0;
  virtual void WriteWarning(const std::string& text) = 0;

  // Queues a line that was written earlier, keeping its thread id and time.
  virtual void WriteItem(TLogType type, const std::string& domain, const std::string& text,
                         uint32_t threadId, TDateTime created) = 0;
  // Queues the lines in order and waits for room in the queue, up to timeoutMs in all, so that a
  // listing longer than the queue arrives whole; lines still without room then are lost. A blank
  // domain is the caller's domain.
  virtual void WriteLines(TLogType type, const std::string& domain,
                          const std::vector<std::string>& lines, int timeoutMs) = 0;
  // The logger clock's current time.
  virtual TDateTime Now() const = 0;
  // Null: failed writes lose their lines silently, as before.
  virtual void SetOnWriteState(TWriteStateEvent value) = 0;
  // Waits until every line queued so far has been handled; false on time-out.
  virtual bool Flush(int timeoutMs) = 0;
};

// Raises when the domain is empty. The clock defaults to the system clock.
std::shared_ptr<IhxLogging> CreateLogging(const std::string& domain, const std::string& path,
                                          int retention, bool useUtc,
                                          std::shared_ptr<platform::IClock> clock = nullptr);

// The text of one line as the day files hold it ("" for a blank text). Control characters of
// the text other than tab are written as \r, \n, \0 or \xHH, so that every line is one line.
std::string FormatLogLine(TDateTime created, TLogType type, uint32_t threadId,
                          const std::string& text);
