/*
 * Ties the main window to the service pipe through the broker. The constructor registers one
 * observer for application messages and for pipe answers, and the destructor removes both.
 * BrokerMsg handles a connection by marking the screens available, asking for the service status
 * and, unless a transfer runs or the user keeps unsent edits, requesting the three configuration
 * documents. Each answer is screened by TakesAnswer, read into the model inside TryLoad, then
 * passed to ConfigLoaded, which stores that part's checksums so IsConfigModified can later compare
 * the model against them. Text for the window leaves only through the TVOSMainEvents callbacks.
 */
#include "configurator/app/FVOSMain.Controller.h"

#include <exception>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.LoggerUnit.h"
#include "configurator/app/Main.Texts.h"
#include "configurator/controls/VOS.Prompts.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "lib/hxJson.h"

namespace {

// Together with 0, the statuses TakesAnswer accepts as they are.
constexpr int kStatusOk = 200;
constexpr int kStatusNotFound = 404;

}  // namespace

// Parse errors and bodies with neither member give the body unchanged; "result" is taken before
// "message", e.g. {"message":"busy"} gives "busy". Only std::exception is caught.
std::string ServiceAnswerText(const std::string& body) {
  try {
    const TJson json = JsonParse(body);
    for (const char* name : {"result", "message"}) {
      if (const TJson* member = JsonFind(json, name); member != nullptr)
        return JsonAsString(*member);
    }
  } catch (const std::exception&) {
  }
  return body;
}

TVOSMainController::TVOSMainController(TSessionData& session, IVOSPipe& pipe, IPrompts& prompts,
                                       TVOSMainEvents events)
    : session_(session), pipe_(pipe), prompts_(prompts), events_(std::move(events)) {
  // One observer tagged with this, which is the pointer the destructor uses to remove both
  // registrations; values reach BrokerMsg already converted to text.
  ThxBrokerMsg observer{
      this, [this](const void* sender, const std::string& key, const std::string& id,
                   const TValue& value) { BrokerMsg(sender, key, id, ValueAsText(value)); }};
  TBroker::AddObserver(broker::kApplication, kBrokerAnyId, observer);
  TBroker::AddObserver(broker::kPipeDataAvailable, kBrokerAnyId, observer);
}

TVOSMainController::~TVOSMainController() {
  TBroker::RemoveObserver(broker::kApplication, kBrokerAnyId, this);
  TBroker::RemoveObserver(broker::kPipeDataAvailable, kBrokerAnyId, this);
}

// The documents come back through BrokerMsg, each handled and loaded on its own.
void TVOSMainController::LoadConfigFromPipe() {
  pipe_.SendCmd(TPipeCommand::pcGetConfigPrimary);
  pipe_.SendCmd(TPipeCommand::pcGetConfigBase);
  pipe_.SendCmd(TPipeCommand::pcGetConfigStations);
}

void TVOSMainController::LoadServiceStatusFromPipe() {
  pipe_.SendCmd(TPipeCommand::pcGetServiceStatus);
}

void TVOSMainController::UpdateSessionChecksums(unsigned mask) {
  // A part is taken when its bit or kMaskAll is set: 0x01 takes all five, 0x06 only EpConfig and
  // EpList.
  auto take = [mask](unsigned bit) { return (mask & bit) != 0 || (mask & kMaskAll) != 0; };
  if (take(kMaskEpConfig)) session_.EpConfigChecksum = TModel::EpConfig().GetChecksum();
  if (take(kMaskEpList)) session_.EpListChecksum = TModel::EpList().GetChecksum();
  if (take(kMaskEpGroups)) session_.EpGroupsChecksum = TModel::EpGroups().GetChecksum();
  if (take(kMaskExchangeConfig))
    session_.ExchangeConfigChecksum = TModel::ExchangeConfig().GetChecksum();
  if (take(kMaskExchangeList)) session_.ExchangeListChecksum = TModel::ExchangeList().GetChecksum();
  // Sent for any nonzero mask, even one without a known bit.
  if (mask != 0)
    TBroker::Send(this, broker::kApplication, broker::kAfterUpdateSessionChecksums, "");
}

// The EpGroups checksum is stored but not compared here.
bool TVOSMainController::IsConfigModified() const {
  return TModel::EpConfig().GetChecksum() != session_.EpConfigChecksum ||
         TModel::EpList().GetChecksum() != session_.EpListChecksum ||
         TModel::ExchangeConfig().GetChecksum() != session_.ExchangeConfigChecksum ||
         TModel::ExchangeList().GetChecksum() != session_.ExchangeListChecksum;
}

// Only std::exception is caught; anything else leaves this method. A failure logs two lines and
// shows one prompt.
bool TVOSMainController::TryLoad(const std::function<void()>& load) {
  try {
    load();
    return true;
  } catch (const std::exception& e) {
    TLogger::Error("TVOSMainController.BrokerMsg: the service's document could not be read");
    TLogger::Error(std::string("Exception : ") + e.what());
    ShowInformation(prompts_, texts::kNote, texts::kUnreadableDocument);
    return false;
  }
}

// Status 200 or 0 keeps the body; 404 replaces it with an empty object so the load empties that
// part; any other status shows the service's own text and leaves the model as it is.
bool TVOSMainController::TakesAnswer(const std::string& id, std::string& value) {
  const int status = pipe_.LastStatusCode(id);
  if (status == kStatusOk || status == 0) return true;
  if (status == kStatusNotFound) {
    // The file is missing: the service holds nothing of this part.
    value = "{}";
    return true;
  }
  ShowInformation(prompts_, texts::kNote, QString::fromStdString(ServiceAnswerText(value)));
  return false;
}

// kAfterConfigLoad goes out whether or not the load succeeded. Only a successful load marks
// loadedOnce_, moves the session's map id to the model's highest and stores that part's checksums,
// so a freshly loaded part counts as unmodified.
void TVOSMainController::ConfigLoaded(unsigned mask, bool loaded) {
  TBroker::Send(this, broker::kApplication, broker::kAfterConfigLoad, "");
  if (!loaded) return;
  loadedOnce_ = true;
  session_.SetMapId(TModel::GetMaxMapId());
  UpdateSessionChecksums(mask);
}

void TVOSMainController::BrokerMsg(const void*, const std::string& key, const std::string& id,
                                   const std::string& value) {
  if (key == broker::kApplication) {
    if (id == broker::kPipeConnected) {
      availableViews_ = avAll;
      if (events_.ConnectionInfo)
        events_.ConnectionInfo(std::string(texts::kConnectedTo) + " " + pipe_.HostName());
      LoadServiceStatusFromPipe();
      if (events_.ViewsAvailable) events_.ViewsAvailable();
      // Every request reconnects; unsent edits are only replaced when the user agrees.
      if (session_.TransferRunning) return;
      // Short-circuit order: the first connection or a model without edits reloads without asking;
      // only otherwise is the user asked.
      if (!loadedOnce_ || !IsConfigModified() ||
          AskYesNo(prompts_, texts::kLoadTitle, texts::kReloadText))
        LoadConfigFromPipe();
    } else if (id == broker::kPipeDisconnected) {
      if (events_.ConnectionInfo) events_.ConnectionInfo(texts::kNotConnected);
    }
    return;
  }
  if (key != broker::kPipeDataAvailable) return;

  // A copy, because TakesAnswer may replace it with "{}".
  std::string text = value;
  if (id == broker::kPipeGetConfigPrimary) {
    if (!TakesAnswer(id, text)) return;
    TBroker::Send(this, broker::kApplication, broker::kBeforeConfigLoad, "");
    const bool loaded = TryLoad([&text] {
      // Both parts are read before either changes, so a bad document leaves the model whole.
      const TJson document = JsonParseObject(text);
      TModel::ExchangeConfig().FromPipeJson(document);
      TModel::ExchangeList().FromPipeJson(document);
    });
    ConfigLoaded(kMaskExchangeConfig | kMaskExchangeList, loaded);
  } else if (id == broker::kPipeGetConfigBase) {
    if (!TakesAnswer(id, text)) return;
    // Unlike the other two documents, no kBeforeConfigLoad is sent before this one.
    const bool loaded = TryLoad([&text] { TModel::EpConfig().FromPipeData(text); });
    ConfigLoaded(kMaskEpConfig, loaded);
  } else if (id == broker::kPipeGetConfigStations) {
    if (!TakesAnswer(id, text)) return;
    TBroker::Send(this, broker::kApplication, broker::kBeforeConfigLoad, "");
    const bool loaded = TryLoad([this, &text] {
      const TJson document = JsonParseObject(text);
      TEpList& displays = TModel::EpList();
      displays.FromPipeJson(document);
      // An empty list gets one default display; it is added before ConfigLoaded, so its checksum
      // is stored and it does not count as an edit.
      if (displays.Count() == 0)
        displays.AddItem("", "", "Default", "", "", "", "", "", true, session_.GetNextMapId());
      TModel::EpGroups().FromPipeData(text);
      TModel::EpProperties().SetColors(displays.GetMostUsedColorValues());
    });
    ConfigLoaded(kMaskEpList | kMaskEpGroups, loaded);
    if (!loaded) return;
    // After the checksums: displays that differed count as changed and are written unified.
    // Only a value some display uses is shared: none would write empty colours everywhere.
    TEpList& displays = TModel::EpList();
    if (!displays.GetMostUsedColorValues().empty())
      displays.SetColors(TModel::EpProperties().GetColors());
    // Only the file name is kept, e.g. "C:\img\logo.png" gives "logo.png"; an empty result leaves
    // the displays' logo untouched.
    std::string logo = displays.GetMostUsedImageLogo();
    const size_t slash = logo.find_last_of("/\\");
    if (slash != std::string::npos) logo = logo.substr(slash + 1);
    if (!logo.empty()) displays.SetImageLogo(logo);
  } else if (id == broker::kPipeGetServiceStatus) {
    std::string status;
    try {
      // The status text stays empty when the body does not parse, and is still reported.
      status = JsonGetString(JsonParse(value), "System.Status");
    } catch (const std::exception&) {
    }
    if (events_.ServiceStatus) events_.ServiceStatus(std::string(texts::kStatus) + ": " + status);
  }
}
