/*
 * Tests the command worker for display connections. Free-standing tests cover the static command
 * dispatch and argument parsing. Fixture tests run whole commands through TWSWorker against a
 * temporary configuration of five displays and three rooms, a scripted subclass of the
 * demonstration back end, a fake server, a fake mail queue and a fake clock, all wired into one
 * shared TWSWorkerContext. Run executes one worker and picks its answer out of the fake server's
 * recorded events. Result cuts that answer down to its result member. Captured log texts of the
 * websocket domain are compared by level.
 */
#include "service/display/Websocket.Worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/SmtpClient.h"
#include "platform/Text.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/config/TD.Interfaces.h"
#include "service/display/Data.Manager.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/DisplayTestSupport.h"
#include "service/state/Sv2W.ClientBlacklist.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/TD.FileManager.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using platform::EncodeDateTime;
using testsupport::FakeClock;

// Default connection id: 0x2a is 42, so events read "42" and log lines begin with the hex "02A".
constexpr int kConnection = 0x2a;
constexpr const char* kUid = TLocalData::kDemoUid;

// The server side of the connections: what was sent, in order.
class FakeSender : public IWSAnswerSender {
 public:
  // Each server call becomes one text event such as "timeout 42 30", and tests compare these
  // sequences in order.
  void SetTimeout(int id, int seconds) override {
    Record("timeout " + std::to_string(id) + " " + std::to_string(seconds));
  }
  void SendText(int id, const std::string& text) override {
    // A set failCode makes the send throw before anything is recorded, so a failed send leaves no
    // "send" event.
    if (failCode) throw EWSServerError(*failCode, "Connection reset");
    // Kept so the memory test can compare the handed-over string's capacity with the size that was
    // reserved.
    capacity = text.capacity();
    Record("send " + std::to_string(id) + " " + text);
    sent.Add();
  }
  void Disconnect(int id) override { Record("disconnect " + std::to_string(id)); }
  // Records the waiting number the worker brings in before overwriting it, then asks reserve,
  // which defaults to Reserved; waiting comes back as kWaitingNumber only for Waits and as 0
  // otherwise.
  TRoom ReserveAnswer(const IValidToken& token, size_t bytes, uint64_t& waiting) override {
    Record("reserve " + std::to_string(token.ConnectionId()) + " " + std::to_string(bytes));
    {
      std::lock_guard lock(lock_);
      reserveWaiting.push_back(waiting);
    }
    const TRoom room = reserve ? reserve(token) : TRoom::Reserved;
    waiting = room == TRoom::Waits ? kWaitingNumber : 0;
    return room;
  }
  void DropAnswer(const IValidToken& token) override {
    Record("drop " + std::to_string(token.ConnectionId()));
  }
  void WithdrawAnswer(const IValidToken& token, uint64_t waiting) override {
    Record("withdraw " + std::to_string(token.ConnectionId()) + " " + std::to_string(waiting));
  }
  // The number a waiting answer is given.
  static constexpr uint64_t kWaitingNumber = 77;
  // The answer bound quoted by the too-large refusal as "at most 1000".
  size_t AnswerBytesBound() const override { return 1000; }

  // Returns a copy under the lock, so a caller can read it while workers keep recording.
  std::vector<std::string> Events() {
    std::lock_guard lock(lock_);
    return events_;
  }
  std::optional<int> failCode;
  size_t capacity = 0;  // of the latest text sent, as it was handed over
  displaytest::Counter sent;
  // What the server makes of a reservation; none: it fits.
  std::function<TRoom(const IValidToken&)> reserve;
  // The number each reservation brought (0: none); read once the workers are done.
  std::vector<uint64_t> reserveWaiting;

 private:
  void Record(const std::string& event) {
    std::lock_guard lock(lock_);
    events_.push_back(event);
  }
  std::mutex lock_;
  std::vector<std::string> events_;
};

class FakeSendMail : public ISendMailController {
 public:
  // One [key, subject, body] triple per queued mail; below, the key is the sending display's
  // station id.
  void AddItem(const std::string& key, const std::string& subject,
               const std::string& body) override {
    items.push_back({key, subject, body});
  }
  std::vector<std::vector<std::string>> items;
};

// The demonstration back end, whose booking results a test may set instead. As the group
// source it joins the rooms' tables on the calling thread.
class ScriptedBackEnd : public TLocalData, public IGroupAppointmentsSource {
 public:
  using TLocalData::TLocalData;
  // A set result skips the demonstration back end and is returned as is, with uid "new-1" for
  // creates; left unset, the base implementation runs.
  std::optional<int> createResult, extendResult, checkInResult;
  std::vector<std::string> calls;

  int CreateAppointment(const std::string& room, TDateTime from, TDateTime to,
                        const std::string& text1, const std::string& text2,
                        const std::shared_ptr<IValidToken>& token, std::string& uid) override {
    // Create and extend calls are logged in order, so tests can index them and see the room, the
    // texts and the local times the worker passed on.
    calls.push_back("create " + room + " '" + text1 + "' '" + text2 + "' " +
                    platform::DebugText(from) + " " + platform::DebugText(to));
    if (!createResult)
      return TLocalData::CreateAppointment(room, from, to, text1, text2, token, uid);
    uid = "new-1";
    return *createResult;
  }
  int ExtendAppointment(const std::string& room, const std::string& uid, TDateTime from,
                        TDateTime to, const std::shared_ptr<IValidToken>& token) override {
    calls.push_back("extend " + room + " " + uid);
    return extendResult ? *extendResult : TLocalData::ExtendAppointment(room, uid, from, to, token);
  }
  using TLocalData::ExtendAppointment;
  int CheckInAppointment(const std::string& room, const std::string& uid,
                         const std::shared_ptr<IValidToken>& token) override {
    return checkInResult ? *checkInResult : TLocalData::CheckInAppointment(room, uid, token);
  }
  // Builds one row per requested id with a fixed 09:00 to 10:00 booking in an added "stat-id"
  // column, and calls the continuation before returning, so the group result is ready on the
  // calling thread.
  void AsyncRetrieveAppointments(const std::vector<int64_t>& ids, TDateTime, TDateTime,
                                 TGroupAppointmentsContinuation continuation) override {
    std::shared_ptr<IhxRowset> rows = CreateEmptyRowset();
    rows->GetColDef().Add(dtInteger, "stat-id");
    const TDateTime start = EncodeDateTime(2024, 3, 4, 9, 0, 0, 0);
    const TDateTime finish = EncodeDateTime(2024, 3, 4, 10, 0, 0, 0);
    for (int64_t id : ids)
      rows->AddRow({"g", start, finish, "Group", "Ann", id});
    continuation(*rows);
  }
};

// Displays 7, 9 and 3 ("floor", whose list names 7 twice), 5 (a group of itself) and 12 (no
// group, no room). Rooms A, B and C belong to 7, 9 and 3; every room has the demonstration
// booking today 08:30 to 12:00.
class WSWorkerTest : public testsupport::BerlinTimeTest {
 protected:
  explicit WSWorkerTest(const std::string& type = "file") : type_(type) {}

  // Runs during member initialisation through written_, so the files exist before Load reads them.
  bool WriteFiles() {
    const std::string& type = type_;
    // An Exchange mapping names its rooms by ExSmtpAddress, the file system by FileName.
    const char* room = type == "exchange" ? "ExSmtpAddress" : "FileName";
    dir_.Write("TandemiaService.json",
               R"({"PrimarySystem":{"Type":")" + type +
                   R"("},)"
                   R"("ScheduleMonitoring":{"TimeShorteningEnabled":true,)"
                   R"("AutoShorteningAfterMinutes":10,"EmailReminderEnabled":false,)"
                   R"("EmailReminderAfterMinutes":5},)"
                   R"("SendMail":{"EmailServer":"mail.example","EmailFrom":"a@example.com",)"
                   R"("EmailSubject":"Display","EmailSendTo":"desk@example.com"}})");
    std::string mapping;
    for (auto [id, name] : {std::pair{7, "Room A"}, {9, "Room B"}, {3, "Room C"}})
      mapping += std::string(mapping.empty() ? "" : ",") + R"({"SvStatId":)" + std::to_string(id) +
                 R"(,")" + room + R"(":")" + name + R"("})";
    dir_.Write("primary.json", R"({"mapping":[)" + mapping + "]}");
    // Station 5 is keyed by a host name rather than an address, station 12 has neither group nor
    // room, and group "floor" lists s7 twice to test de-duplication.
    dir_.Write("stations.json",
               R"({"stations":[)"
               R"({"key":"s7","ep-ip":"10.0.0.7","station-id":7,)"
               R"("group-key":"floor","data":{"stat_name":"Raum A"}},)"
               R"({"key":"s9","ep-ip":"10.0.0.9","station-id":9,"group-key":"floor"},)"
               R"({"key":"s3","ep-ip":"10.0.0.3","station-id":3,"group-key":"floor"},)"
               R"({"key":"s5","ep-ip":"Lobby.Example","station-id":5,"group-key":"solo"},)"
               R"({"key":"s12","ep-ip":"10.0.0.12","station-id":12}],)"
               R"("groups":[{"key":"floor","station-keys":["s7","s3","s7","s9"]},)"
               R"({"key":"solo","station-keys":["s5"]}]})");
    std::filesystem::create_directories(dir_.Path() + "/Resources");
    // The value only initialises written_.
    return true;
  }

  void SetUp() override {
    // Monday 2024-03-04, 07:00:00.005 local time.
    clock_->SetUtc(EncodeDateTime(2024, 3, 4, 6, 0, 0, 5));
    displaytest::ResetDisplayStateWithCheckIns(clock_, checkInDir_.Path());
    TSingleton::FileManager()->SetServiceConfig(config_.Service());
    int error = 0;
    for (const char* room : {"Room A", "Room B", "Room C"})
      ASSERT_TRUE(backEnd_.RetrieveData(room, clock_->LocalNow(), error));
    gate_.Publish(std::make_shared<TDataManager>(syncer_, config_.Service(), clock_));
    context_->WSServer = &sender_;
    context_->SvcConfig = config_.Service();
    context_->StationList = config_.Stations()->StationList();
    // Notifications may arrive on another thread, so notified_ is guarded by notifiedLock_.
    context_->SubscriptionCallback = [this](TSubscriptionMgr*, int id) {
      std::lock_guard lock(notifiedLock_);
      notified_.push_back(id);
    };
    context_->SendMailController = sendMail_;
    context_->DataManager = &gate_;
    context_->Clock = clock_;
  }
  void TearDown() override {
    // Waits for pending notifications first, so that no callback runs after the gate is withdrawn
    // and the singletons are freed.
    TSingleton::SubscriptionMgr()->WaitForNotifications();
    gate_.Withdraw();
    TSingleton::FreeAll();
  }

  // Reads the written files into config_, then the station list; it is called from the initialiser
  // of loaded_.
  TTDConfiguration& Load() {
    config_.Load(dir_.Path(), clock_);
    config_.Stations()->LoadFromJsonFile();
    return config_;
  }

  // Runs one command of the display with that identity; the text it sent, or "".
  std::string Run(const std::string& command, const std::string& identity = "10.0.0.7",
                  int connection = kConnection) {
    const size_t before = sender_.Events().size();
    TWSWorker(TValidToken::Create(connection, identity), context_, command).Execute();
    std::vector<std::string> events = sender_.Events();
    // Takes the first send after the mark. In "send 42 {...}" the space searched from index 5 is
    // at 7, so the answer starts at 8.
    for (size_t i = before; i < events.size(); ++i)
      if (events[i].starts_with("send ")) return events[i].substr(events[i].find(' ', 5) + 1);
    return "";
  }
  // The "result" member of the answer, compact.
  std::string Result(const std::string& command, const std::string& identity = "10.0.0.7") {
    // Requires the envelope's cmd to equal the command text; "(none)" stands for an answer without
    // a result member.
    TJson answer = JsonParse(Run(command, identity));
    EXPECT_EQ(answer["cmd"], command);
    return answer.contains("result") ? JsonToText(answer["result"]) : "(none)";
  }
  std::vector<std::string> Hints() { return log_.Texts(ltHint, kWebsocketDomain); }

  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  testsupport::LogCapture log_;
  std::string type_;
  testsupport::TempDir dir_;
  // Members are initialised in declaration order: WriteFiles needs type_ and dir_, Load needs
  // those files and clock_, backEnd_ needs config_'s syncer, and syncer_ needs backEnd_.
  // Reordering these declarations breaks setup.
  bool written_ = WriteFiles();
  testsupport::TempDir checkInDir_;
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(EncodeDateTime(2024, 3, 4, 6, 0, 0, 5));
  TTDConfiguration config_;
  TTDConfiguration& loaded_ = Load();
  ScriptedBackEnd backEnd_{*config_.DataSyncer(), clock_};
  TDataSyncerNoop syncer_{config_, {&backEnd_}, clock_};
  TDataManagerGate gate_;
  FakeSender sender_;
  std::shared_ptr<FakeSendMail> sendMail_ = std::make_shared<FakeSendMail>();
  std::shared_ptr<TWSWorkerContext> context_ = std::make_shared<TWSWorkerContext>();
  std::mutex notifiedLock_;
  std::vector<int> notified_;
};

// One expected answer; the identity defaults to display 7's address.
struct Row {
  std::string command;
  std::string result;
  std::string identity = "10.0.0.7";
};

// ---- Dispatch and grammar -----------------------------------------------------------------------

TEST(WSWorkerDispatch, FirstCommandOfTheFixedOrderThatPrefixesTheText) {
  // Matching ignores case and takes the first command in the fixed order that begins the text. So
  // "subscribeAll()" gives "subscribe" and "getTimeX()" gives "getTime", while a leading space or
  // a cut-off name gives "".
  const std::pair<const char*, const char*> rows[] = {
      {"getAppointmentStatus(x)", "getAppointmentStatus"},
      {"GETAPPOINTMENTS(0,1)", "getAppointments"},
      {"getTimeX()", "getTime"},
      {"getnow", "getNow"},
      {"subscribeAll()", "subscribe"},
      {"unsubscribe()", "unsubscribe"},
      {"getGroupAppointmentsEx(a,b)", "getGroupAppointmentsEx"},
      {"getgroupappointments(1)", "getGroupAppointments"},
      {"getGroupStations()", "getGroupStations"},
      {"executeCheckIn(u)", "executeCheckin"},
      {"getImage(x)", "getImage"},
      {"getResourceFiles()", "getResourceFiles"},
      {"hello()", ""},
      {" getTime()", ""},
      {"getTim", ""},
      {"", ""},
  };
  for (auto [text, command] : rows)
    EXPECT_EQ(TWSWorker::SelectCommand(text), command) << text;
}

TEST(WSWorkerGrammar, ArgumentsByIndex) {
  struct Case {
    const char* text;
    int index;
    std::optional<std::string> value;
  };
  // Each case gives the text, an argument index and the value, or none for a missing argument.
  // "a(,x)" #0 is "x", so an empty slot is not counted. "a(\"x\"y, z)" makes the text after the
  // closing quote its own argument. An unclosed bracket still yields its text. "a()" or a quoted
  // empty string yields none.
  const Case cases[] = {
      {"a(1, 2)", 0, "1"},
      {"a(1, 2)", 1, "2"},
      {"a(1,2,3)", 2, "3"},
      {"a(,x)", 0, "x"},
      {"a(x y , z)", 0, "x y "},
      {R"(a("x,y", z))", 0, "x,y"},
      {R"(a("x,y", z))", 1, "z"},
      {R"(a("say ""hi"""))", 0, R"(say "hi")"},
      {R"(a("q\"s\'b\\r\rn\nx\q"))", 0, "q\"s'b\\r\rn\nx\\"},
      {R"(a("x"y, z))", 1, "y"},
      {R"(a("x"y, z))", 2, "z"},
      {R"x(a("(x)"))x", 0, "(x)"},
      {"a(x", 0, "x"},
      {R"(a("ab")", 0, "ab\""},
      {R"(a("ab\)", 0, "ab\\"},
      {"a()", 0, std::nullopt},
      {"a(x, )", 1, std::nullopt},
      {R"(a(""))", 0, std::nullopt},
      {"a", 0, std::nullopt},
      {"a(x)(y)", 1, std::nullopt},
      {"a(x)", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    // Pre-filled, so a call that returns true must overwrite it.
    std::string value = "stale";
    EXPECT_EQ(TWSWorker::GetArgument(c.text, c.index, value), c.value.has_value())
        << c.text << " #" << c.index;
    if (c.value) {
      EXPECT_EQ(value, *c.value) << c.text << " #" << c.index;
    }
  }
}

TEST(WSWorkerGrammar, IntegersAreStrictAndKeepTheDefault) {
  // 42 is both the start value and the mark of a rejected text: each row expecting 42 expects
  // false and an unchanged value. Trailing blanks, hex and decimals are rejected.
  const std::pair<const char*, int64_t> rows[] = {
      {"a(-3)", -3},  {"a(99999999999)", 99999999999},
      {"a(5 )", 42},  {"a(x)", 42},
      {"a()", 42},    {"a(0x10)", 42},
      {"a(1.5)", 42},
  };
  for (auto [text, expected] : rows) {
    int64_t value = 42;
    EXPECT_EQ(TWSWorker::GetIntArgument(text, 0, value), expected != 42) << text;
    EXPECT_EQ(value, expected) << text;
  }
}

TEST(WSWorkerGrammar, BracketContentCountsNesting) {
  // The raw text inside the first bracket, quotes kept, with nested brackets counted. False comes
  // only for a bracket never closed; no bracket at all gives "" and true.
  const std::tuple<const char*, const char*, bool> rows[] = {
      {"getImage(logo.png)", "logo.png", true},
      {R"(getImage("a(1).png") tail)", R"("a(1).png")", true},
      {"getImage(a(b", "a(b", false},
      {"getImage", "", true},
      {"getImage()", "", true},
  };
  for (auto [text, content, balanced] : rows) {
    std::string value = "stale";
    EXPECT_EQ(TWSWorker::GetBracketContent(text, value), balanced) << text;
    EXPECT_EQ(value, content) << text;
  }
}

TEST(WSWorkerGrammar, TheFuzzEntryTakesAnyText) {
  // Malformed texts go through the fuzz entry. The last call embeds a NUL byte, which a C string
  // would cut off.
  for (const char* text : {"", "(", ")", "\"", "\\", "a(\"\\", "getImage(((", "x(,,,,\"\"\"\"\")"})
    ExerciseWSCommandText(text);
  ExerciseWSCommandText(std::string_view("a(\0b)", 5));
}

// ---- Identification, envelope, sending and log
// ---------------------------------------------------

constexpr const char* kRefused =
    R"x({"cmd":"getTime()","result":{"code":500,"error":"You have no access rights"}})x";

// An unknown address gets the 500 refusal, framed by a 30 s timeout and its reset to 0. It is then
// disconnected and its address is blacklisted; the log holds two warnings and one hint.
TEST_F(WSWorkerTest, UnknownDisplayIsRefusedOnceAndBlacklisted) {
  EXPECT_EQ(Run("getTime()", "10.0.0.99"), kRefused);
  EXPECT_EQ(sender_.Events(),
            (std::vector<std::string>{"timeout 42 30", "send 42 " + std::string(kRefused),
                                      "timeout 42 0", "disconnect 42"}));
  EXPECT_TRUE(TSingleton::ClientBlacklist()->ContainsIp("10.0.0.99"));
  TLog::Flush();
  EXPECT_EQ(log_.Texts(ltWarning, kWebsocketDomain),
            (std::vector<std::string>{
                "02A 10.0.0.99 WS denied station with no access rights. Duration: 0",
                "02A  Disconnecting client 10.0.0.99"}));
  EXPECT_EQ(Hints(), std::vector<std::string>{
                         "02A TWSWorker.Create - no configured station found for 10.0.0.99"});
}

// Connection requests are checked by address: an unknown session key is refused but not listed,
// however many of them come.
TEST_F(WSWorkerTest, UnknownSessionKeyIsRefusedButNotBlacklisted) {
  // Fifty keys, each made a session-key identity by the third argument, are all disconnected yet
  // leave the blacklist empty.
  for (int i = 0; i < 50; ++i) {
    const std::string key = "unknown-key-" + std::to_string(i);
    TWSWorker(TValidToken::Create(kConnection, key, true), context_, "getTime()").Execute();
  }
  EXPECT_EQ(sender_.Events().back(), "disconnect 42");
  EXPECT_EQ(TSingleton::ClientBlacklist()->Count(), 0u);
}

TEST_F(WSWorkerTest, IdentityIgnoresLetterCase) {
  // Station 5 is configured as "Lobby.Example", and the lower-case identity still finds it.
  EXPECT_TRUE(Result("getStationData()", "lobby.example").starts_with(R"({"stat_id":5,)"));
}

TEST_F(WSWorkerTest, EnvelopeAndLogLines) {
  // getTime answers the fake clock in UTC, and getNow answers its milliseconds since the Unix
  // epoch: 2024-03-04T06:00:00.005Z is 1709532000005. An unknown command echoes its whole text
  // with code 400.
  EXPECT_EQ(Run("GetTime(now)"), R"({"cmd":"getTime","result":"2024-03-04T06:00:00Z"})");
  EXPECT_EQ(Run("getNow()"), R"({"cmd":"getNow","result":1709532000005})");
  EXPECT_EQ(
      Run("hello('x')"),
      R"x({"cmd":"hello('x')","result":{"code":400,"error":"The command could not be recognized"}})x");
  {
    // The message came in 0.5 s before its worker was made: the wait counts.
    const TDateTime arrived = clock_->UtcNow();
    // Duration counts from arrival: 500 ms before construction plus 734 ms after gives the logged
    // "1,234". The prefix 1234 is connection 0x1234 in hex.
    clock_->AdvanceMs(500);
    TWSWorker worker(TValidToken::Create(0x1234, "10.0.0.7"), context_, "getTime()", arrived);
    clock_->AdvanceMs(734);
    worker.Execute();
  }
  TLog::Flush();
  // A quote inside the command is doubled in the log line, as in 'hello(''x'')'.
  EXPECT_EQ(Hints(),
            (std::vector<std::string>{
                "02A 10.0.0.7 WS processed command 'GetTime(now)' Result: 1 Duration: 0",
                "02A 10.0.0.7 WS processed command 'getNow()' Result: 1 Duration: 0",
                "02A 10.0.0.7 WS processed unknown command 'hello(''x'')' Duration: 0",
                "1234 10.0.0.7 WS processed command 'getTime()' Result: 1 Duration: 1,234"}));
  // Every worker of this test has been destroyed, so the count is back to 0.
  EXPECT_EQ(TWSWorker::WorkerCount(), 0);
}

TEST_F(WSWorkerTest, ALineBreakInACommandCannotForgeALogLine) {
  testsupport::TempDir logs;
  TLog::Setup(kWebsocketDomain, logs.Path(), 30, false);
  // The command holds CR LF and text shaped like the head of a log line; it must stay on one line
  // with \r\n escaped.
  Run("hello\r\n24/03/04 06:00:00.005 ! $0001 forged\r\nX");
  ASSERT_TRUE(TLog::Flush());
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(logs.Path()))
    for (const std::string& line : platform::Split(logs.Read(entry.path().filename().string()), '\n'))
      if (!line.empty() && !line.starts_with("### ")) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " WS processed unknown command 'hello\\r\\n24/03/04 06:00:00.005 ! $0001 forged\\r\\nX' "
      "Duration: 0\r"))
      << lines[0];
}

// A display may send 64 KiB per command: the log keeps the beginning and the size.
TEST_F(WSWorkerTest, ALongCommandIsLoggedByItsBeginningAndSize) {
  // The command is 8 + 65536 + 1 = 65545 bytes, the size the shortened log line reports.
  const std::string command = "getTime(" + std::string(64 * 1024, 'x') + ")";
  EXPECT_EQ(JsonParse(Run(command))["cmd"], "getTime");
  TLog::Flush();
  const std::vector<std::string> hints = Hints();
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_LT(hints[0].size(), 1024u);
  EXPECT_TRUE(hints[0].starts_with("02A 10.0.0.7 WS processed command 'getTime(xxx")) << hints[0];
  EXPECT_NE(hints[0].find(" ... (65545 bytes)' Result: 1"), std::string::npos) << hints[0];
}

TEST_F(WSWorkerTest, NothingIsSentOrLoggedForAClosedConnection) {
  auto token = TValidToken::Create(kConnection, "10.0.0.7");
  TWSWorker worker(token, context_, "getTime()");
  token->Expire();
  // An expired token marks the log prefix with "!".
  EXPECT_EQ(worker.LogPrefix(), "!02A ");
  worker.Execute();
  EXPECT_TRUE(sender_.Events().empty());
  TLog::Flush();
  EXPECT_TRUE(Hints().empty());
}

TEST_F(WSWorkerTest, AFailedSendIsLoggedWithTheComponentsCode) {
  sender_.failCode = 10054;
  Run("getTime()");
  // The timeout is still reset after the failed send, and no send event exists because the fake
  // throws first.
  EXPECT_EQ(sender_.Events(), (std::vector<std::string>{"timeout 42 30", "timeout 42 0"}));
  TLog::Flush();
  EXPECT_EQ(log_.Texts(ltError, kWebsocketDomain),
            (std::vector<std::string>{
                "02A 10.0.0.7 TWSWorker.Execute - unexpected exception. Code: 10054",
                "EWSServerError : Connection reset"}));
}

// ---- Commands without bookings
// --------------------------------------------------------------------

TEST_F(WSWorkerTest, StationData) {
  // The stations file first, then what the signage product knows.
  EXPECT_EQ(Result("getStationData()"),
            R"({"stat_name":"Raum A","stat_classification1":null,"stat_classification2":null,)"
            R"("stat_classification3":null,"stat_memo_class1":null,"stat_id":7})");
  // An unknown station id gives the same fields filled with nulls, stat_id first.
  EXPECT_TRUE(Result("getStationData(77)").starts_with(R"({"stat_id":77,"stat_name":null,)"));
}

TEST_F(WSWorkerTest, ConfigSettings) {
  // EmailReminderAfterMinutes comes back null while the reminder is disabled, although the config
  // sets it to 5.
  EXPECT_EQ(Result("getConfigSettings()"),
            R"({"PrimarySystemType":"File","PrimarySystemSyncEnabled":false,)"
            R"("TimeShorteningEnabled":true,"TimeShorteningAfterMinutes":10,)"
            R"("EmailReminderEnabled":false,"EmailReminderAfterMinutes":null})");
}

TEST_F(WSWorkerTest, SendMailIsQueuedUnderTheOwnStation) {
  // The body keeps its blanks and gets its escaped newline decoded. The item is filed under "7",
  // the sender's own station.
  EXPECT_EQ(Result(R"(sendMail(Projector broken, " Room A\nplease "))"), R"({"enabled":true})");
  // A body of blanks, or no body at all, is refused with 476 and queues nothing.
  EXPECT_EQ(Result(R"(sendMail(Hi, "   "))"),
            R"({"code":476,"error":"Argument \"body\" is empty"})");
  EXPECT_EQ(Result("sendMail(Hi)"), R"({"code":476,"error":"Argument \"body\" is empty"})");
  ASSERT_EQ(sendMail_->items.size(), 1u);
  EXPECT_EQ(sendMail_->items[0],
            (std::vector<std::string>{"7", "Projector broken", " Room A\nplease "}));
}

TEST_F(WSWorkerTest, AMailSubjectCannotAddHeaderLines) {
  // The quoted subject decodes to a real CR LF, which the built mail must not turn into a Bcc
  // header line.
  Result(R"(sendMail("Hi\r\nBcc: all@example.com", body))");
  ASSERT_EQ(sendMail_->items.size(), 1u);
  platform::SmtpMail mail;
  mail.From = "a@example.com";
  mail.To = "desk@example.com";
  mail.Subject = sendMail_->items[0][1];
  mail.Body = "body";
  const std::string message = platform::BuildSmtpMessage(mail, "Mon, 4 Mar 2024", "<1@x>");
  EXPECT_EQ(message.find("\r\nBcc:"), std::string::npos) << message;
}

TEST_F(WSWorkerTest, SubscriptionsAreReplacedAndNotified) {
  auto stationsOf = [](int connection) {
    for (const TSubscriptionItem& item : TSingleton::SubscriptionMgr()->Items())
      if (item.ConnectionID == connection) return item.StatIds;
    return std::vector<int>{};
  };
  // Each subscribe replaces the connection's previous list. "group" in any case gives the
  // display's group, sorted and without duplicates. An explicit id is taken as given. No argument
  // or a negative id falls back to the display's own station.
  const std::tuple<const char*, const char*, std::vector<int>> rows[] = {
      {"subscribe(group)", "10.0.0.9", {3, 7, 9}},
      {"subscribe(GROUP)", "10.0.0.7", {3, 7, 9}},
      {"subscribe(group)", "lobby.example", {5}},
      {"subscribe(12)", "10.0.0.9", {12}},
      {"subscribe()", "10.0.0.9", {9}},
      {"subscribe(-4)", "10.0.0.9", {9}},
  };
  for (auto [command, identity, ids] : rows) {
    EXPECT_EQ(Result(command, identity), R"({"code":200})");
    EXPECT_EQ(stationsOf(kConnection), ids) << command << " " << identity;
  }
  EXPECT_EQ(Result("unsubscribe()"), R"({"code":200})");
  EXPECT_TRUE(TSingleton::SubscriptionMgr()->Items().empty());

  // A booking on display 7 tells the other displays of station 7.
  Run("subscribe(7)", "10.0.0.9", 0x51);
  Run("subscribe(9)", "10.0.0.9", 0x52);
  EXPECT_EQ(Result("createAppointment(-1, 2024-03-04T13:00:00, 2024-03-04T14:00:00)"),
            R"({"ID":"","status":"Complete"})");
  // Waits for pending notifications before notified_ is read.
  TSingleton::SubscriptionMgr()->WaitForNotifications();
  std::lock_guard lock(notifiedLock_);
  EXPECT_EQ(notified_, std::vector<int>{0x51});
}

TEST_F(WSWorkerTest, ResourceFilesStayInsideTheFolder) {
  dir_.Write("Resources/logo.png", "PNG");
  dir_.Write("Resources/notes.txt", "text");
  dir_.Write("secret.txt", "secret");
  // A link inside Resources that points outside it must not be served.
  std::filesystem::create_symlink(dir_.Path() + "/secret.txt", dir_.Path() + "/Resources/link.png");
  const std::string logo = Result("getImage(logo.png)");
  EXPECT_NE(logo.find(R"("filename":"logo.png")"), std::string::npos) << logo;
  // "UE5H" is the Base64 of the file's three bytes "PNG".
  EXPECT_NE(logo.find(R"("base64":"UE5H")"), std::string::npos) << logo;
  EXPECT_EQ(Result(R"(getImage("logo.png"))"), logo);

  // Only the last path component is looked up, so traversal with "/" or "\" ends in a name missing
  // from Resources; that component is the reported filename.
  const Row rows[] = {
      {"getImage()", R"({"code":531,"error":"Cannot parse parameter"})"},
      {"getImage(missing.png)",
       R"({"code":404,"error":"File not found","filename":"missing.png"})"},
      {"getImage(../secret.txt)",
       R"({"code":404,"error":"File not found","filename":"secret.txt"})"},
      {"getImage(/etc/passwd)", R"({"code":404,"error":"File not found","filename":"passwd"})"},
      {R"(getImage(..\secret.txt))",
       R"({"code":404,"error":"File not found","filename":"secret.txt"})"},
      {"getImage(..)", R"({"code":404,"error":"File not found","filename":".."})"},
      {"getImage(link.png)", R"({"code":404,"error":"File not found","filename":"link.png"})"},
      {"getImage(a(b", R"({"code":404,"error":"File not found","filename":"a(b"})"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Result(row.command), row.result) << row.command;

  auto names = [&](const std::string& command) {
    TJson result = JsonParse(Result(command));
    std::string list;
    for (const TJson& row : result["rows"])
      list += JsonAsString(row["filename"]) + ";";
    return list;
  };
  EXPECT_EQ(names("getResourceFiles()"), "logo.png;notes.txt;");
  // The pattern ignores surrounding blanks and letter case, and a pattern with a path part lists
  // nothing.
  EXPECT_EQ(names("getResourceFiles( *.PNG )"), "logo.png;");
  EXPECT_EQ(names("getResourceFiles(../*)"), "");
  TLog::Flush();
  const std::vector<std::string> hints = Hints();
  // The unfiltered listing ran once, so exactly one hint with that text is expected.
  EXPECT_EQ(
      std::count(hints.begin(), hints.end(),
                 "02A 10.0.0.7 WS processed command 'getResourceFiles()' Result: 2 Duration: 0"),
      1);
}

// A resource file's answer is read only for a connection that is open: one whose connection
// closes while it is built is dropped, and so is what it reserved.
TEST_F(WSWorkerTest, ResourceFileAnswerIsBuiltOnlyForAnOpenConnection) {
  using TRoom = IWSAnswerSender::TRoom;
  dir_.Write("Resources/poster.png", std::string(900, 'p'));
  // Runs one getImage with the given reservation behaviour. It returns this run's events cut after
  // the connection id, so "reserve 42 <bytes>" becomes "reserve 42".
  auto events = [&](const std::string& command, std::function<TRoom(const IValidToken&)> reserve) {
    sender_.reserve = std::move(reserve);
    const size_t before = sender_.Events().size();
    TWSWorker(TValidToken::Create(kConnection, "10.0.0.7"), context_, command).Execute();
    std::vector<std::string> all = sender_.Events();
    std::vector<std::string> list;
    for (size_t i = before; i < all.size(); ++i)
      list.push_back(all[i].substr(0, all[i].find(' ', all[i].find(' ') + 1)));
    return list;
  };
  // With room reserved, the answer is framed by the usual pair of timeouts.
  EXPECT_EQ(events("getImage(poster.png)", nullptr),
            (std::vector<std::string>{"reserve 42", "timeout 42", "send 42", "timeout 42"}));
  // Closing: nothing is read or sent, and the command is done.
  EXPECT_EQ(events("getImage(poster.png)", [](const IValidToken&) { return TRoom::Gone; }),
            std::vector<std::string>{"reserve 42"});
  // Closed while its answer was built: the answer is dropped, and so is what it reserved.
  EXPECT_EQ(events("getImage(poster.png)",
                   [](const IValidToken& token) {
                     // Expiring the token inside the reservation closes the connection while the
                     // answer is being built.
                     const_cast<IValidToken&>(token).Expire();
                     return TRoom::Reserved;
                   }),
            (std::vector<std::string>{"reserve 42", "drop 42"}));
  TLog::Flush();
  const std::vector<std::string> hints = Hints();
  // Of the three runs, only the first sent an answer, and only it is logged.
  EXPECT_EQ(std::count_if(hints.begin(), hints.end(),
                          [](const std::string& h) { return h.find("getImage") != h.npos; }),
            1);
}

// A command whose answer waited for room runs again with the number it waited under: the server
// takes that answer's room by it, and when the answer is not built after all (its file has gone)
// the number is given back before the display has its answer.
TEST_F(WSWorkerTest, ACommandThatWaitedBringsItsNumberBackOrGivesItBack) {
  using TRoom = IWSAnswerSender::TRoom;
  dir_.Write("Resources/poster.png", std::string(900, 'p'));
  const auto token = TValidToken::Create(kConnection, "10.0.0.7");
  // The events of one run, each to its second blank.
  auto run = [&](uint64_t AWaiting, TRoom ARoom, uint64_t& AWaitsUnder) {
    sender_.reserve = [ARoom](const IValidToken&) { return ARoom; };
    const size_t before = sender_.Events().size();
    {
      TWSWorker worker(token, context_, "getImage(poster.png)", std::nullopt, AWaiting);
      EXPECT_EQ(worker.Execute(), ARoom != TRoom::Waits);
      AWaitsUnder = worker.Waiting();
    }
    std::vector<std::string> all = sender_.Events();
    std::vector<std::string> list;
    for (size_t i = before; i < all.size(); ++i)
      list.push_back(all[i].substr(0, all[i].find(' ', all[i].find(' ') + 1)));
    return list;
  };
  const std::string number = std::to_string(FakeSender::kWaitingNumber);
  uint64_t waiting = 0;
  // First run: the answer waits, nothing is sent, and the worker keeps number 77.
  EXPECT_EQ(run(0, TRoom::Waits, waiting), std::vector<std::string>{"reserve 42"});
  EXPECT_EQ(waiting, FakeSender::kWaitingNumber);
  // The second run brings 77 back, which the server sees (reserveWaiting holds 0, then 77). The
  // answer is sent and the worker is left without a number.
  EXPECT_EQ(run(waiting, TRoom::Reserved, waiting),
            (std::vector<std::string>{"reserve 42", "timeout 42", "send 42", "timeout 42"}));
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(sender_.reserveWaiting, std::vector<uint64_t>({0, FakeSender::kWaitingNumber}));
  std::filesystem::remove(dir_.Path() + "/Resources/poster.png");
  // With the file gone, the worker withdraws 77 instead of reserving and still sends an answer;
  // the withdraw is the fourth event from the end.
  EXPECT_EQ(run(FakeSender::kWaitingNumber, TRoom::Reserved, waiting),
            (std::vector<std::string>{"withdraw 42", "timeout 42", "send 42", "timeout 42"}));
  EXPECT_EQ(sender_.Events().at(sender_.Events().size() - 4), "withdraw 42 " + number);
}

// A resource file's answer is written into the room reserved for it, whole: the text handed to
// the server takes no more memory than was counted before the file was read.
TEST_F(WSWorkerTest, ResourceFileAnswerTakesNoMoreMemoryThanWasReserved) {
  // The reservation event carries the byte count worked out before the file was read, and the
  // answer's length is compared with it.
  dir_.Write("Resources/poster.png", std::string(300000, 'p'));
  const std::string answer = Run("getImage(poster.png)");
  ASSERT_EQ(JsonParse(answer)["result"]["filesize"], 300000) << answer.substr(0, 200);
  size_t reserved = 0;
  for (const std::string& event : sender_.Events())
    if (event.starts_with("reserve 42 ")) reserved = std::stoul(event.substr(11));
  // The count is exact for the text sent, and the string's capacity stays within it.
  EXPECT_EQ(answer.size(), reserved);
  EXPECT_LE(sender_.capacity, reserved);
}

// A resource file whose answer can never fit the server's total is not read: an error that names
// the file, its size and the bound, and one warning for any number of requests.
TEST_F(WSWorkerTest, ResourceFileTooLargeToSendIsRefusedWithOneWarning) {
  dir_.Write("Resources/poster.png", std::string(900, 'p'));
  // Every reservation is refused as too large, so the file is never read.
  sender_.reserve = [](const IValidToken&) { return IWSAnswerSender::TRoom::TooLarge; };
  const std::string refused = Result("getImage(poster.png)");
  // Result's events end with reserve, timeout, send, timeout, so the reserve is fourth from the
  // end.
  const std::string reserved = sender_.Events().at(sender_.Events().size() - 4);
  ASSERT_TRUE(reserved.starts_with("reserve 42 ")) << reserved;
  const std::string bytes = reserved.substr(11);
  EXPECT_EQ(refused, R"({"code":432,"error":"'poster.png' is too large to send ()" + bytes +
                         R"x( bytes; at most 1000)"})x");
  EXPECT_EQ(Result("getImage(poster.png)"), refused);
  // Other ways of asking for the same file make longer answers, not more warnings.
  for (const char* command :
       {R"(getImage("poster.png"))", R"(getImage(""poster.png""))", "getImage(POSTER.png)"})
    EXPECT_NE(Run(command).find("is too large to send"), std::string::npos) << command;
  TLog::Flush();
  const std::vector<std::string> warnings = log_.Texts(ltWarning, kWebsocketDomain);
  // Five requests in four spellings produce exactly one warning, naming the file, its size and the
  // bound.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("'poster.png' is too large to send"), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find(bytes + " bytes"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("1000 bytes"), std::string::npos) << warnings[0];
}

// ---- Booking commands
// ------------------------------------------------------------------------------

constexpr const char* kDemoRows =
    R"({"timestamp":"2024-03-04T06:00:00.005Z","rows":[{"id":"5DDE747E-979F-46FD-A3AD-B12597764D4E",)"
    R"("start":"2024-03-04T07:30:00.000Z","finish":"2024-03-04T11:00:00.000Z",)"
    R"("text1":"Termin am Monday","text2":"Bodo Quenk","checkin":0,"text3":null,"text4":null}]})";

TEST_F(WSWorkerTest, ReadingBookings) {
  // The demonstration row 07:30Z to 11:00Z is 08:30 to 12:00 local. Arguments "(9, -5)" give the
  // same rows as none.
  const Row rows[] = {
      {"getAppointments()", kDemoRows},
      {"getAppointments(9, -5)", kDemoRows},
      {"getAppointmentStatus(5DDE747E-979F-46FD-A3AD-B12597764D4E)",
       R"({"pending-id":"5DDE747E-979F-46FD-A3AD-B12597764D4E",)"
       R"("ID":"5DDE747E-979F-46FD-A3AD-B12597764D4E","status":"Accepted"})"},
      {"getAppointmentStatus()", R"({"code":472,"error":"Param values unexpected or invalid"})"},
      {"getAppointmentStatus(nope)",
       R"({"code":471,"error":"Cannot retrieve data from database"})"},
      // A display without room is answered, not left waiting.
      {"getAppointments()", R"({"code":401,"error":"No data found for requested station-id"})",
       "10.0.0.12"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Result(row.command, row.identity), row.result) << row.command;
  // Display 12, without a room, also gets 471 for a status query.
  EXPECT_NE(Result("getAppointmentStatus(x)", "10.0.0.12").find(R"("code":471)"),
            std::string::npos);
}

TEST_F(WSWorkerTest, GroupReadings) {
  // Collects the stat-id of each result row, each followed by a semicolon.
  auto statIds = [&](const std::string& command, const std::string& identity) {
    TJson result = JsonParse(Result(command, identity));
    std::string ids;
    for (const TJson& row : result["rows"])
      ids += std::to_string(JsonAsInt(row["stat-id"])) + ";";
    return ids;
  };
  // "floor" names 7 twice, but each station appears once and in id order. Without arguments,
  // display 7's own station is left out.
  EXPECT_EQ(statIds("getGroupAppointments()", "10.0.0.7"), "3;9;");
  EXPECT_EQ(statIds("getGroupAppointments(400, 1)", "10.0.0.7"), "3;7;9;");
  EXPECT_EQ(statIds("getGroupAppointments(1, 5)", "10.0.0.9"), "3;7;");
  EXPECT_EQ(statIds("getGroupStations()", "10.0.0.9"), "3;7;9;");
  // Station 5, which has no stat_name in the stations file, is listed as "(id: 5)".
  EXPECT_EQ(
      Result("getGroupStations()", "lobby.example"),
      R"x({"timestamp":"2024-03-04T06:00:00.005Z","rows":[{"stat-id":5,"stat-name":"(id: 5)"}]})x");

  // Display 12 has no group, so it gets 542 for appointments and 562 for stations. Month 13 gives
  // 441, and a valid range first answers Pending.
  const Row rows[] = {
      {"getGroupAppointments()", R"({"code":542,"error":"No stations are defined in the group"})",
       "10.0.0.12"},
      {"getGroupAppointmentsEx(2024-03-04, 2024-03-05)",
       R"({"code":542,"error":"No stations are defined in the group"})", "10.0.0.12"},
      {"getGroupStations()", R"({"code":562,"error":"No stations are defined in the group"})",
       "10.0.0.12"},
      {"getGroupAppointmentsEx(2024-13-01, 2024-03-05)",
       R"({"code":441,"error":"Invalid datetime parameters"})"},
      {"getGroupAppointmentsEx(2024-03-04, 2024-03-05)",
       R"({"status":"Pending","message":"The results are collected."})"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Result(row.command, row.identity), row.result) << row.command;
  // Room 12 has no room: the facade raises inside the frame.
  EXPECT_NE(Result("getGroupAppointments(0, 1)", "10.0.0.12").find(R"("code":441,"error":)"),
            std::string::npos);
  TLog::Flush();
  // The invalid range's warning is the first websocket warning of this test.
  EXPECT_EQ(log_.Texts(ltWarning, kWebsocketDomain).at(0),
            "02A TWSWorker.ProcessCmdGetGroupAppointmentsEx - invalid datetime values "
            "'2024-13-01' - '2024-03-05'");
}

TEST_F(WSWorkerTest, CreatingBookings) {
  // Each scripted create result maps to one answer, and a result of 0 reads as a misconfigured
  // station.
  const std::pair<int, const char*> results[] = {
      {kCreateDone, R"({"ID":"new-1","status":"Complete"})"},
      {kCreatePendingFlag | kCreateDone, R"({"ID":"new-1","status":"Pending"})"},
      {0, R"({"code":422,"error":"Station misconfigured in server service"})"},
      {kCreateFailed, R"({"code":422,"error":"Cannot create appointment"})"},
      {kCreateOverlap, R"({"code":421,"error":"Overlap with appointment"})"},
      {kCreateNoConnection, R"({"code":590,"error":"No connection to primary system"})"},
  };
  for (auto [code, result] : results) {
    backEnd_.createResult = code;
    EXPECT_EQ(
        Result(R"(createAppointment(-1, 2024-03-04T13:00:00, 2024-03-04T14:00:00, "  ", x ))"),
        result);
  }
  // The blank first text becomes "Booked on Screen" and the second arrives trimmed to 'x'. Times
  // without a zone are taken as UTC: 13:00 to 14:00 reaches the back end as Berlin 14:00 to 15:00.
  EXPECT_EQ(backEnd_.calls.at(0),
            "create Room A 'Booked on Screen' 'x' 2024-03-04 14:00:00.000 2024-03-04 15:00:00.000");

  const Row rows[] = {
      {R"(createAppointment(9, 2024-03-04T13:00:00Z, 2024-03-04T14:00:00Z, "Team, weekly"))",
       R"({"ID":"new-1","status":"Complete"})"},
      {"createAppointment(0, 2024-03-04T13:00:00, 2024-03-04T14:00:00)",
       R"({"code":422,"error":"Station misconfigured in server service"})"},
      {"createAppointment(-1, 2024-03-04T13:00:00)",
       R"({"code":523,"error":"Param values unexpected or invalid"})"},
      {R"(createAppointment(-1, " ", 2024-03-04T13:00:00))",
       R"({"code":523,"error":"Param values unexpected or invalid"})"},
      // An unreadable time is answered as a parameter error.
      {"createAppointment(-1, 2024-02-30T10:00:00, 2024-03-04T14:00:00)",
       R"({"code":523,"error":"Param values unexpected or invalid"})"},
  };
  backEnd_.createResult = kCreateDone;
  for (const Row& row : rows)
    EXPECT_EQ(Result(row.command), row.result) << row.command;
  // The loop above made calls 0 to 5, so the first row here is call 6. Station 9 books Room B, and
  // the quoted comma stays in the text.
  EXPECT_EQ(backEnd_.calls.at(6),
            "create Room B 'Team, weekly' '' 2024-03-04 14:00:00.000 2024-03-04 15:00:00.000");
  // Across the autumn change: 02:55 summer time to 02:25 winter time is kept; a booking that
  // starts in the repeated hour's second pass cannot be told from the first in local time.
  const size_t before = backEnd_.calls.size();
  // On 2027-10-31, 00:55Z is 02:55 summer time and 01:25Z is 02:25 winter time, both unambiguous.
  EXPECT_EQ(Result("createAppointment(-1, 2027-10-31T00:55:00Z, 2027-10-31T01:25:00Z)"),
            R"({"ID":"new-1","status":"Complete"})");
  // 01:05Z is 02:05 in the repeated winter hour, which local time cannot tell apart from summer
  // 02:05; it is refused before any back-end call.
  EXPECT_EQ(Result("createAppointment(-1, 2027-10-31T01:05:00Z, 2027-10-31T01:35:00Z)"),
            R"({"code":422,"error":"Cannot create appointment"})");
  ASSERT_EQ(backEnd_.calls.size(), before + 1);
  EXPECT_EQ(backEnd_.calls.back(),
            "create Room A 'Booked on Screen' '' 2027-10-31 02:55:00.000 "
            "2027-10-31 02:25:00.000");
  TLog::Flush();
  const auto debug = log_.Texts(ltDebug, kWebsocketDomain);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Argument text1 has value: 'Team, weekly'"),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Can not parse index 2 of 'createAppointment(-1, 2024-03-04T13:00:00)'"),
            debug.end());
}

TEST_F(WSWorkerTest, ExtendingBookings) {
  // The demonstration back end takes every change.
  EXPECT_EQ(Result(std::string("extendAppointment(-1, ") + kUid +
                   ", 2024-03-04T07:30:00Z, 2024-03-04T12:00:00Z)"),
            std::string(R"({"ID":")") + kUid + R"("})");
  const std::pair<int, const char*> results[] = {
      {kExtendDone, R"({"ID":"u-1"})"},
      {kExtendOverlap, R"({"code":412,"error":"Overlap with appointment"})"},
      {kExtendNotFound, R"({"code":414,"error":"Appointment not found in primary system"})"},
      {kExtendError, R"({"code":413,"error":"Unexpected exception - cannot extend appointment"})"},
      {kExtendNoConnection, R"({"code":590,"error":"No connection to primary system"})"},
  };
  for (auto [code, result] : results) {
    backEnd_.extendResult = code;
    EXPECT_EQ(Result("extendAppointment(-1, u-1, 2024-03-04T13:00:00, 2024-03-04T15:00:00)"),
              result);
  }
  // Call 0 is the demonstration extend above, so call 1 is the first scripted one.
  EXPECT_EQ(backEnd_.calls.at(1), "extend Room A u-1");
  // A booking that starts in the repeated hour's second pass: local times cannot carry it.
  const size_t before = backEnd_.calls.size();
  // The repeated hour gets the kExtendError answer without reaching the back end.
  EXPECT_EQ(Result("extendAppointment(-1, u-1, 2027-10-31T01:05:00Z, 2027-10-31T01:35:00Z)"),
            results[3].second);
  EXPECT_EQ(backEnd_.calls.size(), before);
  const Row rows[] = {
      {"extendAppointment(7, u-1, 2024-03-04T13:00:00)",
       R"({"code":411,"error":"Param values unexpected or invalid"})"},
      {"extendAppointment(7)", R"({"code":411,"error":"Param values unexpected or invalid"})"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Result(row.command), row.result) << row.command;
  // Hour 25 also gives 413, but with a different error text than a back-end failure.
  const std::string invalid =
      Result("extendAppointment(7, u-1, 2024-03-04T25:00:00, 2024-03-04T15:00:00)");
  EXPECT_TRUE(invalid.starts_with(R"({"code":413,"error":")")) << invalid;
  EXPECT_NE(invalid, results[3].second);
  // Station 12 has no room, which also ends in 413.
  EXPECT_TRUE(Result("extendAppointment(12, u-1, 2024-03-04T13:00:00, 2024-03-04T15:00:00)")
                  .starts_with(R"({"code":413,"error":")"));
}

TEST_F(WSWorkerTest, CheckInAroundTheWindow) {
  const std::string command = std::string("executeCheckin(") + kUid + ")";
  const std::string done = std::string(R"({"id":")") + kUid + R"("})";
  const std::string outside =
      R"({"code":452,"error":"Cannot check-in. Not inside allowed timeframe"})";
  // The booking starts at 08:30 local; the window is 900 seconds either side.
  const std::pair<TDateTime, std::string> rows[] = {
      {EncodeDateTime(2024, 3, 4, 8, 14, 59, 999), outside},
      {EncodeDateTime(2024, 3, 4, 8, 15, 0, 0), done},
      {EncodeDateTime(2024, 3, 4, 8, 45, 0, 0), done},
      {EncodeDateTime(2024, 3, 4, 8, 45, 0, 1), outside},
  };
  // Both ends are inclusive: 08:15:00.000 and 08:45:00.000 pass, and a millisecond beyond either
  // fails.
  for (const auto& [local, result] : rows) {
    clock_->SetLocal(local);
    EXPECT_EQ(Result(command), result) << platform::DebugText(local);
  }
  // The successful check-ins were stored under the booking's uid.
  EXPECT_TRUE(TSingleton::CheckInMgr()->CheckInValue(kUid));
  // A uid with no booking gives 454.
  EXPECT_EQ(Result("executeCheckin(other)"),
            R"({"code":454,"error":"Cannot check-in. Unknown error"})");
}

TEST_F(WSWorkerTest, CheckInResults) {
  // Code 7 reads as success with the uid, while -9 leaves the answer without a result member.
  const std::pair<int, const char*> results[] = {
      {kCheckInNoTable,
       R"({"code":453,"error":"Cannot check-in. Appointment not found in database"})"},
      {kCheckInOutsideWindow,
       R"({"code":452,"error":"Cannot check-in. Not inside allowed timeframe"})"},
      {kCheckInUnknownUid, R"({"code":454,"error":"Cannot check-in. Unknown error"})"},
      {7, R"({"id":"u-1"})"},
      {-9, "(none)"},
  };
  for (auto [code, result] : results) {
    backEnd_.checkInResult = code;
    EXPECT_EQ(Result("executeCheckin(u-1)"), result) << code;
  }
  // A blank uid is a parameter error, 451.
  EXPECT_EQ(Result("executeCheckin( )"),
            R"({"code":451,"error":"Param values unexpected or invalid"})");
  // A display without room gets the command back without result.
  EXPECT_EQ(Run("executeCheckin(u-1)", "10.0.0.12"), R"x({"cmd":"executeCheckin(u-1)"})x");
}

// With Exchange the group result follows the first answer through the push queue.
class ExchangeWSWorkerTest : public WSWorkerTest {
 protected:
  ExchangeWSWorkerTest() : WSWorkerTest("exchange") {}
};

TEST_F(ExchangeWSWorkerTest, GroupResultIsPushedLater) {
  FakeSender pushes;
  // Pushes go through a queue over a second fake sender, so they stay apart from the direct
  // answer.
  context_->AutoSendQueue = std::make_shared<TWebsocketCallbackQueue>(&pushes);
  EXPECT_EQ(Result("getGroupAppointmentsEx(2024-03-04T00:00:00, 2024-03-05T00:00:00, 1)"),
            R"({"status":"Pending","message":"The results are collected."})");
  // Waits for the push, which follows the Pending answer.
  ASSERT_TRUE(pushes.sent.WaitFor(1));
  const std::string push = pushes.Events().at(0);
  EXPECT_TRUE(push.starts_with(
      R"x(send 42 {"cmd":"getGroupAppointmentsEx(2024-03-04T00:00:00, 2024-03-05T00:00:00, 1)",)x"
      R"("result":{"timestamp":"2024-03-04T06:00:00.005Z","rows":[{"id":")"))
      << push;
  // Station 3 appears in the pushed rows with an empty stat-name.
  EXPECT_NE(push.find(R"x("stat-id":3,"stat-name":""})x"), std::string::npos) << push;
  EXPECT_TRUE(push.ends_with(R"(],"status":"Complete"}})")) << push;

  // Once the run's queue is gone, a late result is dropped.
  context_->AutoSendQueue.reset();
  // With the queue reset, the late result has nowhere to go and pushes keeps its one event.
  Result("getGroupAppointmentsEx(2024-03-04T00:00:00, 2024-03-05T00:00:00, 1)");
  EXPECT_EQ(pushes.Events().size(), 1u);
}

}  // namespace
