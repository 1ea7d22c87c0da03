// The main window's logic, its session data and the screens that do not edit the model,
// against a scripted pipe.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QTime>

#include <map>
#include <string>
#include <vector>

#include "configurator/app/FVOSMain.Controller.h"
#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.SessionUnit.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Dlg.AboutForm.h"
#include "configurator/screens/View.ErrorInfoFrame.h"
#include "configurator/screens/View.MainFrame.h"
#include "support/qt/FakePrompts.h"

namespace {

const char* const kPrimary = R"({"exchange":[{"ServiceURL":"https://ex/EWS","UserName":"svc"}],)"
                             R"("mapping":[{"ExSmtpAddress":"a@corp.example","SvStatId":1},)"
                             R"({"ExSmtpAddress":"b@corp.example","SvStatId":2}]})";
const char* const kStations = R"({"stations":[{"key":"k1","ep-ip":"10.0.0.1","station-id":1,)"
                              R"("data":{"stat_classification2":"FF0000;;;"}},)"
                              R"({"key":"k2","ep-ip":"10.0.0.2","station-id":7},)"
                              R"({"key":"k3","ep-ip":"10.0.0.3","station-id":2,)"
                              R"("data":{"stat_classification2":"FF0000;;;"}}]})";

class TFakeVOSPipe : public IVOSPipe {
 public:
  std::vector<TPipeCommand> Sent;
  std::map<std::string, int> Status;
  bool Connects = true;
  int ConnectCalls = 0;

  bool Connect() override {
    ++ConnectCalls;
    return Connects;
  }
  bool IsConnected() const override { return Connects; }
  int SendCmd(TPipeCommand command, const std::vector<std::string>&) override {
    Sent.push_back(command);
    return Connects ? 1 : -1;
  }
  std::string HostName() const override { return "localhost"; }
  int LastStatusCode(const std::string& id) const override {
    auto it = Status.find(id);
    return it == Status.end() ? 200 : it->second;
  }
};

void ResetModel() {
  TModel::ExchangeList().Clear();
  TModel::EpList().Clear();
  TModel::EpConfig().FromPipeData("{}");
  TModel::EpGroups().FromPipeData("{}");
}

class VOSMainControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetModel(); }
  void TearDown() override { ResetModel(); }

  void Answer(const char* id, const std::string& body) {
    TBroker::Send(&pipe, broker::kPipeDataAvailable, id, body);
  }
  void LoadAll() {
    Answer(broker::kPipeGetConfigPrimary, kPrimary);
    Answer(broker::kPipeGetConfigBase, "{}");
    Answer(broker::kPipeGetConfigStations, kStations);
  }

  TSessionData session;
  TFakeVOSPipe pipe;
  TFakePrompts prompts;
  std::string connectionInfo;
  std::string serviceStatus;
  int viewsAvailable = 0;
  TVOSMainController controller{session, pipe, prompts,
                                TVOSMainEvents{[this](const std::string& t) { connectionInfo = t; },
                                               [this](const std::string& t) { serviceStatus = t; },
                                               [this] { ++viewsAvailable; }}};
};

TEST_F(VOSMainControllerTest, AConnectionAsksForTheStatusThenTheThreeDocuments) {
  EXPECT_EQ(controller.AvailableViews(), avNone);
  TBroker::Send(&pipe, broker::kApplication, broker::kPipeConnected, "");
  EXPECT_EQ(controller.AvailableViews(), avAll);
  EXPECT_EQ(connectionInfo, "Connected to localhost");
  EXPECT_EQ(viewsAvailable, 1);
  EXPECT_EQ(pipe.Sent, (std::vector<TPipeCommand>{
                           TPipeCommand::pcGetServiceStatus, TPipeCommand::pcGetConfigPrimary,
                           TPipeCommand::pcGetConfigBase, TPipeCommand::pcGetConfigStations}));
  Answer(broker::kPipeGetServiceStatus, R"({"System":{"Status":"RUNNING"}})");
  EXPECT_EQ(serviceStatus, "Status: RUNNING");
  Answer(broker::kPipeGetServiceStatus, "not json");
  EXPECT_EQ(serviceStatus, "Status: ");
  TBroker::Send(&pipe, broker::kApplication, broker::kPipeDisconnected, "");
  EXPECT_EQ(connectionInfo, "Not connected");
}

TEST_F(VOSMainControllerTest, LoadedDocumentsCountAsUnchangedExceptUnifiedColours) {
  LoadAll();
  EXPECT_EQ(TModel::ExchangeList().Count(), 2);
  EXPECT_EQ(TModel::EpList().Count(), 3);
  EXPECT_EQ(session.MapId(), 7);
  EXPECT_EQ(session.ExchangeListChecksum, TModel::ExchangeList().GetChecksum());
  EXPECT_EQ(session.ExchangeConfigChecksum, TModel::ExchangeConfig().GetChecksum());
  // The display without colours took the most used ones after the checksums were taken.
  EXPECT_EQ(TModel::EpList().Items(1).Data().stat_classification2, "FF0000;;;");
  EXPECT_NE(session.EpListChecksum, TModel::EpList().GetChecksum());
  EXPECT_TRUE(controller.IsConfigModified());
  EXPECT_EQ(TViewMain::CountLinks(), 2);
}

TEST_F(VOSMainControllerTest, DisplaysWithoutColoursOrLogoLoadUnchanged) {
  Answer(broker::kPipeGetConfigPrimary, kPrimary);
  Answer(broker::kPipeGetConfigBase, "{}");
  Answer(broker::kPipeGetConfigStations,
         R"({"stations":[{"key":"k1","ep-ip":"10.0.0.1","station-id":1},)"
         R"({"key":"k2","ep-ip":"10.0.0.2","station-id":2,"data":{"stat_name":"Lobby"}}]})");
  for (int i = 0; i < TModel::EpList().Count(); ++i) {
    EXPECT_EQ(TModel::EpList().Items(i).Data().stat_classification1, "");
    EXPECT_EQ(TModel::EpList().Items(i).Data().stat_classification2, "");
  }
  EXPECT_EQ(session.EpListChecksum, TModel::EpList().GetChecksum());
  EXPECT_FALSE(controller.IsConfigModified());
}

TEST_F(VOSMainControllerTest, AnEmptyStationsDocumentGetsTheDefaultDisplay) {
  session.SetMapId(4);
  Answer(broker::kPipeGetConfigStations, R"({"stations":[]})");
  ASSERT_EQ(TModel::EpList().Count(), 1);
  const TEPItem& display = TModel::EpList().Items(0);
  EXPECT_EQ(display.Ip(), "10.0.0.0");
  EXPECT_EQ(display.GroupKey(), "Default");
  EXPECT_TRUE(display.Enabled());
  EXPECT_EQ(display.MapId(), 5);
}

TEST_F(VOSMainControllerTest, ChecksumMasksTakeOnlyTheirParts) {
  LoadAll();
  TModel::ExchangeList().AddItem("c@corp.example", 9, true);
  TModel::EpList().Items(0).SetMapId(9);
  const int32_t displays = session.EpListChecksum;
  controller.UpdateSessionChecksums(kMaskExchangeList);
  EXPECT_EQ(session.ExchangeListChecksum, TModel::ExchangeList().GetChecksum());
  EXPECT_EQ(session.EpListChecksum, displays);
  controller.UpdateSessionChecksums(kMaskAll);
  EXPECT_EQ(session.EpListChecksum, TModel::EpList().GetChecksum());
  EXPECT_FALSE(controller.IsConfigModified());
}

TEST_F(VOSMainControllerTest, AnswerStatusDecidesWhetherThePartIsReplaced) {
  LoadAll();
  const int32_t mailboxes = session.ExchangeListChecksum;
  // Any other status: the service's text is shown, the part and its checksums stay.
  pipe.Status[broker::kPipeGetConfigPrimary] = 500;
  prompts.Answers = {pbOk};
  Answer(broker::kPipeGetConfigPrimary, R"({"code":500,"message":"disk full"})");
  ASSERT_EQ(prompts.Calls.size(), 1u);
  EXPECT_EQ(prompts.Calls[0].Prompt.Text, "disk full");
  EXPECT_EQ(TModel::ExchangeList().Count(), 2);
  EXPECT_EQ(session.ExchangeListChecksum, mailboxes);
  // 404: the file is missing, the service holds nothing.
  pipe.Status[broker::kPipeGetConfigStations] = 404;
  Answer(broker::kPipeGetConfigStations, R"({"code":404,"message":"missing"})");
  EXPECT_EQ(TModel::EpList().Count(), 1);
  EXPECT_EQ(TModel::EpList().Items(0).Ip(), "10.0.0.0");
}

TEST_F(VOSMainControllerTest, UnreadableDocumentsAreReportedOnceAndKeepTheChecksums) {
  LoadAll();
  const int32_t mailboxes = session.ExchangeListChecksum;
  int afterLoad = 0;
  int marker = 0;
  TBroker::AddObserver(
      broker::kApplication, broker::kAfterConfigLoad,
      ThxBrokerMsg{&marker, [&](const void*, const std::string&, const std::string&,
                                const TValue&) { ++afterLoad; }});
  for (const char* body : {"not json", R"({"exchange":[],"mapping":[]})"}) {
    prompts.Answers = {pbOk};
    prompts.Calls.clear();
    afterLoad = 0;
    EXPECT_NO_THROW(Answer(broker::kPipeGetConfigPrimary, body));
    EXPECT_EQ(prompts.Calls.size(), 1u) << body;
    EXPECT_EQ(afterLoad, 1) << body;
    EXPECT_EQ(TModel::ExchangeList().Count(), 2) << body;
    EXPECT_EQ(session.ExchangeListChecksum, mailboxes) << body;
  }
  TBroker::RemoveObserver(broker::kApplication, broker::kAfterConfigLoad, &marker);
}

TEST_F(VOSMainControllerTest, AReconnectWithUnsentChangesAsksBeforeReloading) {
  LoadAll();
  controller.UpdateSessionChecksums(kMaskAll);
  TModel::ExchangeList().AddItem("c@corp.example", 9, true);
  struct Case {
    TPromptButton Answer;
    size_t Requests;
  } cases[] = {{pbNo, 1}, {pbYes, 4}};
  for (const Case& c : cases) {
    pipe.Sent.clear();
    prompts.Answers = {c.Answer};
    TBroker::Send(&pipe, broker::kApplication, broker::kPipeConnected, "");
    EXPECT_EQ(pipe.Sent.size(), c.Requests);
    EXPECT_EQ(pipe.Sent.front(), TPipeCommand::pcGetServiceStatus);
  }
  // Without changes nothing is asked.
  controller.UpdateSessionChecksums(kMaskAll);
  pipe.Sent.clear();
  TBroker::Send(&pipe, broker::kApplication, broker::kPipeConnected, "");
  EXPECT_EQ(pipe.Sent.size(), 4u);
}

TEST(SessionDataTest, DataRootFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> Env;
    std::string Expected;
  } cases[] = {
      {{{"VESTAMOR_DATA_ROOT", " /srv/vos "}, {"XDG_DATA_HOME", "/x"}}, "/srv/vos"},
      {{{"VESTAMOR_DATA_ROOT", "  "}, {"XDG_DATA_HOME", "/x"}}, "/x/Vestamor/Plenaroom"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/Vestamor/Plenaroom"},
  };
  for (const Case& c : cases) {
    TSessionData session([&](const char* name) -> std::optional<std::string> {
      auto it = c.Env.find(name);
      if (it == c.Env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(session.DataRoot(), c.Expected);
    EXPECT_EQ(session.PipeHost, "localhost");
  }
}

TEST(SessionDataTest, HostSwitch) {
  struct Case {
    std::vector<const char*> Args;
    bool Found;
    std::string Value;
  } cases[] = {
      {{"vos", "-HOST", "server1"}, true, "server1"},
      {{"vos", "/host:server1"}, true, "server1"},
      {{"vos", "-host", "-x"}, true, ""},
      {{"vos", "-hostname", "x"}, false, ""},
      {{"vos", "server1"}, false, ""},
  };
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(TryGetSwitchValue(static_cast<int>(c.Args.size()), c.Args.data(), "host", value),
              c.Found);
    EXPECT_EQ(value, c.Value);
  }
}

TEST(ErrorInfoTest, TriesOneSecondAfterShowingThenEveryElevenSeconds) {
  TFakeVOSPipe pipe;
  pipe.Connects = false;
  QTime now(10, 0, 0);
  TViewErrorInfo view(pipe, [&] { return now; });
  view.show();
  EXPECT_TRUE(view.TimerActive());
  EXPECT_EQ(view.CountdownText().toStdString(), "A connection attempt will be made in 1 second");
  EXPECT_EQ(view.LinkText(), "Connect to [localhost] now");
  std::vector<int> tries;
  for (int second = 1; second <= 23; ++second) {
    now = QTime(10, 0, second);
    const int before = pipe.ConnectCalls;
    view.Tick();
    if (pipe.ConnectCalls != before) {
      tries.push_back(second);
      EXPECT_EQ(view.StatusText(), "Status: " + now.toString("hh:mm:ss") + " - Not connected");
    }
  }
  EXPECT_EQ(tries, (std::vector<int>{1, 12, 23}));
  EXPECT_EQ(view.CountdownText(), "A connection attempt will be made in 0 seconds");
}

TEST(ErrorInfoTest, AFailedLinkClickRestartsTheCountdown) {
  TFakeVOSPipe pipe;
  pipe.Connects = false;
  TViewErrorInfo view(pipe, [] { return QTime(10, 0, 0); });
  view.show();
  std::vector<int> tries;
  for (int second = 1; second <= 15; ++second) {
    const int before = pipe.ConnectCalls;
    if (second == 5)
      view.LinkClicked();
    else
      view.Tick();
    if (pipe.ConnectCalls != before) tries.push_back(second);
  }
  EXPECT_EQ(tries, (std::vector<int>{1, 5, 15}));
  view.hide();
  EXPECT_FALSE(view.TimerActive());
}

TEST(AboutTest, ShowsTheProgramVersion) {
  TDlgAbout about;
  EXPECT_EQ(about.VersionText(), "Version v1.0.0.0");
  auto* logo = about.findChild<QLabel*>("imgLogo");
  ASSERT_NE(logo, nullptr);
  EXPECT_FALSE(logo->pixmap().isNull());
  EXPECT_EQ(TDlgAbout::FormatVersion(""), "Version ");
}

}  // namespace
