#include "support/FakePipeService.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "lib/PipeName.h"
#include "lib/hxPipe.Server.h"
#include "platform/PipePath.h"

namespace testsupport {

namespace {

struct ScriptedAnswer {
  int Status = 200;
  std::string Body;
  platform::Milliseconds Delay{0};
};

}  // namespace

// Mutex guards the three containers. Recorded wakes WaitForRequests after each recorded request,
// and Released wakes workers waiting on a held key.
struct FakePipeService::State {
  mutable std::mutex Mutex;
  mutable std::condition_variable Recorded;
  std::condition_variable Released;
  std::map<std::string, ScriptedAnswer> Answers;
  std::set<std::string> Held;
  std::vector<RecordedPipeRequest> Requests;
};

namespace {

class FakeWorker : public TCustomPipeWorker {
 public:
  FakeWorker(std::shared_ptr<ISessionToken> token, TSendDataCallback callback,
             std::shared_ptr<FakePipeService::State> state)
      : TCustomPipeWorker(std::move(token), std::move(callback)), state_(std::move(state)) {}

  void ProcessTask(const std::shared_ptr<ITaskData>& task) override {
    // Default for unscripted keys. It is overwritten by a copy of the scripted answer, so delay
    // and body stay usable after the lock is dropped.
    ScriptedAnswer answer{404, R"({"code":404,"error":"not scripted"})", platform::Milliseconds(0)};
    {
      std::unique_lock lock(state_->Mutex);
      state_->Requests.push_back({task->Method(), task->Uri(), task->QueryString(),
                                  task->CookieRaw(), task->AcceptEncoding(), task->Payload()});
      // Built exactly as Script and Hold build their keys, method, one blank, URI, e.g. "GET
      // /CONFIG/BASE", or neither lookup matches.
      const std::string key = task->Method() + " " + task->Uri();
      auto it = state_->Answers.find(key);
      if (it != state_->Answers.end()) answer = it->second;
      // Notified before any hold, so WaitForRequests counts a held request while its answer is
      // still pending.
      state_->Recorded.notify_all();
      // The predicate checks only Held, so a held worker wakes only through ReleaseHeld, which
      // clears the whole set.
      state_->Released.wait(lock, [&] { return !state_->Held.contains(key); });
    }
    // When the terminate event's wait returns true during the delay, the worker returns without
    // sending any answer.
    if (answer.Delay.count() > 0 && TerminateEvent().Wait(answer.Delay)) return;
    std::shared_ptr<IhxPipeResponse> response;
    BuildJsonResponse(answer.Status, answer.Body, response, task);
    SendResponse(response);
  }

 private:
  std::shared_ptr<FakePipeService::State> state_;
};

}  // namespace

class FakePipeService::Daemon : public TCustomPipeDaemon<FakeWorker> {
 public:
  explicit Daemon(std::shared_ptr<State> state)
      : TCustomPipeDaemon<FakeWorker>(kServicePipeName), state_(std::move(state)) {}

  std::shared_ptr<TCustomPipeWorker> CreateWorker(std::shared_ptr<ISessionToken> token,
                                                  TSendDataCallback callback) override {
    return std::make_shared<FakeWorker>(std::move(token), std::move(callback), state_);
  }

 private:
  std::shared_ptr<State> state_;
};

FakePipeService::FakePipeService(std::string socketPath)
    : socketPath_(socketPath.empty() ? platform::PipeSocketPath(kServicePipeName)
                                     : std::move(socketPath)),
      state_(std::make_shared<State>()) {}

FakePipeService::~FakePipeService() {
  Stop();
}

bool FakePipeService::Start() {
  // A second Start on a running daemon does nothing and reports success.
  if (daemon_) return true;
  daemon_ = std::make_unique<Daemon>(state_);
  daemon_->SetSocketPath(socketPath_);
  daemon_->Start();
  // After ten seconds without listening, the daemon is torn down again, so Running reports false
  // after a failed Start.
  if (daemon_->WaitForListening(std::chrono::seconds(10))) return true;
  Stop();
  return false;
}

void FakePipeService::Stop() {
  // Released before Terminate, because a worker blocked in the held wait does not look at the
  // terminate event.
  ReleaseHeld();
  if (!daemon_) return;
  daemon_->Terminate();
  daemon_->WaitFor();
  daemon_.reset();
}

bool FakePipeService::Running() const {
  return daemon_ != nullptr;
}

bool FakePipeService::DropConnections() {
  // Holds are cleared by Stop, but scripts and recorded requests stay in State and apply to the
  // new daemon on the same socket path.
  Stop();
  return Start();
}

void FakePipeService::Script(const std::string& method, const std::string& uri, int status,
                             std::string body, platform::Milliseconds delay) {
  std::lock_guard lock(state_->Mutex);
  // Replaces any earlier answer for the same method and URI.
  state_->Answers[method + " " + uri] = ScriptedAnswer{status, std::move(body), delay};
}

void FakePipeService::Hold(const std::string& method, const std::string& uri) {
  std::lock_guard lock(state_->Mutex);
  state_->Held.insert(method + " " + uri);
}

void FakePipeService::ReleaseHeld() {
  {
    std::lock_guard lock(state_->Mutex);
    // Clears every key, including holds set for requests that have not arrived yet; the notify
    // follows once the lock is dropped.
    state_->Held.clear();
  }
  state_->Released.notify_all();
}

std::vector<RecordedPipeRequest> FakePipeService::Requests() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Requests;
}

bool FakePipeService::WaitForRequests(size_t count, platform::Milliseconds timeout) const {
  std::unique_lock lock(state_->Mutex);
  // False when the timeout passes first. The count includes only requests recorded since the last
  // ClearRequests.
  return state_->Recorded.wait_for(lock, timeout, [&] { return state_->Requests.size() >= count; });
}

void FakePipeService::ClearRequests() {
  std::lock_guard lock(state_->Mutex);
  state_->Requests.clear();
}

}  // namespace testsupport
