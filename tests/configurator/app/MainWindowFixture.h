/*
 * Builds, for each test, a main window against a fake pipe service whose status, mapping, base and
 * stations answers are scripted before the window exists. The pipe folder comes from an
 * environment variable and the data root from the session's lookup, both pointing into temporary
 * folders. The model's lists and the delays are process-wide, so SetUp clears the lists and
 * shortens the retry tick, and TearDown restores the default delays after the window is gone.
 * Tests call StartLoaded first, then use the helpers to find buttons, count posts and dismiss
 * modal waits.
 */
#pragma once

// The main window against the fake pipe service: two displays and one mailbox, the service
// RUNNING on Exchange. Shared by the main window's tests.

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

#include "configurator/app/FVOSMainForm.h"
#include "configurator/app/Main.Delays.h"
#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "support/FakePipeService.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/qt/FakePrompts.h"

namespace apptest {

class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TModel::ExchangeList().Clear();
    TModel::EpList().Clear();
    // A 20 ms retry tick keeps the waits of the tests short; TearDown puts back a
    // default-constructed TVOSDelays.
    TVOSDelays::Current().RetryTickMs = 20;
    service_.Script("GET", "/SERVICE/STATUS", 200, R"({"System":{"Status":"RUNNING"}})");
    service_.Script("GET", "/CONFIG/PRIMARY", 200,
                    R"({"mapping":[{"ExSmtpAddress":"a@corp.example","SvStatId":1}]})");
    service_.Script("GET", "/CONFIG/BASE", 200, R"({"PrimarySystem":{"Type":"exchange"}})");
    service_.Script("GET", "/CONFIG/STATIONS", 200,
                    R"({"stations":[{"key":"k1","ep-ip":"10.0.0.1","station-id":1},)"
                    R"({"key":"k2","ep-ip":"10.0.0.2","station-id":2}]})");
    // The session's lookup answers only VESTAMOR_DATA_ROOT, with the data folder; every other
    // variable reads as unset.
    auto session =
        std::make_shared<TSessionData>([this](const char* name) -> std::optional<std::string> {
          if (std::string(name) == "VESTAMOR_DATA_ROOT") return data_.Path();
          return std::nullopt;
        });
    window_ = std::make_unique<TFVOSMain>("localhost", prompts_, session);
    window_->show();
  }
  void TearDown() override {
    // The window is destroyed before the shared delays get their defaults back, so the next test
    // starts from a fresh state.
    window_.reset();
    TVOSDelays::Current() = TVOSDelays{};
  }

  // Starts with the service up and waits for its documents; they then count as unchanged.
  void StartLoaded() {
    ASSERT_TRUE(service_.Start());
    window_->Start();
    ASSERT_TRUE(QTest::qWaitFor([] { return TModel::EpList().Count() == 2; }, 10000));
    // Marks every loaded part as transferred, so that only edits made later count as changes.
    window_->Controller().UpdateSessionChecksums(kMaskAll);
  }

  TVOSButton* Button(const char* caption) {
    for (auto* button : window_->findChildren<TVOSButton*>())
      if (button->Caption() == caption) return button;
    // A missing caption fails the test but still returns null, so the caller's ASSERT stops there.
    ADD_FAILURE() << caption;
    return nullptr;
  }
  QListWidget& Navi() { return *window_->findChild<QListWidget*>(); }
  // The posts of a URI the service received.
  size_t Posts(const std::string& AUri) const {
    size_t count = 0;
    for (const testsupport::RecordedPipeRequest& request : service_.Requests())
      if (request.Method == "POST" && request.Uri == AUri) ++count;
    return count;
  }
  // Closes the restart's wait whenever it shows.
  void CloseModalsWhileAlive(QTimer& ATimer) {
    QObject::connect(&ATimer, &QTimer::timeout, [] {
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    ATimer.start(20);
  }

  testsupport::TempDir pipes_;
  testsupport::TempDir data_;
  // Members are built in declaration order, so the variable already points into pipes_ when
  // service_ and the window are constructed.
  testsupport::ScopedEnv pipeDir_{"TANDEMIA_PIPE_DIR", pipes_.Path().c_str()};
  testsupport::FakePipeService service_;
  std::shared_ptr<TFakePrompts> prompts_ = std::make_shared<TFakePrompts>();
  std::unique_ptr<TFVOSMain> window_;
};

}  // namespace apptest
