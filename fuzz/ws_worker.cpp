// A display's whole command through the websocket worker, against the demonstration back end
// behind the request facade: whatever the text, exactly one answer goes out, and it is JSON
// that names the command.
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "lib/hxJson.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/TD.Configuration.h"
#include "service/display/Data.Manager.h"
#include "service/display/Websocket.Worker.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/TD.FileManager.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "tests/support/FakeClock.h"

namespace {

constexpr int kConnection = 0x2a;

// Keeps what the worker sent.
class RecordingSender : public IWSAnswerSender {
 public:
  void SetTimeout(int, int) override {}
  void SendText(int, const std::string& AText) override { Sent.push_back(AText); }
  void Disconnect(int) override {}
  std::vector<std::string> Sent;
};

// One service run, made once: three rooms and their displays, one of them known by a key.
struct World {
  World() {
    const std::string root = fuzz::ScratchFolder() + "/ws_worker";
    std::filesystem::create_directories(root + "/Resources");
    fuzz::WriteFile(root + "/TandemiaService.json", R"({"PrimarySystem":{"Type":"file"}})");
    fuzz::WriteFile(root + "/primary.json",
                    R"({"mapping":[{"SvStatId":7,"FileName":"Room A"},)"
                    R"({"SvStatId":9,"FileName":"Room B"},{"SvStatId":3,"FileName":"Room C"}]})");
    fuzz::WriteFile(root + "/stations.json",
                    R"({"session-keys-allowed":true,"stations":[)"
                    R"({"key":"s7","ep-ip":"10.0.0.7","station-id":7,"group-key":"g"},)"
                    R"({"key":"s9","ep-ip":"Key9","station-id":9,"group-key":"g"},)"
                    R"({"key":"s3","ep-ip":"10.0.0.3","station-id":3}],)"
                    R"("groups":[{"key":"g","station-keys":["s7","s9","s3"]}]})");
    fuzz::WriteFile(root + "/Resources/logo.png", "png");
    TSingleton::CreateCheckInMgr(
        [this](const std::string& folder) { return std::make_unique<TCheckInExMgr>(folder, Clock); },
        root);
    Config.Load(root, Clock);
    Config.Stations()->LoadFromJsonFile();
    TSingleton::FileManager()->SetServiceConfig(Config.Service());
    BackEnd = std::make_unique<TLocalData>(*Config.DataSyncer(), Clock);
    int error = 0;
    for (const char* room : {"Room A", "Room B", "Room C"})
      BackEnd->RetrieveData(room, Clock->LocalNow(), error);
    Syncer = std::make_unique<TDataSyncerNoop>(Config, std::vector<TPrimaryData*>{BackEnd.get()},
                                               Clock);
    Gate.Publish(std::make_shared<TDataManager>(*Syncer, Config.Service(), Clock));
    auto context = std::make_shared<TWSWorkerContext>();
    context->WSServer = &Sender;
    context->SvcConfig = Config.Service();
    context->StationList = Config.Stations()->StationList();
    context->SubscriptionCallback = [](TSubscriptionMgr*, int) {};
    context->DataManager = &Gate;
    context->Clock = Clock;
    Context = context;
  }

  // Monday 2024-03-04, 07:00 in Berlin.
  std::shared_ptr<testsupport::FakeClock> Clock =
      std::make_shared<testsupport::FakeClock>(platform::EncodeDateTime(2024, 3, 4, 6, 0, 0, 5));
  TTDConfiguration Config;
  std::unique_ptr<TLocalData> BackEnd;
  std::unique_ptr<TDataSyncerNoop> Syncer;
  TDataManagerGate Gate;
  RecordingSender Sender;
  std::shared_ptr<const TWSWorkerContext> Context;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept for the program's life: its threads outlive any one input.
  static World* world = new World();
  std::string_view text = fuzz::AsText(data, size);
  // The first byte picks the display: by address, by key, or unknown.
  std::string identity = "10.0.0.7";
  bool keyed = false;
  if (!text.empty() && (text[0] == '\x01' || text[0] == '\x02')) {
    identity = text[0] == '\x01' ? "Key9" : "10.0.0.99";
    keyed = text[0] == '\x01';
    text.remove_prefix(1);
  }
  const std::string command(text);
  world->Sender.Sent.clear();
  TWSWorker(TValidToken::Create(kConnection, identity, keyed), world->Context, command).Execute();
  FUZZ_CHECK(world->Sender.Sent.size() == 1);
  const TJson answer = JsonParse(world->Sender.Sent[0]);
  FUZZ_CHECK(answer.is_object() && answer.contains("cmd") && answer.contains("result"));
  const std::string cmd = answer["cmd"].get<std::string>();
  // The command as JSON carries it (invalid UTF-8, which a websocket text cannot hold, is
  // replaced).
  const std::string asSent = JsonParse(JsonToText(TJson(command))).get<std::string>();
  FUZZ_CHECK(cmd == asSent || cmd == "getTime" || cmd == "getNow");
  TSingleton::SubscriptionMgr()->Remove(kConnection);
  return 0;
}
