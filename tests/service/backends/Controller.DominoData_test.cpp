#include "service/backends/Controller.DominoData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "lib/hxLogging.h"
#include "platform/Cancellation.h"
#include "platform/Codec.h"
#include "platform/Files.h"
#include "service/backends/Controller.ReadingBounds.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/config/TD.ServiceStatus.h"
#include "service/state/Websocket.Classes.h"
#include "support/FakeClock.h"
#include "support/FakeDominoServer.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using Json = nlohmann::ordered_json;
using platform::EncodeDateTime;
using testsupport::FakeClock;
using testsupport::FakeDominoServer;
using testsupport::LogCapture;

const std::string kRoomA = "Room A\t\troom.a@example.com";
const std::string kRoomB = "Room B\t\troom.b@example.com";
constexpr int kPending = kCreatePendingFlag | kCreateDone;
constexpr std::string_view kSentPrefix = "TDominoData.AsyncWaitForConfirmation sent: ";

// Advances the fake clock by each time-out instead of waiting; the terminate event still ends
// a wait at once. A hook runs before each step.
class StepWaiter : public IWaiter {
 public:
  explicit StepWaiter(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  bool WaitFor(platform::Event& AEvent, platform::Milliseconds ATimeout) override {
    if (hook_) hook_(++steps_);
    if (AEvent.IsSet()) return true;
    clock_->AdvanceMs(ATimeout.count());
    return false;
  }
  void OnStep(std::function<void(int)> hook) { hook_ = std::move(hook); }
  int Steps() const { return steps_; }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::function<void(int)> hook_;
  std::atomic<int> steps_{0};
};

// The websocket server's side of the push queue.
class RecordingSender : public IWSTextSender {
 public:
  void SendText(int AConnectionId, const std::string& AText) override {
    std::lock_guard lock(lock_);
    sent_.push_back(std::to_string(AConnectionId) + ":" + AText);
    cv_.notify_all();
  }
  // The texts once there are at least `count` (or after a generous bound).
  std::vector<std::string> Await(size_t count) {
    std::unique_lock lock(lock_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sent_.size() >= count; });
    return sent_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

Json Entry(const std::string& viewName, const std::string& unid, const std::string& start,
           const std::string& end, const std::string& id = "", const std::string& subject = "S") {
  Json entry = {{"@unid", unid},      {"Name", viewName},   {"StartDateTime", start},
                {"EndDateTime", end}, {"Betreff", subject}, {"Reserviert", "Org"}};
  if (!id.empty()) entry["id"] = id;
  return entry;
}

class DominoDataTest : public testsupport::BerlinTimeTest {
 protected:
  void SetUp() override {
    clock_->SetLocal(Local(8, 0));  // Monday, 2024-03-04
    WriteConfig({});
  }
  void TearDown() override {
    data_.reset();
    queue_.reset();
  }

  static TDateTime Local(int hour, int minute, int day = 4) {
    return EncodeDateTime(2024, 3, day, hour, minute, 0, 0);
  }

  // The settings, with members of `overrides` replacing the defaults.
  void WriteConfig(const Json& overrides) {
    testsupport::WriteDominoServiceFiles(dir_.Path(), server_.HostAndPort(), overrides);
    config_ = std::make_unique<TTDConfiguration>();
    config_->Load(dir_.Path(), clock_);
    TLog::Flush();
    log_.Clear();  // the tightened file mode
  }

  TDominoData& Data() {
    if (!data_) {
      data_ = std::make_unique<TDominoData>(*config_->DataSyncer(), clock_, waiter_);
      queue_ = TWebsocketCallbackQueue::Create(&sender_);
      data_->SetWebsocketCallback(queue_);
    }
    return *data_;
  }

  bool Read(const std::string& room, int expectedError = kRetrieveOk) {
    int error = 99;
    const bool changed = Data().RetrieveData(room, platform::IncDay(clock_->LocalNow(), -1), error);
    EXPECT_EQ(error, expectedError) << room;
    return changed;
  }

  std::vector<std::string> Uids(const std::string& room, const char* column = "UID") {
    std::vector<std::string> uids;
    std::shared_ptr<IhxRowset> rows = Data().GetRowset(room);
    for (const ThxRow& row : *rows)
      uids.push_back(row.GetColumnAsString(column));
    return uids;
  }

  int Create(const std::string& room, TDateTime from, TDateTime to, std::string& uid,
             std::shared_ptr<IValidToken> token = nullptr, const std::string& subject = "Meeting") {
    return Data().CreateAppointment(room, from, to, subject, "", token, uid);
  }

  // The status of the creation id "EV-1": pending, then accepted as "DOC".
  void ExpectPendingThenAccepted(const std::string& uid) {
    std::string answer;
    ASSERT_TRUE(Data().TryGetAppointmentStatus(7, uid, answer));
    EXPECT_EQ(answer, R"({"pending-id":"EV-1","ID":"","status":"Pending"})");
    server_.ScriptConfirmation(uid, "A", 1, "DOC");
    ASSERT_TRUE(Data().TryGetAppointmentStatus(7, uid, answer));
    EXPECT_EQ(answer, R"({"pending-id":"EV-1","ID":"DOC","status":"Accepted"})");
  }

  // A booking an extend replaced, as the id map keeps it.
  static TIdMapping::TReplaced Replaced(TDateTime since) {
    TIdMapping::TReplaced booking;
    booking.RoomName = kRoomA;
    booking.Start = Local(9, 0);
    booking.Finish = Local(10, 0);
    booking.Subject = "Review";
    booking.Organizer = "Org";
    booking.Since = since;
    return booking;
  }

  // The service's problems that begin so.
  static long Problems(const std::string& prefix) {
    const std::vector<std::string> problems = TServiceProblems::Instance().List();
    return std::count_if(problems.begin(), problems.end(),
                         [&](const std::string& text) { return text.starts_with(prefix); });
  }

  // The paths of the requests since the last ClearRequests that begin so.
  std::vector<std::string> Paths(const std::string& prefix) {
    std::vector<std::string> paths;
    for (const testsupport::FakeRequest& request : server_.Http().Requests())
      if (request.Path.starts_with(prefix)) paths.push_back(request.Path);
    return paths;
  }

  std::vector<std::string> Sent() {
    TLog::Flush();
    std::vector<std::string> sent;
    for (const std::string& text : log_.Texts(ltHint, kWebsocketDomain))
      if (text.starts_with(kSentPrefix)) sent.push_back(text.substr(kSentPrefix.size()));
    return sent;
  }

  LogCapture log_;
  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  testsupport::TempDir dir_;
  FakeDominoServer server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<StepWaiter> waiter_ = std::make_shared<StepWaiter>(clock_);
  std::unique_ptr<TTDConfiguration> config_;
  RecordingSender sender_;
  std::shared_ptr<TWebsocketCallbackQueue> queue_;
  std::unique_ptr<TDominoData> data_;
};

// ---- What a reading does next -------------------------------------------------------------------

// An extend whose outcome the server has not said: nothing irreversible rests on an absence, or on
// an answer by id the server has not shown it can give; what is not known is waited for within a
// bound that counts from the POST, and said. Cases the fake calendar does not model (a view of
// decided bookings only) are driven here without HTTP.
TEST(DominoDecisions, NothingIrreversibleRestsOnAnAbsenceOrAnAnswerNotTrusted) {
  using namespace DominoDecisions;
  constexpr int64_t kMinute = 60000;
  const TBounds bounds{5 * kMinute, 20 * kMinute, 10000};
  const struct {
    const char* name;
    TUnlisted facts;
    TUnlistedStep step;
  } unlisted[] = {
      {"decisions after 400 s, a view of decided bookings only, at 304 s: asked by id first",
       {2, 304'000, TById::NotAsked, false},
       TUnlistedStep::AskById},
      {"the same, still at a server that answers by id", {2, 304'000, TById::Exists, true},
       TUnlistedStep::Wait},
      {"the same, still undecided 20 minutes after the POST: said, nothing put back",
       {2, 20 * kMinute, TById::Exists, true},
       TUnlistedStep::Overdue},
      {"the same, no answer by id", {2, 304'000, TById::Unknown, false},
       TUnlistedStep::WaitUnknown},
      {"a 404 from a server that never answered by id", {2, 6 * kMinute, TById::Gone, false},
       TUnlistedStep::WaitUnknown},
      {"a server answering 500 by id, left alone after it, 20 minutes after the POST",
       {2, 20 * kMinute, TById::NotAsked, false, true},
       TUnlistedStep::Refused},
  };
  for (const auto& c : unlisted) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextStep(c.facts, bounds), c.step);
  }
  const struct {
    const char* name;
    TInDoubt facts;
    TInDoubtStep step;
  } inDoubt[] = {
      {"a GET by id answering 200 for a gone event the view no longer lists",
       {true, false, 2, 6 * kMinute, false, TById::Exists, true},
       TInDoubtStep::Owed},
      {"a GET by id answering 404 for a live event the view lists",
       {true, false, 2, 6 * kMinute, true, TById::Gone, false},
       TInDoubtStep::WaitUnknown},
      {"the same, past the longest wait: the view holds",
       {true, false, 2, 20 * kMinute, true, TById::Gone, false},
       TInDoubtStep::NothingDeleted},
      {"a GET by id that hangs", {true, false, 2, 6 * kMinute, true, TById::Unknown, false},
       TInDoubtStep::WaitUnknown},
      {"the same, left alone after it, 20 minutes after the POST: the view holds",
       {true, false, 2, 20 * kMinute, true, TById::NotAsked, false, true},
       TInDoubtStep::NothingDeleted},
  };
  for (const auto& c : inDoubt) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextStep(c.facts, bounds), c.step);
  }
  // With the form per id, which says refusals: pending, and gone from a server that answers by id
  // 20 minutes after the POST, it was cancelled by its owner.
  EXPECT_EQ(NextStep(TPending{20 * kMinute, TById::Gone, true}, bounds), TPendingStep::Cancelled);
  EXPECT_EQ(NextStep(TPending{20 * kMinute, TById::Gone, false}, bounds), TPendingStep::Wait);
  // With the list form, an owner's cancel of an accepted booking that the view lists 4 minutes
  // longer, a DELETE of a gone event answering 200, no answer by id: the list named it, two whole
  // readings before the DELETE no longer do. Nothing is deleted, so nothing comes back unasked.
  EXPECT_EQ(NextStep(TBeforeDelete{true, TNamed::NotNamed, 2}), TBeforeDeleteStep::Gone);
  // A view without ids, the server refusing 11 minutes after the POST: listed until then, far
  // past the wait for a confirmation, it has not been listed past the server's decision time.
  EXPECT_EQ(NextStep(TFollowed{true, 0, 11 * kMinute, false}, bounds), TFollowedStep::Wait);
  EXPECT_EQ(NextStep(TFollowed{false, 2, 11 * kMinute, false}, bounds), TFollowedStep::Refused);
}

// ---- Date parser --------------------------------------------------------------------------------

struct DateCase {
  const char* text;
  bool valid;
  int fields[7];
};

TEST(DominoDateParser, ReadsTheViewsDateTimeTexts) {
  const DateCase cases[] = {
      {"2024-03-05T10:20:30Z", true, {2024, 3, 5, 10, 20, 30, 0}},
      {"2024-03-05T10:20:30.250Z", true, {2024, 3, 5, 10, 20, 30, 250}},
      {"2024-03-05T10:20Z", true, {2024, 3, 5, 10, 20, 0, 0}},
      {"2024-03-05T10:20:30", true, {2024, 3, 5, 10, 20, 30, 0}},
      {"2024-03-05", true, {2024, 3, 5, 0, 0, 0, 0}},
      {" 2024-03-05 T 10:20:30Z", true, {2024, 3, 5, 10, 20, 30, 0}},
      {"", true, {1999, 1, 1, 0, 0, 0, 0}},  // the year from the caller
      {"2024-03-05-01", false, {}},
      {"2024T10", false, {}},
      {"2024-03-05T10:20:30:40", false, {}},
      {"2024-03.05", false, {}},
      {"2024Z", false, {}},
      {"2024-13-05T10:20:30Z", false, {}},
      {"2024-02-30T10:20:30Z", false, {}},
      {"2024-03-05T25:00:00Z", false, {}},
      {"99999999999-01-01", false, {}},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.valid) {
      try {
        ParseDominoDateTime(c.text, 1999);
        ADD_FAILURE() << "no error";
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("Invalid structure of datetime string: ") + c.text);
      }
      continue;
    }
    const TDateTime value = ParseDominoDateTime(c.text, 1999);
    EXPECT_EQ(value, EncodeDateTime(c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4],
                                    c.fields[5], c.fields[6]));
  }
}

TEST(DominoRoomName, SplitsViewNameAndMailAddress) {
  EXPECT_EQ(DominoViewName(kRoomA), "Room A");
  EXPECT_EQ(DominoMailAddress(kRoomA), "room.a@example.com");
  EXPECT_EQ(DominoViewName("Plain"), "Plain");
  EXPECT_EQ(DominoMailAddress("Plain"), "Plain");
  EXPECT_EQ(DominoViewName("\tx"), "\tx");
}

// ---- Reading the view ---------------------------------------------------------------------------

TEST_F(DominoDataTest, BuildsEachRoomFromTheSharedViewInLocalTime) {
  server_.SetView(Json::array({
      Entry("Room A", "D2", "2024-03-04T13:00:00Z", "2024-03-04T14:00:00Z", "", "Later"),
      Entry("room a", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1", "First"),
      Entry("Room B", "D3", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z"),
      Entry("Room A", "D1", "2024-03-04T10:00:00Z", "2024-03-04T11:00:00Z", "", "Duplicate"),
      Entry("Room A", "D4", "2024-03-10T08:00:00Z", "2024-03-10T09:00:00Z"),  // after DaysAhead
      Entry("Room A", "D5", "2024-03-02T08:00:00Z", "2024-03-02T09:00:00Z"),  // before yesterday
  }));
  ASSERT_TRUE(Read(kRoomA));
  std::shared_ptr<IhxRowset> rows = Data().GetRowset(7);
  EXPECT_EQ(rows->GetColDef().ColNames(),
            (std::vector<std::string>{"UID", "Start", "Finish", "Subject", "Organizer", "TempID"}));
  ASSERT_EQ(rows->Count(), 2);
  const ThxRow& first = rows->Row(0);
  EXPECT_EQ(first.GetColumnAsString("UID"), "D1");
  EXPECT_EQ(first.GetColumnAsDateTime("Start"), Local(9, 0));
  EXPECT_EQ(first.GetColumnAsDateTime("Finish"), Local(10, 0));
  EXPECT_EQ(first.GetColumnAsString("Subject"), "First");
  EXPECT_EQ(first.GetColumnAsString("Organizer"), "Org");
  EXPECT_EQ(first.GetColumnAsString("TempID"), "T1");
  EXPECT_EQ(rows->Row(1).GetColumnAsString("UID"), "D2");
  EXPECT_EQ(Data().IdMapping().GetTempId("D1"), "T1");

  EXPECT_FALSE(Read(kRoomA));  // unchanged
  EXPECT_TRUE(Read(kRoomB));
  EXPECT_EQ(Uids(kRoomB), std::vector<std::string>{"D3"});
  EXPECT_EQ(server_.ViewReads(), 1);  // the view serves every room until it expires
}

TEST_F(DominoDataTest, TheViewIsReadAgainOnlyAfterItExpired) {
  server_.AddViewEntry(Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z"));
  Read(kRoomA);
  clock_->AdvanceMs(29999);
  Read(kRoomA);
  EXPECT_EQ(server_.ViewReads(), 1);
  server_.AddViewEntry(Entry("Room A", "D2", "2024-03-04T10:00:00Z", "2024-03-04T11:00:00Z"));
  clock_->AdvanceMs(1);
  EXPECT_TRUE(Read(kRoomA));
  EXPECT_EQ(server_.ViewReads(), 2);
  EXPECT_EQ(Uids(kRoomA), (std::vector<std::string>{"D1", "D2"}));
}

TEST_F(DominoDataTest, TheFirstReadingHappensInEveryTimeZone) {
  testsupport::ScopedTimeZone tokyo("Asia/Tokyo");
  clock_->SetUtc(platform::LocalToUtc(Local(8, 0)));  // 08:00 in Tokyo, 23:00 UTC the day before
  server_.AddViewEntry(Entry("Room A", "D1", "2024-03-04T01:00:00Z", "2024-03-04T02:00:00Z"));
  ASSERT_TRUE(Read(kRoomA));
  EXPECT_EQ(server_.ViewReads(), 1);
  EXPECT_EQ(Data().GetRowset(kRoomA)->Row(0).GetColumnAsDateTime("Start"), Local(10, 0));
}

TEST_F(DominoDataTest, AViewOf250FullPagesStopsWithTwoWarningsAndUsesThePagesRead) {
  Json view = Json::array();
  // Other rooms' entries are only counted: keep them small.
  for (int i = 0; i < 25100; ++i)
    view.push_back(i % 1000 == 0 || i >= 24999
                       ? Entry("Room A", "D" + std::to_string(i),
                               i >= 24999 ? "2024-03-04T10:00:00Z" : "2024-03-04T08:00:00Z",
                               "2024-03-04T11:00:00Z")
                       : Json{{"Name", "Other"}});
  server_.SetView(std::move(view));
  ASSERT_TRUE(Read(kRoomA));
  EXPECT_EQ(server_.ViewReads(), 250);
  TLog::Flush();
  EXPECT_EQ(log_.Texts(ltWarning, kDataSyncDomain),
            (std::vector<std::string>{
                "TDominoData.DoRetrieveDominoRestData - MAX_LOOPS reached",
                "TDominoData.DoRetrieveDominoRestData - Breaking retrieval operation"}));
  const std::vector<std::string> uids = Uids(kRoomA);
  EXPECT_EQ(uids.size(), 26u);  // D0, D1000 ... D24000, D24999; not D25000
  EXPECT_EQ(uids.back(), "D24999");
  const std::vector<std::string> debug = log_.Texts(ltDebug, kDataSyncDomain);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "DoRetrieveDominoRestData (24900-24999)  Found items: 100"),
            debug.end());
}

// A stop ends a paged reading: no further page is asked for and the room stays unread.
TEST_F(DominoDataTest, AStopEndsAPagedReadingAndTheRoomStaysUnread) {
  Json view = Json::array();
  for (int i = 0; i < 1000; ++i)
    view.push_back(
        Entry("Room A", "D" + std::to_string(i), "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z"));
  server_.SetView(std::move(view));
  auto token = std::make_shared<platform::CancelToken>();
  platform::SetRunCancelToken(token);
  server_.Http().InjectDelay("GET", FakeDominoServer::kViewPath, std::chrono::milliseconds(300), 1);
  std::thread stopper([&] {
    while (server_.Http().RequestCount() == 0)
      std::this_thread::yield();
    token->Cancel();
  });
  EXPECT_FALSE(Read(kRoomA, kRetrieveFailed));
  stopper.join();
  platform::SetRunCancelToken(nullptr);
  EXPECT_EQ(server_.Http().RequestCount(), 1u);
  std::shared_ptr<IhxRowset> table;
  EXPECT_FALSE(Data().TryGetRowset(kRoomA, table));
  // The fake finishes the abandoned answer before it goes.
  while (server_.ViewReads() == 0)
    std::this_thread::yield();
}

TEST_F(DominoDataTest, AViewWithoutPlaceholdersIsReadOnce) {
  WriteConfig({{"AppointmentView", FakeDominoServer::kViewPath}});
  Json view = Json::array();
  for (int i = 0; i < 150; ++i)
    view.push_back(
        Entry("Room A", "D" + std::to_string(i), "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z"));
  server_.SetView(std::move(view));
  ASSERT_TRUE(Read(kRoomA));
  EXPECT_EQ(server_.ViewReads(), 1);
  EXPECT_EQ(server_.Http().LastRequest().Target, FakeDominoServer::kViewPath);
  EXPECT_EQ(Uids(kRoomA).size(), 150u);
}

TEST_F(DominoDataTest, RequestsCarryBasicCredentials) {
  server_.Http().RequireBasic("svc@example.com", "secret");
  server_.AddViewEntry(Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z"));
  EXPECT_TRUE(Read(kRoomA));
  server_.Http().RequireBasic("svc@example.com", "other");
  clock_->AdvanceMs(30000);
  EXPECT_FALSE(Read(kRoomA, kRetrieveFailed));
  TLog::Flush();
  const std::vector<std::string> errors = log_.Texts(ltError, kDataSyncDomain);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "TDominoData.DoRetrieveDominoRestData");
  EXPECT_EQ(errors[3],
            "Cannot retrieve rest data from Domino server '" + server_.HostAndPort() + "'");
  EXPECT_EQ(Uids(kRoomA), std::vector<std::string>{"D1"});  // the stored table stays
}

TEST_F(DominoDataTest, AnAnswerThatIsNoArrayFailsTheReading) {
  server_.Http().Reply("GET", FakeDominoServer::kViewPath, 200, R"({"error":"x"})");
  EXPECT_FALSE(Read(kRoomA, kRetrieveFailed));
  TLog::Flush();
  EXPECT_EQ(log_.Texts(ltError, kDataSyncDomain).at(0),
            "DoRetrieveDominoRestData (0-100) json result is not an array");
}

TEST_F(DominoDataTest, ZeroLengthEntriesNeverShowAndABadDateLeavesOutOnlyItsEntry) {
  Json view = Json::array({
      Entry("Room A", "D1", "2024-03-04T06:00:00Z", "2024-03-04T06:00:00Z"),
      Entry("Room A", "D2", "2024-03-04T12:00:00Z", "2024-03-04T12:00:00Z"),
      Entry("Room A", "D3", "2024-03-04T13:00:00Z", "2024-03-04T14:00:00Z"),
      Entry("Room B", "D4", "2024-03-04T13:00:00Z", "2024-03-04T14:00:00Z"),
      Entry("Room B", "D5", "2024-03-04T13:00:00Z", "2024-03-04:14:00:00Z"),
      Entry("Room B", "D6", "0000-03-04T13:00:00Z", "2024-03-04T14:00:00Z"),
      Entry("Room B", "D7", "2024-03-04T15:00:00Z", "2024-03-04T14:00:00Z"),
      Entry("Room B", "D8", "2024-03-04T15:00:00Z", "2024-03-04T16:00:00Z"),
  });
  server_.SetView(view);
  ASSERT_TRUE(Read(kRoomA));
  EXPECT_EQ(Uids(kRoomA), std::vector<std::string>{"D3"});
  TLog::Flush();
  const std::vector<std::string> debug = log_.Texts(ltDebug, kDataSyncDomain);
  // Only the one in the past is reported.
  EXPECT_EQ(std::count(debug.begin(), debug.end(),
                       "Found appointment with identical start- and end datetime (04.03. 07:00). "
                       "This appointment will be ignored."),
            1);
  ASSERT_TRUE(Read(kRoomB));
  EXPECT_EQ(Uids(kRoomB), (std::vector<std::string>{"D4", "D8"}));
  TLog::Flush();
  EXPECT_EQ(
      log_.Texts(ltWarning, kDataSyncDomain),
      (std::vector<std::string>{
          "TDominoData.DoFetchData(Room B) - entry 'D5' left out: Invalid structure of "
          "datetime string: 2024-03-04:14:00:00Z",
          "TDominoData.DoFetchData(Room B) - entry 'D6' left out: Invalid structure of "
          "datetime string: 0000-03-04T13:00:00Z",
          "TDominoData.DoFetchData(Room B) - entry 'D7' left out: it ends before it starts"}));
  // Further rounds, with the view read again and without, say it no more; once an entry is
  // mended that is said once.
  for (int round = 2; round <= 3; ++round) {
    clock_->AdvanceMs(round == 2 ? 0 : 30000);
    EXPECT_FALSE(Read(kRoomB));
  }
  TLog::Flush();
  EXPECT_EQ(log_.Texts(ltWarning, kDataSyncDomain).size(), 3u);
  view[4] = Entry("Room B", "D5", "2024-03-04T13:00:00Z", "2024-03-04T14:00:00Z");
  server_.SetView(view);
  clock_->AdvanceMs(30000);
  EXPECT_TRUE(Read(kRoomB));
  EXPECT_FALSE(Read(kRoomB));
  TLog::Flush();
  EXPECT_EQ(log_.Texts(ltWarning, kDataSyncDomain).size(), 3u);
  std::vector<std::string> ended = log_.Texts(ltHint, kDataSyncDomain);
  std::erase_if(ended, [](const std::string& line) { return !line.starts_with("No longer"); });
  EXPECT_EQ(ended, std::vector<std::string>{
                       "No longer so: TDominoData.DoFetchData(Room B) - entry 'D5' left out: "
                       "Invalid structure of datetime string: 2024-03-04:14:00:00Z"});
}

// A server that answers every page of the view whole, ignoring start and count: a page of more
// entries than asked for fails the reading at once, pages within that size once their bytes pass
// the bound. A room of more bookings than it may hold fails too. Each with one error, and the
// room keeps its table.
TEST_F(DominoDataTest, AReadingIsBoundedInEntriesPerPageInBytesAndInRowsPerRoom) {
  server_.AddViewEntry(Entry("Room A", "K1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z"));
  ASSERT_TRUE(Read(kRoomA));
  const auto view = [](int entries, const std::string& subject) {
    Json all = Json::array();
    for (int i = 0; i < entries; ++i)
      all.push_back(Entry("Room A", "D" + std::to_string(i), "2024-03-04T10:00:00Z",
                          "2024-03-04T11:00:00Z", "", subject));
    return all;
  };
  const Json bigPage = view(TDominoRestData::kPageSize, std::string(170000, 'x'));
  const int pagesWithinBound = static_cast<int>(kMaxReadingBytes / bigPage.dump().size());
  const struct {
    Json view;
    const char* viewPath;
    std::string error;
    int reads;
  } cases[] = {
      {view(TDominoRestData::kPageSize + 1, "S"), nullptr,
       "TDominoData.DoRetrieveDominoRestData - a page holds 101 entries where 100 were asked "
       "for; the appointment view is not read",
       1},
      {bigPage, nullptr,
       "TDominoData.DoRetrieveDominoRestData - the answers pass 33554432 bytes together; the "
       "appointment view is not read",
       pagesWithinBound + 1},
      {view(kMaxReadingRows + 1, "S"), FakeDominoServer::kViewPath,
       "TDominoData.DoFetchData(Room A) - 20001 bookings, more than the 20000 a room may hold; "
       "the room is not read",
       1},
  };
  server_.SetPagingIgnored(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.viewPath) {
      data_.reset();
      WriteConfig({{"AppointmentView", c.viewPath}});
      server_.SetView(
          Json::array({Entry("Room A", "K1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z")}));
      ASSERT_TRUE(Read(kRoomA));
    }
    server_.SetView(c.view);
    const int readsBefore = server_.ViewReads();
    clock_->AdvanceMs(30000);
    log_.Clear();
    EXPECT_FALSE(Read(kRoomA, kRetrieveFailed));
    TLog::Flush();
    const std::vector<std::string> errors = log_.Texts(ltError, kDataSyncDomain);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], c.error);
    EXPECT_EQ(server_.ViewReads() - readsBefore, c.reads);
    EXPECT_EQ(Uids(kRoomA), std::vector<std::string>{"K1"});
  }
}

// ---- Creating, shortening, extending ------------------------------------------------------------

TEST_F(DominoDataTest, CreatingPostsTheEventAndStoresAPendingRow) {
  Read(kRoomA);
  std::string uid;
  ASSERT_EQ(
      Data().CreateAppointment(kRoomA, Local(10, 0), Local(11, 30), " Meeting ", "", nullptr, uid),
      kPending);
  EXPECT_EQ(uid, "EV-1");
  const std::vector<std::string> bodies = server_.PostedBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            R"({"events":[{"summary":"Meeting","location":"","description":"Meeting",)"
            R"("start":{"date":"2024-03-04","time":"09:00:00","utc":true},)"
            R"("end":{"date":"2024-03-04","time":"10:30:00","utc":true},)"
            R"("organizer":{"email":"svc@example.com"},)"
            R"("attendees":[{"role":"req-participant","userType":"room","status":"needs-action",)"
            R"("rsvp":true,"email":"room.a@example.com"}]}]})");
  const testsupport::FakeRequest request = server_.Http().LastRequest();
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("Accept"), "application/json");
  std::shared_ptr<IhxRowset> rows = Data().GetRowset(kRoomA);
  ASSERT_EQ(rows->Count(), 1);
  EXPECT_EQ(rows->Row(0).GetColumnAsString("UID"), "EV-1");
  EXPECT_EQ(rows->Row(0).GetColumnAsString("TempID"), "EV-1");
  EXPECT_EQ(rows->Row(0).GetColumnAsString("Subject"), "Meeting");
  EXPECT_EQ(rows->Row(0).GetColumnAsString("Organizer"), "svc@example.com");
  EXPECT_EQ(Data().CheckInAppointment(kRoomA, "EV-1", nullptr), -1);
}

TEST_F(DominoDataTest, AnAnswerWithoutIdFailsAndStoresNothing) {
  Read(kRoomA);
  server_.SetAnswerWithoutId(true);
  std::string uid = "x";
  EXPECT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid), kCreateFailed);
  EXPECT_EQ(uid, "");
  EXPECT_EQ(Data().GetRowset(kRoomA)->Count(), 0);
  TLog::Flush();
  const std::vector<std::string> errors = log_.Texts(ltError, kWebsocketDomain);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "TDominoData.CreateAppointment('room.a@example.com', 04.03.2024 10:00, "
            "04.03.2024 11:00, 'Meeting')");
  EXPECT_EQ(errors[1], "Exception.Msg: Cannot parse field 'id' from REST response (Exception)");
}

TEST_F(DominoDataTest, ShorteningToZeroLengthDeletesAndTheViewCannotBringItBackForAnHour) {
  server_.AddViewEntry(Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1"));
  Read(kRoomA);
  EXPECT_EQ(Data().ExtendAppointment(7, "T1", Local(9, 0), Local(9, 0)), kExtendDone);
  EXPECT_EQ(server_.DeletedIds(), std::vector<std::string>{"T1"});
  EXPECT_TRUE(server_.PostedBodies().empty());
  EXPECT_TRUE(Uids(kRoomA).empty());

  clock_->AdvanceMs(59 * 60000);  // the view still lists it
  Read(kRoomA);
  EXPECT_TRUE(Uids(kRoomA).empty());
  clock_->AdvanceMs(60000);
  EXPECT_TRUE(Read(kRoomA));
  EXPECT_EQ(Uids(kRoomA), std::vector<std::string>{"D1"});
}

TEST_F(DominoDataTest, ShorteningRecreatesTheBookingPendingAgain) {
  server_.AddViewEntry(
      Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1", "Review"));
  Read(kRoomA);
  EXPECT_EQ(Data().ExtendAppointment(kRoomA, "T1", Local(9, 0), Local(9, 30), nullptr),
            kExtendDone);
  EXPECT_EQ(server_.DeletedIds(), std::vector<std::string>{"T1"});
  const std::vector<std::string> bodies = server_.PostedBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json body = Json::parse(bodies[0]);
  EXPECT_EQ(body["events"][0]["summary"], "Review");
  EXPECT_EQ(body["events"][0]["end"]["time"], "08:30:00");
  std::shared_ptr<IhxRowset> rows = Data().GetRowset(kRoomA);
  ASSERT_EQ(rows->Count(), 1);
  EXPECT_EQ(rows->Row(0).GetColumnAsString("UID"), "EV-1");
  EXPECT_EQ(rows->Row(0).GetColumnAsString("Organizer"), "Org");
  EXPECT_EQ(rows->Row(0).GetColumnAsDateTime("Finish"), Local(9, 30));
}

// Berlin's autumn change (03:00 summer time is 02:00 winter time at 01:00Z): each booking is read
// and extended by its instants, though the wall clock may end before it starts or show the second
// pass of the repeated hour as the first.
struct TAutumnExtend {
  const char* Start;  // the view's, UTC
  const char* End;
  int LocalStart[2], LocalFinish[2];  // as read: hour, minute
  int NewFinish[2];                   // the display's, local
  const char* PostedStart;            // the replacement's, UTC
  const char* PostedEnd;
};

void PrintTo(const TAutumnExtend& c, std::ostream* os) { *os << c.Start << "-" << c.End; }

class DominoAutumnExtendTest : public DominoDataTest,
                               public ::testing::WithParamInterface<TAutumnExtend> {};

TEST_P(DominoAutumnExtendTest, ABookingAcrossTheAutumnHourIsReadAndExtendedByItsInstants) {
  const TAutumnExtend& c = GetParam();
  const auto at = [](const int(&AValue)[2]) {
    return EncodeDateTime(2027, 10, 31, AValue[0], AValue[1], 0, 0);
  };
  clock_->SetUtc(EncodeDateTime(2027, 10, 31, 0, 50, 0, 0));
  server_.AddViewEntry(Entry("Room A", "D1", c.Start, c.End, "T1", "Review"));
  ASSERT_TRUE(Read(kRoomA));
  std::shared_ptr<IhxRowset> rows = Data().GetRowset(kRoomA);
  ASSERT_EQ(rows->Count(), 1);
  EXPECT_EQ(rows->Row(0).GetColumnAsDateTime("Start"), at(c.LocalStart));
  EXPECT_EQ(rows->Row(0).GetColumnAsDateTime("Finish"), at(c.LocalFinish));

  EXPECT_EQ(
      Data().ExtendAppointment(kRoomA, "T1", at(c.LocalStart), at(c.NewFinish), nullptr),
      kExtendDone);
  const std::vector<std::string> bodies = server_.PostedBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json event = Json::parse(bodies[0])["events"][0];
  EXPECT_EQ(event["start"]["time"], std::string(c.PostedStart));
  EXPECT_EQ(event["end"]["time"], std::string(c.PostedEnd));
  EXPECT_EQ(Uids(kRoomA), std::vector<std::string>{"EV-1"});
}

INSTANTIATE_TEST_SUITE_P(
    Berlin, DominoAutumnExtendTest,
    ::testing::Values(
        // 02:55 summer time to 02:25 winter time, extended to 02:40 winter time: a replacement,
        // not a shortening to nothing.
        TAutumnExtend{"2027-10-31T00:55:00Z", "2027-10-31T01:25:00Z", {2, 55}, {2, 25}, {2, 40},
                      "00:55:00", "01:40:00"},
        // Wholly in the second pass, ended early: the replacement stays in that pass.
        TAutumnExtend{"2027-10-31T01:05:00Z", "2027-10-31T01:25:00Z", {2, 5}, {2, 25}, {2, 10},
                      "01:05:00", "01:10:00"}));

TEST_F(DominoDataTest, UnknownBookingsAndRoomsAreNotFound) {
  server_.AddViewEntry(Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z"));
  EXPECT_EQ(Data().ExtendAppointment(kRoomA, "T1", Local(9, 0), Local(9, 30), nullptr),
            kExtendNotFound);  // no table yet
  Read(kRoomA);
  EXPECT_EQ(Data().ExtendAppointment(kRoomA, "T9", Local(9, 0), Local(9, 30), nullptr),
            kExtendNotFound);
  // A booking made elsewhere has no TempID; an empty id must not find it.
  EXPECT_EQ(Data().ExtendAppointment(kRoomA, "", Local(9, 0), Local(9, 30), nullptr),
            kExtendNotFound);
  EXPECT_EQ(Data().ExtendAppointment(int64_t{42}, "T1", Local(9, 0), Local(9, 30)), kExtendError);
  EXPECT_TRUE(server_.DeletedIds().empty());
}

TEST_F(DominoDataTest, AFailedRecreationBringsTheOriginalBack) {
  server_.AddViewEntry(
      Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1", "Review"));
  Read(kRoomA);
  server_.Http().InjectStatus("POST", FakeDominoServer::EventsPath(), 500, "", 1);
  EXPECT_EQ(Data().ExtendAppointment(kRoomA, "T1", Local(9, 0), Local(10, 30), nullptr),
            kExtendError);
  const std::vector<std::string> bodies = server_.PostedBodies();
  ASSERT_EQ(bodies.size(), 1u);  // the failed one never reached the route
  const Json body = Json::parse(bodies[0]);
  EXPECT_EQ(body["events"][0]["start"]["time"], "08:00:00");
  EXPECT_EQ(body["events"][0]["end"]["time"], "09:00:00");
  std::shared_ptr<IhxRowset> rows = Data().GetRowset(kRoomA);
  ASSERT_EQ(rows->Count(), 1);
  EXPECT_EQ(rows->Row(0).GetColumnAsString("TempID"), "EV-1");
  EXPECT_EQ(rows->Row(0).GetColumnAsString("Subject"), "Review");
  EXPECT_EQ(rows->Row(0).GetColumnAsDateTime("Start"), Local(9, 0));
}

// A booking that cannot be created again at once is owed: named in the log, shown in the
// service's status and said on standard error until the next reading of the view creates it.
TEST_F(DominoDataTest, ABookingThatCannotBeCreatedAgainIsShownAndCreatedByTheNextReading) {
  const struct {
    const char* name;
    bool rejected;  // else the replacement's POST fails too
  } cases[] = {
      {"the replacement and the booking put back at once are refused", false},
      {"the booking put back after a rejection is refused", true},
  };
  const std::string problem = "1 Domino booking(s) deleted by an extend are not yet created again";
  const auto listed = [&] { return Problems(problem); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetView(Json::array(
        {Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1", "Review")}));
    clock_->AdvanceMs(3600 * 1000);
    Read(kRoomA);
    server_.QueueCreationIds({"EV-R" + std::to_string(&c - cases)});
    testing::internal::CaptureStderr();
    if (c.rejected) {
      ASSERT_EQ(Data().ExtendAppointment(kRoomA, "T1", Local(9, 0), Local(10, 30), nullptr),
                kExtendDone);
      server_.ScriptConfirmation("EV-R1", "R", 1, "DOC-R");
      server_.Http().InjectStatus("POST", FakeDominoServer::EventsPath(), 503, "", 1);
      clock_->AdvanceMs(60 * 1000);
      Read(kRoomA);
    } else {
      server_.Http().InjectStatus("POST", FakeDominoServer::EventsPath(), 500, "", 2);
      EXPECT_EQ(Data().ExtendAppointment(kRoomA, "T1", Local(9, 0), Local(10, 30),
                                         TValidToken::Create(4, "k")),
                kExtendError);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(problem), std::string::npos) << said;
    EXPECT_EQ(listed(), 1);
    TLog::Flush();
    const std::vector<std::string> errors = log_.Texts(ltError, kWebsocketDomain);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "TDominoData.ExtendAppointment: booking not yet put back: '" + kRoomA +
                                 "', 04.03.2024 09:00, 04.03.2024 10:00, 'Review'");
    const size_t before = server_.PostedBodies().size();

    clock_->AdvanceMs(60 * 1000);
    Read(kRoomA);
    clock_->AdvanceMs(60 * 1000);
    Read(kRoomA);
    Data().JoinConfirmationWaits();
    const std::vector<std::string> bodies = server_.PostedBodies();
    ASSERT_EQ(bodies.size(), before + 1) << "created by the next reading, once";
    const Json original = Json::parse(bodies.back());
    EXPECT_EQ(original["events"][0]["start"]["time"], "08:00:00");
    EXPECT_EQ(original["events"][0]["end"]["time"], "09:00:00");
    EXPECT_EQ(listed(), 0);
  }
}

// An extend deletes the booking and creates its replacement, which stays pending until the
// server decides: a rejected replacement brings the booking back as it was, once, whoever finds
// the rejection: the confirmation wait, a display's status request (also while the wait's own
// check is under way), or the poll once nobody waits any more (the display left, or the service
// restarted before the server decided). A run that ends at once (a crash) while the replacement
// or the booking put back is at the server leaves a file from which the next run puts the
// booking back once. The booking put back is answered for a day like every id made here, and it
// is awaited for the display that extended while that display is there.
TEST_F(DominoDataTest, ARejectedReplacementBringsTheOriginalBack) {
  enum class Finder {
    Wait,
    Status,
    StatusWhileTheWaitChecks,
    PollAfterTheDisplayLeft,
    PollAfterARestart,
    StartAfterACrashWhileTheReplacementIsPosted,
    StartAfterACrashWhileThePutBackIsPosted,
  };
  const struct {
    const char* name;
    Finder finder;
    bool displayHears;  // of the booking put back
  } cases[] = {
      {"found by the wait", Finder::Wait, true},
      {"found by a status request", Finder::Status, false},
      {"found by a status request while the wait checks", Finder::StatusWhileTheWaitChecks, true},
      {"found by the poll after the display left", Finder::PollAfterTheDisplayLeft, false},
      {"found by the poll after a restart", Finder::PollAfterARestart, false},
      {"a crash while the replacement is posted",
       Finder::StartAfterACrashWhileTheReplacementIsPosted, false},
      {"a crash while the booking put back is posted",
       Finder::StartAfterACrashWhileThePutBackIsPosted, false},
  };
  // The run ends when AAtTheServer holds a POST: the file is as it was then, and the server
  // has deleted the booking.
  const auto crashWhile = [this](std::function<void()> AAtTheServer) {
    const std::string file = Data().IdMapFileName();
    server_.Http().InjectHold("POST", FakeDominoServer::EventsPath(), 1);
    std::thread run(std::move(AAtTheServer));
    const bool held = server_.Http().AwaitHeld(1);
    const std::string atTheCrash = platform::ReadFileBytes(file);
    server_.Http().ReleaseHeld();
    run.join();
    ASSERT_TRUE(held);
    Data().JoinConfirmationWaits();
    data_.reset();
    platform::ReplaceFileAtomically(file, atTheCrash);
    server_.SetView(Json::array());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetView(Json::array(
        {Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1", "Review")}));
    clock_->AdvanceMs(3600 * 1000);  // the view is read again, T1 no longer hidden
    Read(kRoomA);
    ASSERT_EQ(Uids(kRoomA, "TempID"), std::vector<std::string>{"T1"});
    const size_t posted = server_.PostedBodies().size();
    const std::string putBack = "EV-P" + std::to_string(&c - cases);
    server_.QueueCreationIds({"EV-R", putBack});
    // The server decides when the case says so; until then the replacement is pending.
    server_.ScriptConfirmation("EV-R", "R", 1'000'000, "DOC-R");
    const auto decide = [this] { server_.ScriptConfirmation("EV-R", "R", 1, "DOC-R"); };
    const auto expectRejected = [this] {
      std::string answer;
      ASSERT_TRUE(Data().TryGetAppointmentStatus(7, "EV-R", answer));
      EXPECT_EQ(answer, R"({"pending-id":"EV-R","ID":"DOC-R","status":"Rejected"})");
    };
    std::shared_ptr<IValidToken> token = TValidToken::Create(4, "k");
    if (c.finder == Finder::Wait || c.finder == Finder::Status) decide();
    if (c.finder == Finder::Status) token->Expire();  // the wait ends at once
    if (c.finder == Finder::StatusWhileTheWaitChecks)
      server_.Http().InjectHold("GET", "/confirm/EV-R", 1);
    const auto extend = [&] {
      EXPECT_EQ(Data().ExtendAppointment(kRoomA, "T1", Local(9, 0), Local(10, 30), token),
                kExtendDone);
    };
    if (c.finder == Finder::StartAfterACrashWhileTheReplacementIsPosted) {
      token->Expire();  // what the run would do after the crash does not happen
      crashWhile(extend);
    } else if (c.finder == Finder::StartAfterACrashWhileThePutBackIsPosted) {
      token->Expire();
      extend();
      Data().JoinConfirmationWaits();
      decide();
      clock_->AdvanceMs(60 * 1000);
      crashWhile([&] { Read(kRoomA); });
      // The server made the booking put back, and lists it.
      server_.SetView(Json::array({Entry("Room A", "DOC-P", "2024-03-04T08:00:00Z",
                                         "2024-03-04T09:00:00Z", putBack, "Review")}));
    } else {
      extend();
    }
    switch (c.finder) {
      case Finder::Wait:
        break;
      case Finder::Status:
        Data().JoinConfirmationWaits();
        expectRejected();
        break;
      case Finder::StatusWhileTheWaitChecks:
        // The wait's check is answered "pending" as the server decides; the display asks then.
        ASSERT_TRUE(server_.Http().AwaitHeld(1));
        decide();
        expectRejected();
        server_.Http().ReleaseHeld();
        break;
      case Finder::PollAfterTheDisplayLeft:
        token->Expire();
        Data().JoinConfirmationWaits();
        decide();
        clock_->AdvanceMs(60 * 1000);
        Read(kRoomA);
        break;
      case Finder::PollAfterARestart:
        data_.reset();  // the wait ends with the run
        decide();
        Read(kRoomA);
        break;
      case Finder::StartAfterACrashWhileTheReplacementIsPosted:
      case Finder::StartAfterACrashWhileThePutBackIsPosted:
        decide();
        // What the ended run posted may still land, and a view may list it late, or only once
        // the server decided: the start looks for it at two readings, and until the slowest
        // decision has passed, before it posts anything.
        for (int i = 0; i <= TDominoData::kUnknownWaitMinutes + 1; ++i) {
          Read(kRoomA);
          clock_->AdvanceMs(60 * 1000);
        }
        break;
    }
    Data().JoinConfirmationWaits();
    const std::vector<std::string> bodies = server_.PostedBodies();
    ASSERT_EQ(bodies.size(), posted + 2) << "the replacement, then the original again";
    const Json original = Json::parse(bodies.back());
    EXPECT_EQ(original["events"][0]["summary"], "Review");
    EXPECT_EQ(original["events"][0]["start"]["time"], "08:00:00");
    EXPECT_EQ(original["events"][0]["end"]["time"], "09:00:00");
    EXPECT_EQ(Json::parse(bodies[posted])["events"][0]["end"]["time"], "09:30:00");
    // Once only: another answer of the server, to a display or to the poll, changes nothing.
    // (A replacement whose id the crash took was never handed to anyone.)
    if (c.finder != Finder::StartAfterACrashWhileTheReplacementIsPosted) expectRejected();
    clock_->AdvanceMs(60 * 1000);
    Read(kRoomA);
    Data().JoinConfirmationWaits();
    EXPECT_EQ(server_.PostedBodies().size(), posted + 2);
    // The reading did not list the booking put back: its id is answered all the same.
    std::string answer;
    EXPECT_TRUE(Data().TryGetAppointmentStatus(7, putBack, answer));
    EXPECT_EQ(answer, R"({"pending-id":")" + putBack + R"(","ID":"","status":"Pending"})");
    const std::vector<std::string> sent = Sent();
    const bool heard = std::any_of(sent.begin(), sent.end(), [&](const std::string& text) {
      return text.find("getAppointmentStatus(" + putBack + ")") != std::string::npos;
    });
    EXPECT_EQ(heard, c.displayHears);
  }
  const std::vector<std::string> sent = Sent();
  EXPECT_NE(
      std::find(
          sent.begin(), sent.end(),
          R"j({"cmd":"getAppointmentStatus(EV-R)","result":{"pending-id":"EV-R","ID":"DOC-R","status":"Rejected"}})j"),
      sent.end())
      << "the display hears of the rejection";
}

TEST_F(DominoDataTest, AFailedDeleteKeepsTheBooking) {
  server_.AddViewEntry(Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1"));
  Read(kRoomA);
  server_.Http().InjectStatus("DELETE", FakeDominoServer::EventsPath() + "/T1", 503);
  EXPECT_EQ(Data().ExtendAppointment(kRoomA, "T1", Local(9, 0), Local(9, 30), nullptr),
            kExtendError);
  EXPECT_EQ(Uids(kRoomA), std::vector<std::string>{"D1"});
  EXPECT_TRUE(server_.PostedBodies().empty());
}

// An extend of a replacement the server has not decided on replaces the booking the server
// accepted last: when both replacements are rejected, that booking comes back as it was.
TEST_F(DominoDataTest, ExtendingAnUndecidedReplacementKeepsTheAcceptedBookingToPutBack) {
  server_.AddViewEntry(
      Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T08:20:00Z", "T1", "Review"));
  Read(kRoomA);
  server_.QueueCreationIds({"EV-R1", "EV-R2"});
  ASSERT_EQ(Data().ExtendAppointment(kRoomA, "T1", Local(9, 0), Local(9, 55), nullptr),
            kExtendDone);
  ASSERT_EQ(Data().ExtendAppointment(kRoomA, "EV-R1", Local(9, 0), Local(9, 50), nullptr),
            kExtendDone);
  server_.ScriptConfirmation("EV-R1", "R", 1, "DOC-R1");
  server_.ScriptConfirmation("EV-R2", "R", 1, "DOC-R2");
  for (int i = 0; i < 2; ++i) {
    clock_->AdvanceMs(60 * 1000);
    Read(kRoomA);
  }
  Data().JoinConfirmationWaits();
  EXPECT_EQ(server_.DeletedIds(), (std::vector<std::string>{"T1", "EV-R1"}));
  const std::vector<std::string> bodies = server_.PostedBodies();
  ASSERT_EQ(bodies.size(), 3u) << "two replacements, then the booking accepted";
  const Json original = Json::parse(bodies.back());
  EXPECT_EQ(original["events"][0]["start"]["time"], "08:00:00");
  EXPECT_EQ(original["events"][0]["end"]["time"], "08:20:00");
}

// An extend deletes nothing that the id map cannot bring back: while its file cannot be
// written, or at the bound of the undecided replacements it keeps. The service's status says
// so, and extends are taken again once that ends.
TEST_F(DominoDataTest, AnExtendDeletesNothingThatTheIdMapCannotBringBack) {
  const std::string file = dir_.File(TIdMapping::kFileName);
  const auto writeReplacements = [&](size_t count) {
    TIdMapping::TReplacements replacements;
    for (size_t i = 0; i < count; ++i)
      replacements.emplace_back("EV-" + std::to_string(i), Replaced(clock_->UtcNow()));
    platform::ReplaceFileAtomically(file, TIdMapping::Serialize({}, {}, replacements));
  };
  const struct {
    const char* name;
    std::function<void()> block, unblock;
    std::string problem;
  } cases[] = {
      {"the id map cannot be written", [&] { std::filesystem::create_directory(file); },
       [&] { std::filesystem::remove(file); },
       "The Domino id map '" + file + "' cannot be written ("},
      {"the bound of the replacements kept", [&] { writeReplacements(TIdMapping::kMaxIssuedIds); },
       [&] { writeReplacements(TIdMapping::kMaxIssuedIds - 1); },
       "The Domino back end keeps 10000 bookings replaced by extends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data_.reset();
    std::filesystem::remove(file);
    c.block();
    server_.SetView(
        Json::array({Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1")}));
    Read(kRoomA);
    const size_t deleted = server_.DeletedIds().size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Data().ExtendAppointment(kRoomA, "T1", Local(9, 0), Local(10, 30), nullptr),
              kExtendError);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server_.DeletedIds().size(), deleted);
    EXPECT_EQ(Problems(c.problem), 1) << said;

    testing::internal::CaptureStderr();
    data_.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("lost"), std::string::npos)
        << "nothing was deleted";
    c.unblock();
    Read(kRoomA);
    EXPECT_EQ(Data().ExtendAppointment(kRoomA, "T1", Local(9, 0), Local(10, 30), nullptr),
              kExtendDone);
    EXPECT_EQ(Problems(c.problem), 0);
  }
}

TEST_F(DominoDataTest, TheDumpIsAnsiWithCrLf) {
  server_.AddViewEntry(
      Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1", "Caf\xC3\xA9"));
  Read(kRoomA);
  const std::string file = dir_.File("dump.csv");
  Data().SaveToFile(kRoomA, file);
  const std::string bytes = platform::ReadFileBytes(file);
  EXPECT_NE(bytes.find("Caf\xE9"), std::string::npos);
  EXPECT_NE(bytes.find("\r\n"), std::string::npos);
  EXPECT_EQ(bytes.find("UID"), bytes.find_first_not_of('"')) << bytes;
}

// ---- Confirmation checks ------------------------------------------------------------------------

TEST_F(DominoDataTest, TheStatusOfABookingByIdFollowsTheConfirmationView) {
  struct Case {
    const char* name;
    std::function<void(FakeDominoServer&, const std::string&)> script;
    bool result;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"accepted",
       [](FakeDominoServer& s, const std::string& id) {
         s.ScriptConfirmation(id, " a ", 1, "DOC");
       },
       true, R"({"pending-id":"ID","ID":"DOC","status":"Accepted"})"},
      {"rejected",
       [](FakeDominoServer& s, const std::string& id) { s.ScriptConfirmation(id, "R", 1, "DOC"); },
       true, R"({"pending-id":"ID","ID":"DOC","status":"Rejected"})"},
      {"other",
       [](FakeDominoServer& s, const std::string& id) {
         s.ScriptConfirmation(id, " x ", 1, "DOC");
       },
       true, R"({"pending-id":"ID","ID":"DOC","status":"Unknown: 'x'"})"},
      {"empty", [](FakeDominoServer&, const std::string&) {}, true,
       R"({"pending-id":"ID","ID":"","status":"Pending"})"},
      {"404", [](FakeDominoServer& s, const std::string&) { s.SetNotFoundWhilePending(true); },
       true, R"({"pending-id":"ID","ID":"","status":"Pending"})"},
      {"not json",
       [](FakeDominoServer& s, const std::string& id) {
         s.Http().Reply("GET", std::string(FakeDominoServer::kConfirmPath) + id, 200, "<html>");
       },
       false, ""},
      {"not an array",
       [](FakeDominoServer& s, const std::string& id) {
         s.Http().Reply("GET", std::string(FakeDominoServer::kConfirmPath) + id, 200, "{}");
       },
       false, ""},
      {"transport",
       [](FakeDominoServer& s, const std::string& id) {
         s.Http().InjectClose("GET", std::string(FakeDominoServer::kConfirmPath) + id);
       },
       false, ""},
  };
  Read(kRoomA);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uid;
    ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid), kPending);
    c.script(server_, uid);
    std::string answer = "x";
    EXPECT_EQ(Data().TryGetAppointmentStatus(7, uid, answer), c.result);
    EXPECT_EQ(answer, platform::ReplaceAll(c.answer, "\"ID\",", "\"" + uid + "\","));
    server_.SetNotFoundWhilePending(false);
  }
}

TEST_F(DominoDataTest, OnlyIdsIssuedHereAreChecked) {
  server_.AddViewEntry(Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1"));
  Read(kRoomA);
  server_.Http().ClearRequests();
  std::string answer;
  EXPECT_FALSE(Data().TryGetAppointmentStatus(7, "foreign", answer));
  EXPECT_FALSE(Data().TryGetAppointmentStatus(7, "", answer));
  EXPECT_EQ(server_.Http().RequestCount(), 0u);
  // A row's TempID counts, and so does a temp id of the id map.
  EXPECT_TRUE(Data().TryGetAppointmentStatus(7, "T1", answer));
  Data().IdMapping().AddOrSet("D9", "T9");
  EXPECT_TRUE(Data().TryGetAppointmentStatus(7, "T9", answer));
  EXPECT_EQ(server_.Http().RequestCount(), 2u);
}

TEST_F(DominoDataTest, AnIdWithSlashAndQuestionMarkStaysOneSegment) {
  Read(kRoomA);
  server_.QueueCreationIds({"a/b?c=1"});
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid), kPending);
  server_.ScriptConfirmation(uid, "A", 1, "DOC");
  std::string answer;
  ASSERT_TRUE(Data().TryGetAppointmentStatus(7, uid, answer));
  EXPECT_EQ(server_.Http().LastRequest().RawPath, "/confirm/a%2Fb%3Fc=1");
  EXPECT_EQ(answer, R"({"pending-id":"a/b?c=1","ID":"DOC","status":"Accepted"})");

  EXPECT_EQ(Data().ExtendAppointment(kRoomA, uid, Local(10, 0), Local(10, 0), nullptr),
            kExtendDone);
  EXPECT_EQ(server_.Http().LastRequest().RawPath, FakeDominoServer::EventsPath() + "/a%2Fb%3Fc=1");
  EXPECT_EQ(server_.DeletedIds(), std::vector<std::string>{"a/b?c=1"});
}

TEST_F(DominoDataTest, TheListFormScansPagesAndPrimesTheIdMap) {
  WriteConfig({{"ConfirmationView", FakeDominoServer::ConfirmList()}});
  for (int i = 0; i < 150; ++i)
    server_.AddListConfirmation("L" + std::to_string(i), "other");
  server_.AddListConfirmation("D1", "T1");
  server_.SetView(
      Json::array({Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z")}));
  ASSERT_TRUE(Read(kRoomA));
  EXPECT_TRUE(Data().IdMapping().Prepared());
  EXPECT_EQ(Uids(kRoomA, "TempID"), std::vector<std::string>{"T1"});
  EXPECT_TRUE(platform::FileExists(Data().IdMapFileName()));

  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid), kPending);
  ExpectPendingThenAccepted(uid);
}

// ---- Confirmation waits -------------------------------------------------------------------------

TEST_F(DominoDataTest, WithoutConfirmationOnePendingPushFollowsAfterTwelveSeconds) {
  Read(kRoomA);
  const TDateTime started = clock_->UtcNow();
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid, TValidToken::Create(3, "10.0.0.3")),
            kPending);
  Data().JoinConfirmationWaits();
  const std::string expected =
      R"j({"cmd":"getAppointmentStatus(EV-1)","result":{"pending-id":"EV-1","ID":null,"status":"Pending"}})j";
  EXPECT_EQ(Sent(), std::vector<std::string>{expected});
  EXPECT_EQ(platform::MilliSecondsBetween(started, clock_->UtcNow()), 12000);
  EXPECT_EQ(server_.ChecksOf("EV-1"), 0);  // unscripted ids are not counted
  EXPECT_EQ(sender_.Await(1), std::vector<std::string>{"3:" + expected});
}

TEST_F(DominoDataTest, AnIdIsAnsweredForADayAfterItsWaitEnds) {
  Read(kRoomA);
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid, TValidToken::Create(3, "k")), kPending);
  Data().JoinConfirmationWaits();
  ASSERT_EQ(Sent().size(), 1u);
  // The next poll rebuilds the room from a view that does not list the booking yet.
  clock_->AdvanceMs(60 * 1000);
  Read(kRoomA);
  ASSERT_TRUE(Uids(kRoomA, "TempID").empty());
  ExpectPendingThenAccepted(uid);

  clock_->AdvanceMs(int64_t{TDominoData::kIssuedIdMinutes} * 60 * 1000);
  server_.Http().ClearRequests();
  std::string answer = "x";
  EXPECT_FALSE(Data().TryGetAppointmentStatus(7, uid, answer));
  EXPECT_EQ(answer, "");
  EXPECT_EQ(server_.Http().RequestCount(), 0u);
}

TEST_F(DominoDataTest, ExtendingAPendingBookingEndsTheWaitOfTheReplacedId) {
  Read(kRoomA);
  std::promise<void> parked, extended;
  waiter_->OnStep([&](int step) {
    if (step != 1) return;
    parked.set_value();
    extended.get_future().wait();
  });
  std::shared_ptr<IValidToken> token = TValidToken::Create(3, "k");
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid, token), kPending);
  parked.get_future().wait();
  EXPECT_EQ(Data().ExtendAppointment(kRoomA, uid, Local(10, 0), Local(11, 30), token), kExtendDone);
  extended.set_value();
  Data().JoinConfirmationWaits();
  EXPECT_EQ(server_.DeletedIds(), std::vector<std::string>{"EV-1"});
  EXPECT_EQ(Uids(kRoomA, "TempID"), std::vector<std::string>{"EV-2"});
  EXPECT_EQ(
      Sent(),
      std::vector<std::string>{
          R"j({"cmd":"getAppointmentStatus(EV-2)","result":{"pending-id":"EV-2","ID":null,"status":"Pending"}})j"});
}

TEST_F(DominoDataTest, AnAcceptedBookingIsPushedAndTakesItsDocumentId) {
  Read(kRoomA);
  server_.QueueCreationIds({"EV-A"});
  server_.ScriptConfirmation("EV-A", "A", 3, "DOC-A");
  // The view lists the booking once the server has confirmed it.
  waiter_->OnStep([this](int step) {
    if (step == 2)
      server_.AddViewEntry(
          Entry("Room A", "DOC-A", "2024-03-04T09:00:00Z", "2024-03-04T10:00:00Z"));
  });
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid, TValidToken::Create(4, "k")), kPending);
  Data().JoinConfirmationWaits();
  EXPECT_EQ(server_.ChecksOf("EV-A"), 3);
  EXPECT_EQ(
      Sent(),
      std::vector<std::string>{
          R"j({"cmd":"getAppointmentStatus(EV-A)","result":{"pending-id":"EV-A","ID":"DOC-A","status":"Accepted"}})j"});
  EXPECT_EQ(Data().IdMapping().GetTempId("DOC-A"), "EV-A");
  // Read again from the view: the document id, and the creation id as TempID from the map.
  EXPECT_EQ(Uids(kRoomA), std::vector<std::string>{"DOC-A"});
  EXPECT_EQ(Uids(kRoomA, "TempID"), std::vector<std::string>{"EV-A"});
  EXPECT_EQ(server_.ViewReads(), 2);
}

TEST_F(DominoDataTest, ARejectedBookingIsPushedAndRemoved) {
  Read(kRoomA);
  server_.QueueCreationIds({"EV-R"});
  server_.ScriptConfirmation("EV-R", "R", 1, "DOC-R");
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid, TValidToken::Create(4, "k")), kPending);
  Data().JoinConfirmationWaits();
  EXPECT_EQ(
      Sent(),
      std::vector<std::string>{
          R"j({"cmd":"getAppointmentStatus(EV-R)","result":{"pending-id":"EV-R","ID":"DOC-R","status":"Rejected"}})j"});
  EXPECT_TRUE(Uids(kRoomA).empty());
}

TEST_F(DominoDataTest, AWaitEndsSilentlyWhenTheDisplayDisconnectsOrTheCheckFails) {
  Read(kRoomA);
  std::shared_ptr<IValidToken> token = TValidToken::Create(5, "k");
  waiter_->OnStep([token](int step) {
    if (step == 3) token->Expire();
  });
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid, token), kPending);
  Data().JoinConfirmationWaits();
  EXPECT_EQ(waiter_->Steps(), 3);
  EXPECT_TRUE(Sent().empty());

  waiter_->OnStep(nullptr);
  server_.QueueCreationIds({"EV-X"});
  server_.Http().Reply("GET", "/confirm/EV-X", 200, "not json");
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid, TValidToken::Create(6, "k")), kPending);
  Data().JoinConfirmationWaits();
  EXPECT_EQ(waiter_->Steps(), 3);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DominoDataTest, FreeingTheBackEndDuringADelayedCheckEndsTheWait) {
  Read(kRoomA);
  server_.Http().InjectDelay("GET", "/confirm/EV-1", std::chrono::milliseconds(300));
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid, TValidToken::Create(7, "k")), kPending);
  data_.reset();  // joins the wait, then saves the id map
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(platform::FileExists(dir_.File(TIdMapping::kFileName)));
}

// The ids handed to displays are kept with the id map, in its file at once: after a restart,
// or a crash, the status of a booking made before it is still answered.
TEST_F(DominoDataTest, TheStatusOfABookingMadeBeforeARestartIsAnswered) {
  Read(kRoomA);
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid, TValidToken::Create(3, "k")), kPending);
  Data().JoinConfirmationWaits();
  TIdMapping saved(clock_);
  saved.LoadFromFile(Data().IdMapFileName());
  EXPECT_TRUE(saved.IsIssuedId(uid)) << "in the file before any restart";

  data_.reset();
  Read(kRoomA);  // the view does not list the pending booking
  ExpectPendingThenAccepted(uid);
}

// An id map that cannot be written: the display gets its booking's id all the same (the server
// has the booking), the service's status shows the problem while it lasts, and a later reading
// of the view writes the id once the file can be written again.
TEST_F(DominoDataTest, AnIdMapThatCannotBeWrittenIsShownAndWrittenByALaterReading) {
  const std::string file = dir_.File(TIdMapping::kFileName);
  std::filesystem::create_directory(file);  // nothing can replace it
  Read(kRoomA);
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid, TValidToken::Create(3, "k")), kPending);
  Data().JoinConfirmationWaits();
  const std::string problem = "The Domino id map '" + file + "' cannot be written (";
  const auto listed = [&] {
    const std::vector<std::string> problems = TServiceProblems::Instance().List();
    return std::count_if(problems.begin(), problems.end(), [&](const std::string& text) {
      return text.starts_with(problem) &&
             text.ends_with(
                 "): booking ids handed to displays are kept in memory only and lost "
                 "at the end");
    });
  };
  EXPECT_EQ(listed(), 1);

  std::filesystem::remove(file);
  clock_->AdvanceMs(60 * 1000);
  Read(kRoomA);
  EXPECT_EQ(listed(), 0);
  TIdMapping saved(clock_);
  saved.LoadFromFile(file);
  EXPECT_TRUE(saved.IsIssuedId(uid));
}

// Undecided replacements cost a reading little: the list form is read once for all of them,
// however many there are.
TEST_F(DominoDataTest, TheListFormIsReadOnceForAllUndecidedReplacements) {
  WriteConfig({{"ConfirmationView", FakeDominoServer::ConfirmList()}});
  for (int i = 0; i < 1000; ++i)
    server_.AddListConfirmation("L" + std::to_string(i), "other" + std::to_string(i));
  Read(kRoomA);
  for (int i = 0; i < 100; ++i)
    Data().IdMapping().AddReplaced("EV-" + std::to_string(i), Replaced(clock_->UtcNow()));
  server_.AddListConfirmation("DOC-7", "EV-7");
  server_.Http().ClearRequests();
  clock_->AdvanceMs(60 * 1000);
  Read(kRoomA);
  EXPECT_EQ(Paths(FakeDominoServer::kConfirmListPath).size(), 11u)
      << "ten full pages and the empty one after them";
  EXPECT_EQ(Data().IdMapping().ReplacedIds().size(), 99u) << "the accepted one is settled";
  EXPECT_EQ(Data().IdMapping().GetTempId("DOC-7"), "EV-7");
}

// Asked by id, a reading asks a share of many undecided replacements, those asked longest ago
// first, and writes no line for each: each is asked within a few readings however many the
// server decides meanwhile, and what a reading learns reaches the file in one save.
TEST_F(DominoDataTest, UndecidedReplacementsAreAskedLongestAgoFirstAndSavedOnceAReading) {
  Read(kRoomA);
  constexpr int kUndecided = 1000;
  constexpr size_t kAskedAReading = 100;
  for (int i = 0; i < kUndecided; ++i) {
    Data().IdMapping().AddReplaced("EV-" + std::to_string(i), Replaced(clock_->UtcNow()));
    // A third are accepted when first asked.
    if (i % 3 == 0)
      server_.ScriptConfirmation("EV-" + std::to_string(i), "A", 1, "DOC-" + std::to_string(i));
  }
  std::atomic<int> saves{0};
  const std::string file = Data().IdMapFileName();
  platform::SetDiskStepObserver([&](platform::DiskStep step, const std::string& path) {
    if (step == platform::DiskStep::Renamed && path == file) ++saves;
  });
  std::map<std::string, int> asks;
  for (int reading = 0; reading < 10; ++reading) {
    SCOPED_TRACE(reading);
    server_.Http().ClearRequests();
    clock_->AdvanceMs(60 * 1000);
    log_.Clear();
    saves = 0;
    Read(kRoomA);
    EXPECT_EQ(saves, 1);
    const std::vector<std::string> paths = Paths(FakeDominoServer::kConfirmPath);
    EXPECT_EQ(paths.size(), kAskedAReading);
    for (const std::string& path : paths)
      ++asks[path];
    TLog::Flush();
    const std::vector<std::string> hints = log_.Texts(ltHint, kDataSyncDomain);
    EXPECT_EQ(std::count_if(
                  hints.begin(), hints.end(),
                  [](const std::string& text) { return text.find("EV-") != std::string::npos; }),
              0);
  }
  platform::SetDiskStepObserver(nullptr);
  EXPECT_EQ(asks.size(), size_t{kUndecided}) << "each asked within ten readings";
  EXPECT_EQ(std::count_if(asks.begin(), asks.end(), [](const auto& A) { return A.second != 1; }), 0)
      << "and once";
  EXPECT_EQ(Data().IdMapping().ReplacedIds().size(), size_t{kUndecided - 334});
}

// A replacement the file brings from more than a day ago is neither asked about nor put back.
TEST_F(DominoDataTest, AReplacementADayOldInTheFileIsNeitherAskedAboutNorPutBack) {
  {
    TIdMapping earlier(clock_);
    earlier.AddReplaced("EV-NEW", Replaced(platform::IncMinute(clock_->UtcNow(), -1439)));
    earlier.AddReplaced("EV-OLD", Replaced(platform::IncMinute(clock_->UtcNow(), -1441)));
    earlier.SaveToFile(dir_.File(TIdMapping::kFileName));
  }
  server_.ScriptConfirmation("EV-NEW", "R", 1, "DOC-NEW");
  server_.ScriptConfirmation("EV-OLD", "R", 1, "DOC-OLD");
  Read(kRoomA);
  EXPECT_EQ(server_.ChecksOf("EV-OLD"), 0);
  EXPECT_EQ(server_.ChecksOf("EV-NEW"), 1);
  EXPECT_EQ(server_.PostedBodies().size(), 1u);
}

// The ids lost at the end are those made here that the file lacks; pairs the view taught are
// in the view again.
TEST_F(DominoDataTest, TheLostCountNamesOnlyTheIdsMadeHere) {
  std::filesystem::create_directory(dir_.File(TIdMapping::kFileName));
  Json view = Json::array();
  for (int i = 0; i < 51; ++i)
    view.push_back(Entry("Room A", "D" + std::to_string(i), "2024-03-04T10:00:00Z",
                         "2024-03-04T11:00:00Z", "T" + std::to_string(i)));
  server_.SetView(view);
  Read(kRoomA);
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(14, 0), Local(15, 0), uid), kPending);
  testing::internal::CaptureStderr();
  data_.reset();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("TandemiaService: 1 Domino booking id(s) lost: "), std::string::npos) << said;
}

// A back end that ended while the id map could not be written leaves its problem in the status;
// the next one takes it away once the file is written, with nothing of its own to write.
TEST_F(DominoDataTest, TheProblemOfAnEndedBackEndLeavesOnceTheMapIsWritten) {
  const std::string file = dir_.File(TIdMapping::kFileName);
  std::filesystem::create_directory(file);
  Read(kRoomA);
  std::string uid;
  ASSERT_EQ(Create(kRoomA, Local(10, 0), Local(11, 0), uid), kPending);
  testing::internal::CaptureStderr();
  data_.reset();
  testing::internal::GetCapturedStderr();
  const std::string problem = "The Domino id map '" + file + "' cannot be written (";
  EXPECT_EQ(Problems(problem), 1);

  std::filesystem::remove(file);
  Read(kRoomA);
  EXPECT_EQ(Problems(problem), 0);
}

TEST_F(DominoDataTest, TheIdMapSurvivesARestart) {
  server_.AddViewEntry(Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z", "T1"));
  Read(kRoomA);
  data_.reset();
  server_.SetView(
      Json::array({Entry("Room A", "D1", "2024-03-04T08:00:00Z", "2024-03-04T09:00:00Z")}));
  Read(kRoomA);
  EXPECT_EQ(Uids(kRoomA, "TempID"), std::vector<std::string>{"T1"});
}

}  // namespace
