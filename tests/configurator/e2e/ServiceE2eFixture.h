// Runs the built service program on a temporary data root and opens the real main window on it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "configurator/app/FVOSMainForm.h"
#include "configurator/app/Main.Delays.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/qt/FakePrompts.h"

extern char** environ;

namespace e2e {

using testsupport::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Closes whatever modal dialog is still open once the time is up, so that a restart that never
// comes back cannot hold a test.
class ModalGuard {
 public:
  explicit ModalGuard(int ms) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [] {
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    timer_.start(ms);
  }

 private:
  QTimer timer_;
};

// Writes the service file, the primary file and stations.json; fixtures override it for other
// data roots.
class ServiceE2eFixture : public ::testing::Test {
 protected:
  virtual void WriteDataRoot() {
    root_.Write("TandemiaService.json",
                R"({"PrimarySystem":{"Type":"file","ConfigFile":"primary.json"},)"
                R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":0}})");
    root_.Write("primary.json", R"({"mapping":[{"SvStatId":7,"FileName":"Room A"}]})");
    root_.Write("stations.json",
                R"({"stations":[)"
                R"({"key":"s7","ep-ip":"10.0.0.7","enabled":true,"station-id":7},)"
                R"({"key":"s8","ep-ip":"10.0.0.8","enabled":true,"station-id":8}]})");
  }
  void SetUp() override {
    WriteDataRoot();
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

  void OpenWindow(const std::string& host = "localhost") {
    auto session =
        std::make_shared<TSessionData>([this](const char* name) -> std::optional<std::string> {
          if (std::string(name) == "VESTAMOR_DATA_ROOT") return data_.Path();
          return std::nullopt;
        });
    window_ = std::make_unique<TFVOSMain>(host, prompts_, session);
    window_->show();
  }

  // Connects, retrying while the service opens its pipe (it is a separate process).
  bool ConnectAndLoad(int displays = 2, const QString& status = "Status: RUNNING") {
    return QTest::qWaitFor(
        [this, displays, status] {
          if (!window_->PipeConnector().IsConnected()) window_->PipeConnector().Connect();
          return window_->ServiceStatus() == status && TModel::EpList().Count() == displays;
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

}  // namespace e2e
