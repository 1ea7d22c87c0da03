// The configuration program's main window against the real service program.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "configurator/app/FVOSMainForm.h"
#include "configurator/app/Main.Delays.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/View.ServiceFrame.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/qt/FakePrompts.h"

extern char** environ;

namespace {

using testsupport::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class VestamorOSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("TandemiaService.json",
                R"({"PrimarySystem":{"Type":"file","ConfigFile":"primary.json"},)"
                R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":0}})");
    root_.Write("primary.json", R"({"mapping":[{"SvStatId":7,"FileName":"Room A"}]})");
    root_.Write("stations.json",
                R"({"stations":[)"
                R"({"key":"s7","ep-ip":"10.0.0.7","enabled":true,"station-id":7},)"
                R"({"key":"s8","ep-ip":"10.0.0.8","enabled":true,"station-id":8}]})");
    TVOSDelays& delays = TVOSDelays::Current();
    delays.RestartCommandMs = 50;
    delays.ReconnectMs = 300;
    delays.RetryTickMs = 100;
    delays.PostAnswerTimeoutMs = 20000;
  }
  void TearDown() override {
    window_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    TVOSDelays::Current() = TVOSDelays{};
  }

  void StartService() {
    std::string program = TANDEMIA_SERVICE_PROGRAM;
    std::string flag = "--data-root";
    std::string root = root_.Path();
    char* argv[] = {program.data(), flag.data(), root.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ), 0);
  }

  void OpenWindow() {
    auto session =
        std::make_shared<TSessionData>([this](const char* name) -> std::optional<std::string> {
          if (std::string(name) == "VESTAMOR_DATA_ROOT") return data_.Path();
          return std::nullopt;
        });
    window_ = std::make_unique<TFVOSMain>("localhost", prompts_, session);
    window_->show();
  }

  // Connects, retrying while the service opens its pipe (it is a separate process).
  bool ConnectAndLoad() {
    return QTest::qWaitFor(
        [this] {
          if (!window_->PipeConnector().IsConnected()) window_->PipeConnector().Connect();
          return window_->ServiceStatus() == "Status: RUNNING" && TModel::EpList().Count() == 2;
        },
        60000);
  }

  TempDir root_;
  TempDir pipes_;
  TempDir data_;
  testsupport::ScopedEnv pipeDir_{"TANDEMIA_PIPE_DIR", pipes_.Path().c_str()};
  std::shared_ptr<TFakePrompts> prompts_ = std::make_shared<TFakePrompts>();
  std::unique_ptr<TFVOSMain> window_;
  pid_t pid_ = -1;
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
