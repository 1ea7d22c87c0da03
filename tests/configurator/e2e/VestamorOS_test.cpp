// The configuration program's main window against the real service program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <filesystem>
#include <string>

#include "ServiceE2eFixture.h"
#include "configurator/screens/View.ExchangeConfigFrame.h"
#include "configurator/screens/View.ServiceFrame.h"
#include "lib/hxJson.h"
#include "support/ScopedEnv.h"

namespace {

using e2e::ReadFile;

class VestamorOSTest : public e2e::ServiceE2eFixture {
 protected:
  void SetUp() override {
    e2e::ServiceE2eFixture::SetUp();
    // The model is the program's own: nothing of an earlier test may count as loaded.
    TModel::EpList().Clear();
    TModel::ExchangeList().Clear();
  }

  // Transfers from the service screen; a restart that never comes back must not hold the test.
  TViewService& Transfer() {
    window_->ShowView(4);
    auto* service = dynamic_cast<TViewService*>(window_->CurrentView());
    EXPECT_NE(service, nullptr);
    e2e::ModalGuard guard(60000);
    service->Transfer();
    return *service;
  }

  static bool AllUnchanged(const TViewService& service) {
    for (int row = 0; row < 4; ++row)
      if (service.Module(row).Status) return false;
    return true;
  }
};

TEST_F(VestamorOSTest, ShowsTheRunningServiceAndTransfersChangedDisplays) {
  StartService();
  OpenWindow();
  ASSERT_TRUE(ConnectAndLoad()) << window_->ServiceStatus().toStdString();
  EXPECT_EQ(window_->ConnectionInfo(), "Connected to localhost");
  EXPECT_EQ(window_->CurrentIndex(), 0);

  TModel::EpList().AddItem("10.0.0.9", "s9", "Default", "", "", "", "", "", true, 9);
  window_->ShowView(4);
  auto* service = dynamic_cast<TViewService*>(window_->CurrentView());
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(service->Module(1).Status);
  EXPECT_FALSE(service->RestartEnabled());
  // A restart that never comes back must not hold the test.
  e2e::ModalGuard guard(60000);
  // Should the service have closed the idle connection, the post reconnects, and the unsent
  // display is kept rather than reloaded.
  prompts_->Answers = {pbNo};
  service->Transfer();
  ASSERT_TRUE(window_->PipeConnector().IsConnected());
  EXPECT_NE(ReadFile(root_.File("stations.json")).find("\"s9\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root_.File("ConfigArchive")));
  ASSERT_TRUE(QTest::qWaitFor([] { return TModel::EpList().Count() == 3; }, 30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !service->Module(1).Status; }, 30000));
  for (int row = 0; row < 4; ++row)
    EXPECT_FALSE(service->Module(row).Status) << row;
  for (const auto& call : prompts_->Calls)
    EXPECT_NE(call.Prompt.Text.indexOf("load the configuration"), -1)
        << call.Prompt.Text.toStdString();
}

TEST_F(VestamorOSTest, StoppedServiceShowsTheErrorScreenUntilItRuns) {
  OpenWindow();
  window_->Start();
  EXPECT_EQ(window_->ConnectionInfo(), "Not connected");
  EXPECT_NE(window_->CurrentView(), nullptr);
  StartService();
  // The error screen's own attempts bring the overview back.
  ASSERT_TRUE(QTest::qWaitFor(
      [this] { return window_->ConnectionInfo() == "Connected to localhost"; }, 60000));
  ASSERT_TRUE(
      QTest::qWaitFor([this] { return window_->ServiceStatus() == "Status: RUNNING"; }, 60000));
  EXPECT_EQ(window_->CurrentIndex(), 0);
}

TEST_F(VestamorOSTest, AnotherHostIsReachedThroughTheSshBridge) {
  // Stands in for ssh: runs the bridge on this computer instead of on server1.
  root_.Write("ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + root_.File("ssh-args") +
                         "'\nshift 8\nexec '" TANDEMIA_SERVICE_PROGRAM "' \"$@\"\n");
  std::filesystem::permissions(root_.File("ssh"), std::filesystem::perms::owner_all);
  testsupport::ScopedEnv ssh("VOS_SSH", root_.File("ssh").c_str());
  StartService();
  OpenWindow("server1");
  ASSERT_TRUE(ConnectAndLoad()) << window_->ServiceStatus().toStdString();
  EXPECT_EQ(window_->ConnectionInfo(), "Connected to server1");
  // One line per argument, once per attempt.
  const std::string args =
      "-T\n-o\nBatchMode=yes\n-o\nConnectTimeout=10\n--\nserver1\nTandemiaService\n"
      "--pipe-bridge\n";
  EXPECT_EQ(ReadFile(root_.File("ssh-args")).substr(0, args.size()), args);

  // The restart closes the bridge; the program comes back through a new one.
  TModel::EpList().AddItem("10.0.0.9", "s9", "Default", "", "", "", "", "", true, 9);
  prompts_->Answers = {pbNo};
  TViewService& service = Transfer();
  EXPECT_NE(ReadFile(root_.File("stations.json")).find("\"s9\""), std::string::npos);
  ASSERT_TRUE(QTest::qWaitFor([&] { return AllUnchanged(service); }, 30000));
  EXPECT_EQ(TModel::EpList().Count(), 3);
  EXPECT_TRUE(window_->PipeConnector().IsConnected());
}

// The service reads Exchange accounts whose server answers nothing.
class VestamorOSExchangeTest : public VestamorOSTest {
 protected:
  void WriteDataRoot() override {
    VestamorOSTest::WriteDataRoot();
    root_.Write("TandemiaService.json",
                R"({"PrimarySystem":{"Type":"exchange","ConfigFile":"primary.json"},)"
                R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":0}})");
    root_.Write("primary.json", R"({"exchange":[{"Key":"north",)"
                                R"("ServiceURL":"http://127.0.0.1:9/EWS/Exchange.asmx",)"
                                R"("UserName":"svc","DaysAhead":3}],"mapping":[)" +
                                    std::string(kMappedRow) +
                                    R"(,{"SvStatId":8,"ExSmtpAddress":"room-b@example.com"}]})");
  }
  static constexpr const char* kMappedRow =
      R"({"SvStatId":7,"ExSmtpAddress":"room-a@example.com","ExKey":" North ",)"
      R"("Enabled":true,"EmailReminder":false,"Note":"Z\u00fcrich \"A\""})";
};

TEST_F(VestamorOSExchangeTest, AMappingRowWithItsAccountKeySurvivesATransfer) {
  StartService();
  OpenWindow();
  ASSERT_TRUE(ConnectAndLoad()) << window_->ServiceStatus().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([] { return TModel::ExchangeList().Count() == 2; }, 30000));
  TModel::ExchangeConfig().SetDaysAhead(5);
  // Should the service have closed the idle connection, the unsent edit is kept.
  prompts_->Answers = {pbNo};
  TViewService& service = Transfer();
  ASSERT_TRUE(QTest::qWaitFor([&] { return AllUnchanged(service); }, 30000));

  const TJson saved = JsonParseObject(ReadFile(root_.File("primary.json")));
  EXPECT_EQ(saved["exchange"][0]["DaysAhead"], 5);
  ASSERT_EQ(saved["mapping"].size(), 2u);
  EXPECT_EQ(saved["mapping"][0], JsonParseObject(kMappedRow));
  EXPECT_EQ(saved["mapping"][0]["ExKey"].get<std::string>(), " North ");
}

TEST_F(VestamorOSTest, APrimarySystemOtherThanExchangeListsNoMailboxesAndTakesNoEdits) {
  StartService();
  OpenWindow();
  ASSERT_TRUE(ConnectAndLoad());
  // The rows of the file system's rooms are no mailboxes.
  EXPECT_EQ(TModel::ExchangeList().Count(), 0);
  window_->ShowView(1);
  auto* exchange = dynamic_cast<TViewExchangeConfig*>(window_->CurrentView());
  ASSERT_NE(exchange, nullptr);
  EXPECT_TRUE(exchange->NotExchangeNotice()->isVisible());
  EXPECT_FALSE(exchange->DaysEdit()->isEnabled());
  exchange->DaysEdit()->setText("9");
  exchange->NewMailbox();
  EXPECT_EQ(TModel::ExchangeList().Count(), 0);
  EXPECT_NE(TModel::ExchangeConfig().DaysAhead(), 9);

  // An Exchange change made anyway is refused by name; the displays still reach the service.
  const std::string before = ReadFile(root_.File("primary.json"));
  TModel::ExchangeConfig().SetDaysAhead(5);
  TModel::EpList().AddItem("10.0.0.9", "s9", "Default", "", "", "", "", "", true, 9);
  prompts_->Answers = {pbOk};
  TViewService& service = Transfer();
  // No restart while a document was refused (its dialog would still be open).
  ASSERT_EQ(prompts_->Calls.size(), 1u);
  EXPECT_EQ(prompts_->Calls[0].Prompt.Text,
            "The service did not take the Exchange configuration (CONFIG/PRIMARY): Cannot "
            "process json data");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(service.Module(2).Status);
  EXPECT_FALSE(service.Module(1).Status);
  EXPECT_EQ(TModel::ExchangeConfig().DaysAhead(), 5);
  EXPECT_EQ(ReadFile(root_.File("primary.json")), before);
  EXPECT_NE(ReadFile(root_.File("stations.json")).find("10.0.0.9"), std::string::npos);
  EXPECT_TRUE(window_->PipeConnector().IsConnected());
}

TEST_F(VestamorOSTest, DisplaysTheServiceWouldDropStopTheTransferByName) {
  StartService();
  OpenWindow();
  ASSERT_TRUE(ConnectAndLoad());
  const std::string before = ReadFile(root_.File("stations.json"));
  TModel::EpList().AddItem("10.0.0.7", "s9", "Default", "", "", "", "", "", true, 9);
  TModel::EpList().AddItem("10.0.0.10", "s10", "Default", "", "", "", "", "", true, 0);
  prompts_->Answers = {pbOk};
  TViewService& service = Transfer();
  ASSERT_EQ(prompts_->Calls.size(), 1u);
  EXPECT_EQ(prompts_->Calls[0].Prompt.Text,
            "The service would ignore these displays: 10.0.0.7 (address repeated: s7 and s9), "
            "10.0.0.10 (no station id). Nothing was transferred.");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(service.Module(1).Status);
  EXPECT_EQ(ReadFile(root_.File("stations.json")), before);
}

// A service file without a primary system: the service waits, but its pipe still serves the
// documents.
class VestamorOSWaitingTest : public VestamorOSTest {
 protected:
  void WriteDataRoot() override {
    VestamorOSTest::WriteDataRoot();
    root_.Write("TandemiaService.json", R"({"PrimarySystem":{"ConfigFile":"primary.json"},)"
                                        R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":0}})");
  }
};

TEST_F(VestamorOSWaitingTest, AServiceFileWithErrorsStillServesTheDocuments) {
  StartService();
  OpenWindow();
  ASSERT_TRUE(ConnectAndLoad(2, "Status: WAITING")) << window_->ServiceStatus().toStdString();
  EXPECT_EQ(window_->ConnectionInfo(), "Connected to localhost");
  EXPECT_EQ(TModel::EpList().Items(0).Key(), "s7");
}

}  // namespace
