// The pipe's routes as a connection's worker runs them: each request of the stream, parsed as
// the server parses it, is answered by the routes of a service on a scratch data root with the
// demonstration back end. Every answer has a status code and a JSON body.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fuzz/FuzzSupport.h"
#include "lib/hxPipe.Classes.h"
#include "platform/Codec.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/TD.Configuration.Service.h"
#include "service/config/TD.Configuration.h"
#include "service/display/Data.Manager.h"
#include "service/host/RemoteCtrl.PipeUnit.h"
#include "service/state/TD.FileManager.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PipeRoutesStations.h"

namespace {

constexpr const char* kStations = testsupport::kPipeRoutesStations;

// A requests' worth of answers at the most: a stream of many tiny requests adds nothing.
constexpr size_t kMaxRequests = 16;

// One service run on a fresh data root, so that what a post writes stays with its input.
class TRun {
 public:
  TRun() {
    const std::string root = fuzz::ScratchFolder() + "/pipe-routes";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    fuzz::WriteFile(root + "/" + kServiceFileName, R"({"PrimarySystem":{"Type":"file"}})");
    fuzz::WriteFile(root + "/primary.json", R"({"mapping":[{"SvStatId":7,"FileName":"Room A"},)"
                                            R"({"SvStatId":9,"FileName":"Room B"}]})");
    fuzz::WriteFile(root + "/stations.json", kStations);
    clock_->SetUtc(platform::EncodeDateTime(2024, 3, 4, 6, 0, 0, 0));
    config_.Load(root, clock_);
    config_.Stations()->LoadFromJsonFile();
    files_->SetServiceConfig(config_.Service());
    std::filesystem::create_directories(config_.Service()->GetResourcesPath());
    backEnd_ = std::make_unique<TLocalData>(*config_.DataSyncer(), clock_);
    int error = 0;
    backEnd_->RetrieveData("Room A", clock_->LocalNow(), error);
    backEnd_->RetrieveData("Room B", clock_->LocalNow(), error);
    syncer_ = std::make_unique<TDataSyncerNoop>(config_, std::vector<TPrimaryData*>{backEnd_.get()},
                                                clock_);
    gate_.Publish(std::make_shared<TDataManager>(*syncer_, config_.Service(), clock_));
    config_.Status()->SetCurrentStatus(csRunning);

    auto context = std::make_shared<TPipeRouteContext>();
    context->RSConfig = &config_;
    context->DataManager = &gate_;
    context->FileManager = files_;
    context->Clock = clock_;
    worker_ = std::make_unique<TMyPipeWorker>(std::make_shared<TSessionToken>(1), nullptr,
                                              std::move(context));
  }
  ~TRun() { gate_.Withdraw(); }

  void Answer(const ITaskData& task) {
    int status = 0;
    std::string body;
    worker_->DoRunTask(task, status, body);
    FUZZ_CHECK(status >= 100 && status <= 599);
    FUZZ_CHECK(nlohmann::json::accept(body));
  }

 private:
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  TTDConfiguration config_;
  std::shared_ptr<TFileManager> files_ = std::make_shared<TFileManager>(clock_);
  std::unique_ptr<TLocalData> backEnd_;
  std::unique_ptr<TDataSyncerNoop> syncer_;
  TDataManagerGate gate_;
  std::unique_ptr<TMyPipeWorker> worker_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::shared_ptr<ITaskData>> tasks;
  auto request = ThxPipeRequest::Construct(std::make_shared<testsupport::FakeClock>());
  request->SetOnPipeRequestCompleted([&](IhxPipeRequest&,
                                         const std::shared_ptr<IhxPipeRequestHeaders>& headers,
                                         std::string payload) {
    // A block without a start line never reaches the routes: the server answers it.
    if (headers->GetMethod().empty() || tasks.size() == kMaxRequests) return;
    tasks.push_back(TTaskData::Construct(*headers, platform::SanitizeUtf8(payload)));
  });
  fuzz::IgnoreErrors<EhxPipeMessageRejected>(
      [&] { fuzz::FeedPieces(*request, {fuzz::AsText(data, size)}); });
  if (tasks.empty()) return 0;
  TRun run;
  for (const auto& task : tasks)
    run.Answer(*task);
  return 0;
}
