// The configuration program's main window against the real service program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <string>

#include "ServiceE2eFixture.h"
#include "configurator/screens/View.ServiceFrame.h"

namespace {

using e2e::ReadFile;

class VestamorOSTest : public e2e::ServiceE2eFixture {};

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
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  guard.start(60000);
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

}  // namespace
