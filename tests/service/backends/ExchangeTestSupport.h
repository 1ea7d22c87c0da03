#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BackendTestSupport.h"
#include "service/backends/Controller.ExchangeData.h"
#include "service/config/TD.Configuration.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.Singleton.h"
#include "support/FakeClock.h"
#include "support/FakeEwsServer.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace exchangetest {

using platform::EncodeDateTime;

// Monday, 2024-03-04, local time (UTC+1), and the days around it.
inline TDateTime Today(int hour, int minute, int second = 0) {
  return EncodeDateTime(2024, 3, 4, hour, minute, second, 0);
}
inline TDateTime Day(int day, int hour, int minute) {
  return EncodeDateTime(2024, 3, day, hour, minute, 0, 0);
}

inline constexpr const char* kRoomA = "room.a@example.com";  // station 7
inline constexpr const char* kRoomB = "room.b@example.com";  // station 9
// Station 11; its file names drop the characters that file names cannot hold.
inline constexpr const char* kOddRoom = "odd:room*|1?@example.com";

// Body fields host and cost, ignore word "[skip]", remove word "#room", private text "Privat".
inline constexpr const char* kAccountMembers =
    R"("DaysAhead":2,"BodyFields":{"Model":"Tag","Keys":["host","cost"]},)"
    R"("Filter":{"AppointmentIgnore":["[skip]"],"WordRemove":["#room"]},)"
    R"("Localization":{"PrivateAppointment":"Privat"})";

// A fake Exchange with the three room mailboxes and the account's login svc/secret (room B has
// a login of its own, roomb/pw2, and sends no reminders), a fixed "today" at 07:00, and the
// Exchange back end of the account "default" on it.
class ExchangeTest : public testsupport::BerlinTimeTest {
 protected:
  void SetUp() override {
    clock_->SetLocal(Today(7, 0));
    TSingleton::FreeAll();
    TSingleton::CreateCheckInMgr(
        [this](const std::string& root) { return std::make_unique<TCheckInExMgr>(root, clock_); },
        dir_.Path());
    ews_.AddBasicUser("svc", "secret");
    ews_.AddBasicUser("roomb", "pw2", {kRoomB});
    for (const char* room : {kRoomA, kRoomB, kOddRoom})
      ews_.AddMailbox(room, "Room");
  }
  void TearDown() override {
    data_.reset();
    TSingleton::FreeAll();
  }

  // The account: ServiceURL and login, then the further members (JSON text without braces).
  static std::string Account(const std::string& url, const std::string& members = kAccountMembers,
                             const std::string& password = "secret") {
    std::string account = R"({"Key":"default","ServiceURL":")" + url +
                          R"(","UserName":"svc","Password":"crypt:)" + password + R"(")";
    if (!members.empty()) account += "," + members;
    return account + "}";
  }

  // Writes the configuration with this account and builds the back end on it. Secrets are
  // written as "crypt:" and the plain text, which the configuration scrambles.
  void Start(const std::string& account, TExchangeConnectionOptions options = {}) {
    data_.reset();
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"exchange"}})");
    dir_.Write("primary.json",
               R"({"exchange":[)" + account + R"(],"mapping":[)" +
                   R"({"SvStatId":7,"ExSmtpAddress":")" + kRoomA + R"("},)" +
                   R"({"SvStatId":9,"ExSmtpAddress":")" + kRoomB +
                   R"(","UserName":"roomb","Password":"crypt:pw2","EmailReminder":false},)" +
                   R"({"SvStatId":11,"ExSmtpAddress":")" + kOddRoom + R"("}]})");
    dir_.Write("stations.json", R"({"stations":[{"key":"s7","ep-ip":"10.0.0.7","station-id":7,)"
                                R"("data":{"stat_name":"Raum A"}}]})");
    config_ = std::make_unique<TTDConfiguration>();
    config_->Load(dir_.Path(), clock_);
    config_->Stations()->LoadFromJsonFile();
    if (options.Timeout == TExchangeConnectionOptions{}.Timeout)
      options.Timeout = platform::Milliseconds(10000);
    data_ = std::make_unique<TExchangeData>(*config_->DataSyncer(), clock_, std::move(options));
  }
  void Start() { Start(Account(ews_.EwsUrl())); }

  // A booking of the room from local times; organizer Ann Lee.
  std::string Book(const std::string& room, TDateTime start, TDateTime end,
                   const std::string& subject, testsupport::FakeEwsItem item = {}) {
    item.Subject = subject;
    item.StartUtc = platform::LocalToUtc(start);
    item.EndUtc = platform::LocalToUtc(end);
    item.OrganizerName = "Ann Lee";
    item.OrganizerEmail = "ann@example.com";
    return ews_.AddItem(room, std::move(item));
  }

  // RetrieveData from today's midnight.
  bool Read(const std::string& room, int& error) {
    error = 99;
    return data_->RetrieveData(room, Today(0, 0), error);
  }
  bool Read(const std::string& room) {
    int error = 99;
    const bool changed = Read(room, error);
    EXPECT_EQ(error, kRetrieveOk) << room << DumpLog();
    return changed;
  }

  std::string DumpLog() const {
    std::string text;
    for (const auto& line : log_.All())
      if (line.type >= ltWarning) text += "\n" + line.domain + ": " + line.text;
    return text;
  }

  static std::vector<std::string> Column(const IhxRowset& rowset, const std::string& name) {
    std::vector<std::string> values;
    for (const ThxRow& row : rowset)
      values.push_back(row.GetColumnAsString(name));
    return values;
  }

  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  testsupport::LogCapture log_;
  testsupport::FakeEwsServer ews_;
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  testsupport::TempDir dir_;
  std::unique_ptr<TTDConfiguration> config_;
  std::unique_ptr<TExchangeData> data_;
};

}  // namespace exchangetest
