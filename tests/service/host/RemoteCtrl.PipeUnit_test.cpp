/*
 * Tests the pipe daemon that answers remote-control requests. A request goes over a local socket
 * with a method, an uri, query values, an optional payload and a CmdID cookie, and each answer
 * comes back with a status, a JSON body and the cookie echoed. The fixture writes the
 * configuration into a temporary folder. Run reads the demonstration rooms, builds a no-op syncer
 * and a facade, and publishes the facade through the fixture's gate; StartPipe then hands the
 * daemon its context, starts it and connects the client. Tests that skip Run see the service
 * waiting, and TearDown takes the parts down in the reverse order of building.
 */
#include "service/host/RemoteCtrl.PipeUnit.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/hxPipe.Client.h"
#include "lib/hxRowset.h"
#include "platform/Event.h"
#include "platform/NetCode.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/config/TD.Configuration.h"
#include "service/config/TD.ServiceStatus.h"
#include "service/display/Data.Manager.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/TD.FileManager.h"
#include "service/sync/Sv2W.DataSyncer.h"
#include "support/FakeClock.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/PipeRoutesStations.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::EncodeDateTime;
using testsupport::FakeClock;
using testsupport::TempDir;

constexpr const char* kStations = testsupport::kPipeRoutesStations;

// A group reading that the test answers, late or never.
class GroupBackEnd : public TLocalData, public IGroupAppointmentsSource {
 public:
  using TLocalData::TLocalData;
  // Called by the daemon to start a group reading. It stores the ids and the continuation instead
  // of answering, so the test decides when an answer comes, or whether one comes at all. The lock
  // covers ids_ and continuation_, which the test thread reads, and a second call replaces the
  // first one's continuation.
  void AsyncRetrieveAppointments(const std::vector<int64_t>& ids, TDateTime, TDateTime,
                                 TGroupAppointmentsContinuation continuation) override {
    std::lock_guard lock(lock_);
    ids_ = ids;
    continuation_ = std::move(continuation);
    asked_.Set();
  }
  bool WaitAsked() { return asked_.Wait(10s); }
  void Answer() {
    TGroupAppointmentsContinuation continuation;
    {
      std::lock_guard lock(lock_);
      // The continuation is copied under the lock and called outside it, so a continuation that
      // calls back into this back end does not block on lock_.
      continuation = continuation_;
    }
    // An empty result with only the stat-id column is enough for the daemon to answer 200 with no
    // rows.
    auto rowset = CreateEmptyRowset();
    rowset->GetColDef().Add(dtInteger, "stat-id");
    continuation(*rowset);
  }
  std::vector<int64_t> Ids() {
    std::lock_guard lock(lock_);
    return ids_;
  }

 private:
  std::mutex lock_;
  std::vector<int64_t> ids_;
  TGroupAppointmentsContinuation continuation_;
  platform::Event asked_{true, false};
};

// An answer as the test sees it. Json parses the body anew on each call and throws on a body that
// is not JSON.
struct Answer {
  int Status = 0;
  std::string Body;
  std::string Cookie;
  std::string ContentEncoding;
  json Json() const { return json::parse(Body); }
};

class PipeRoutesTest : public testsupport::BerlinTimeTest {
 protected:
  void SetUp() override {
    clock_->SetUtc(EncodeDateTime(2024, 3, 4, 6, 0, 0, 0));
    TSingleton::FreeAll();
    // Every test starts on the file type; ExchangePipeRoutesTest rewrites the files afterwards.
    Configure("file");
  }
  void TearDown() override {
    // The daemon goes first, so no request reaches the facade while it is withdrawn. The facade is
    // then withdrawn from the gate before the facade, the syncer and the back end it depends on
    // are freed, in that order.
    daemon_.reset();
    // Only a run that published anything withdraws, because tests without Run never published.
    if (published_) gate_.Withdraw();
    facade_.reset();
    syncer_.reset();
    backEnd_.reset();
    TSingleton::FreeAll();
  }

  void Configure(const std::string& type) {
    // The mapping names a room under a different key for each type. For example, Configure("file")
    // writes {"mapping":[{"SvStatId":7,"FileName":"Room A"},{"SvStatId":9,"FileName":"Room B"}]}.
    const char* room = type == "exchange" ? "ExSmtpAddress" : "FileName";
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":")" + type + R"("}})");
    dir_.Write("primary.json", std::string(R"({"mapping":[{"SvStatId":7,")") + room +
                                   R"(":"Room A"},{"SvStatId":9,")" + room + R"(":"Room B"}]})");
    dir_.Write("stations.json", kStations);
    config_ = std::make_unique<TTDConfiguration>();
    config_->Load(dir_.Path(), clock_);
    config_->Stations()->LoadFromJsonFile();
    // The file manager the daemon shares follows the newly loaded service configuration.
    files_->SetServiceConfig(config_->Service());
    // The resources folder is made in advance, so image posts and listings have a folder to work
    // in.
    std::filesystem::create_directories(config_->Service()->GetResourcesPath());
  }

  // The run of a service without configuration errors: a facade on the demonstration data.
  void Run() {
    backEnd_ = std::make_unique<GroupBackEnd>(*config_->DataSyncer(), clock_);
    int error = 0;
    // Both rooms are read on the fake clock's day before the facade is built, so stations 7 and 9
    // have data when the first request comes.
    ASSERT_TRUE(backEnd_->RetrieveData("Room A", clock_->LocalNow(), error));
    ASSERT_TRUE(backEnd_->RetrieveData("Room B", clock_->LocalNow(), error));
    syncer_ = std::make_unique<TDataSyncerNoop>(*config_,
                                                std::vector<TPrimaryData*>{backEnd_.get()}, clock_);
    facade_ = std::make_shared<TDataManager>(*syncer_, config_->Service(), clock_);
    gate_.Publish(facade_);
    published_ = true;
    // Without the running status the data routes answer 503, as the waiting test shows.
    config_->Status()->SetCurrentStatus(csRunning);
  }

  // groupTimeout limits how long a group reading may stay unanswered before the daemon answers by
  // itself; the late-reading test passes 200 ms.
  void StartPipe(platform::Milliseconds groupTimeout = 10s) {
    TPipeRouteContext context;
    context.RSConfig = config_.get();
    // A restart request only sets restart_, which the restart test checks.
    context.RequestRestart = [this] { restart_.Set(); };
    context.DataManager = &gate_;
    context.FileManager = files_;
    context.Clock = clock_;
    context.GroupReadingTimeout = groupTimeout;
    daemon_ = std::make_unique<TMyPipeDaemon>(std::move(context));
    daemon_->SetSocketPath(dir_.File("pipe.sock"));
    daemon_->Start();
    // The client connects only after the daemon listens; connecting any earlier would fail.
    ASSERT_TRUE(daemon_->WaitForListening(10s));
    ASSERT_TRUE(client_.Connect(daemon_->SocketPath())) << client_.LastError();
  }

  void Send(const std::string& method, const std::string& uri,
            const std::vector<std::pair<std::string, std::string>>& query = {},
            const std::string& payload = "", TAcceptEncoding encoding = {}) {
    // Sends without waiting for the answer, so a test can act between Send and Take, for example
    // by answering a group reading. Every request carries CmdID 7, which each answer must echo.
    auto request = ThxPipeRequest::Construct();
    auto headers = request->GetHeaders();
    headers->SetMethod(method);
    headers->SetUri(uri);
    for (const auto& [name, value] : query)
      headers->SetQuery(name, value);
    headers->SetCookie("CmdID", "7");
    headers->SetAcceptEncoding(encoding);
    // An empty payload is not set at all, so requests without a body carry none.
    if (!payload.empty()) request->SetPayload(payload);
    client_.Send(*request);
  }

  Answer Take() {
    ThxPipeClient::TResponse response;
    Answer answer;
    // A missing answer fails the test after 20 s instead of hanging it, and an empty Answer is
    // returned.
    if (!client_.TakeResponse(response, 20s)) {
      ADD_FAILURE() << "no answer";
      return answer;
    }
    // The status text starts with the code; codes without a reason phrase come as the code
    // alone, which the status-code field does not take.
    answer.Status = std::atoi(response.Headers->GetStatus().c_str());
    answer.Body = response.Payload;
    answer.Cookie = response.Headers->GetCookie("CmdID");
    answer.ContentEncoding = response.Headers->GetContentEncoding();
    return answer;
  }

  Answer Ask(const std::string& method, const std::string& uri,
             const std::vector<std::pair<std::string, std::string>>& query = {},
             const std::string& payload = "") {
    Send(method, uri, query, payload);
    return Take();
  }

  testsupport::ScopedEnv locale_{"LC_ALL", "C"};
  testsupport::LogCapture log_;
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<TFileManager> files_ = std::make_shared<TFileManager>(clock_);
  std::unique_ptr<TTDConfiguration> config_;
  std::unique_ptr<GroupBackEnd> backEnd_;
  std::unique_ptr<TDataSyncerNoop> syncer_;
  std::shared_ptr<TDataManager> facade_;
  // The fixture's own gate, not the process-wide DataManager(); the daemon's context points here.
  TDataManagerGate gate_;
  // Set by Run, so that TearDown withdraws only what was published.
  bool published_ = false;
  platform::Event restart_{true, false};
  std::unique_ptr<TMyPipeDaemon> daemon_;
  ThxPipeClient client_;
};

struct RouteCase {
  const char* method;
  const char* uri;
  std::vector<std::pair<std::string, std::string>> query;
  int status;
  // For example, "~Sorry. Cannot handle" passes any body that contains that text.
  const char* body;  // exact, or a part of it when it begins with "~"
};

TEST_F(PipeRoutesTest, RoutesByMethodAndUriAsTheTableSays) {
  Run();
  StartPipe();
  // Data routes match in any case ('/APPOINTMENTS', '/appointments'), but '/config/base' in lower
  // case is refused while '/CONFIG/BASE' is served. An apostrophe in the uri comes back doubled in
  // the error, and a missing or non-numeric stat_id is read as 0. Each group error has a code of
  // its own.
  const std::vector<RouteCase> cases = {
      {"GET",
       "/config/base",
       {},
       400,
       R"({"error":"Sorry. Cannot handle your request '/config/base'"})"},
      {"PUT", "/CONFIG/BASE", {}, 400, "~Sorry. Cannot handle your request '/CONFIG/BASE'"},
      {"POST", "/CONFIG/SERVICE", {}, 400, "~Sorry. Cannot handle"},
      {"GET", "/it's", {}, 400, R"({"error":"Sorry. Cannot handle your request '/it''s'"})"},
      {"GET", "/SERVICE/STATUS", {}, 200, R"({"System":{"Status":"RUNNING"}})"},
      {"GET", "/NOW", {}, 200, R"({"result":1709532000000})"},
      {"GET", "/time", {}, 200, R"({"result":"2024-03-04T06:00:00Z"})"},
      {"GET", "/APPOINTMENTS", {{"stat_id", "7"}}, 200, "~\"text1\":\"Termin am Monday\""},
      {"GET",
       "/appointments",
       {{"stat_id", "8"}},
       401,
       R"({"code":401,"error":"Station with id 8 not found"})"},
      {"GET", "/appointments", {}, 401, R"({"code":401,"error":"Station with id 0 not found"})"},
      {"GET", "/appointmentstatus", {{"stat_id", "x"}}, 401, "~Station with id 0 not found"},
      {"GET",
       "/groupappointments",
       {{"stat_id", "11"}},
       542,
       R"({"code":542,"error":"No stations are defined in the group"})"},
      {"GET",
       "/groupappointments",
       {{"stat_id", "5"}},
       541,
       R"({"code":541,"error":"Station is not configured for retrieving group-appointments"})"},
      {"GET", "/groupappointments", {{"stat_id", "7"}}, 200, "~\"stat-id\":9"},
      {"GET", "/groupstations", {{"stat_id", "5"}}, 561, "~group-stations"},
      {"GET", "/groupstations", {{"stat_id", "11"}}, 562, "~No stations are defined in the group"},
      // A group of the station alone is a group, as the displays' commands see it.
      {"GET", "/groupstations", {{"stat_id", "13"}}, 200, "~\"rows\":[{\"stat-id\":13,"},
      {"GET",
       "/groupappointments",
       {{"stat_id", "13"}},
       442,
       R"({"code":442,"error":"No data found for requested group"})"},
      {"GET",
       "/groupstations",
       {{"stat_id", "7"}},
       200,
       "~{\"stat-id\":7,\"stat-name\":\"Raum A\"},{\"stat-id\":9"},
      {"GET",
       "/groupappointmentsex",
       {{"stat_id", "7"}, {"from", "2024-03-04T10:00:00"}, {"until", "2024-03-04T10:00:00"}},
       441,
       R"({"code":441,"error":"Timeframe is invalid"})"},
      {"GET",
       "/groupappointmentsex",
       {{"stat_id", "7"}, {"from", "junk"}, {"until", "junk"}},
       441,
       "~Timeframe is invalid"},
      {"GET", "/stationdata", {{"stat_id", "7"}}, 200, "~{\"stat_name\":\"Raum A\","},
      {"GET",
       "/stationdata",
       {{"stat_id", "6"}},
       531,
       R"({"code":531,"error":"Station is not configured"})"},
      {"GET", "/stations", {}, 200, "~\"cmd\":\"Stations\""},
      {"GET", "/configsettings", {}, 200, "~{\"result\":{\"PrimarySystemType\":\"File\""},
      {"GET", "/image", {}, 531, R"({"code":531,"error":"Missing filename"})"},
      {"GET",
       "/image",
       {{"filename", "sub/none.png"}},
       404,
       R"({"code":404,"error":"File not found","filename":"none.png"})"},
      {"GET", "/resourcefiles", {}, 200, "~\"rows\":[]"},
      {"POST",
       "/image",
       {},
       400,
       R"({"status":400,"result":"Cannot process json data","message":"Query-parameter 'filename' is missing"})"},
      {"GET", "/CONFIG/PRIMARY", {}, 200, "~\"SvStatId\":7"},
      {"GET", "/CONFIG/STATIONS", {}, 200, kStations},
      {"GET", "/CONFIG/BASE", {}, 200, "~\"PrimarySystem\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    const Answer answer = Ask(c.method, c.uri, c.query);
    EXPECT_EQ(answer.Status, c.status);
    // A leading '~' asks for a part only; c.body + 1 skips the tilde before the search.
    if (c.body[0] == '~')
      EXPECT_NE(answer.Body.find(c.body + 1), std::string::npos) << answer.Body;
    else
      EXPECT_EQ(answer.Body, c.body);
    // The cookie is echoed on every answer, errors included.
    EXPECT_EQ(answer.Cookie, "7");
  }
  // The first IPC warning belongs to the first case, the refused lower-case config uri.
  EXPECT_EQ(log_.Texts(ltWarning, "IPC").front(), "Unknown request '/config/base'");
}

TEST_F(PipeRoutesTest, AnswersAreCompressedAsAskedWithTheCookieEchoed) {
  Run();
  StartPipe();
  // One request with deflate and one with gzip.
  for (auto encoding : {TAcceptEncoding({TAcceptEncodingType::aetDeflate}),
                        TAcceptEncoding({TAcceptEncodingType::aetGzip})}) {
    Send("GET", "/stations", {}, "", encoding);
    const Answer answer = Take();
    EXPECT_EQ(answer.Status, 200);
    // Json parses the body after Take, so the client undid the encoding, while the header shows
    // that the encoding was applied.
    EXPECT_FALSE(answer.ContentEncoding.empty());
    EXPECT_EQ(answer.Json()["result"]["rows"].size(), 4u);
    EXPECT_EQ(answer.Cookie, "7");
  }
}

TEST_F(PipeRoutesTest, DataRoutesWhileWaitingAnswerAClearError) {
  // No Run: no facade is published and the status is not running.
  StartPipe();
  EXPECT_EQ(Ask("GET", "/SERVICE/STATUS").Body, R"({"System":{"Status":"WAITING"}})");
  for (const char* uri : {"/appointments", "/appointmentstatus", "/groupappointments",
                          "/groupstations", "/groupappointmentsex"}) {
    SCOPED_TRACE(uri);
    const Answer answer =
        Ask("GET", uri,
            {{"stat_id", "7"}, {"from", "2024-03-04T10:00:00"}, {"until", "2024-03-05T10:00:00"}});
    // All five data routes give the same 503 answer while no facade is published.
    EXPECT_EQ(answer.Status, 503);
    EXPECT_EQ(answer.Body,
              R"({"code":503,"error":"The service is waiting for configuration changes"})");
  }
  // The stations file's own data needs no facade.
  EXPECT_EQ(Ask("GET", "/stationdata", {{"stat_id", "7"}}).Status, 200);
  EXPECT_EQ(Ask("GET", "/stationdata", {{"stat_id", "9"}}).Status, 503);
}

TEST_F(PipeRoutesTest, ARouteThatRaisesAnswers500AndKeepsTheConnection) {
  Run();
  StartPipe();
  // Station 11 has no room: the facade raises.
  const Answer failed = Ask("GET", "/appointments", {{"stat_id", "11"}});
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Json()["code"], 500);
  EXPECT_FALSE(failed.Json()["error"].get<std::string>().empty());
  // The same connection still answers after the 500.
  EXPECT_EQ(Ask("GET", "/now").Status, 200);
}

TEST_F(PipeRoutesTest, GroupReadingsAnswerLaterOrAtOnce) {
  // Not Exchange: no reading would ever come, so the answer comes at once.
  Run();
  StartPipe();
  const std::vector<std::pair<std::string, std::string>> query = {{"stat_id", "7"},
                                                                  {"own_appointments", "1"},
                                                                  {"from", "2024-03-04T08:00:00"},
                                                                  {"until", "2024-03-05T08:00:00"}};
  Answer answer = Ask("GET", "/groupappointmentsex", query);
  EXPECT_EQ(answer.Status, 441);
  EXPECT_NE(answer.Body.find("not available"), std::string::npos);
}

class ExchangePipeRoutesTest : public PipeRoutesTest {
 protected:
  // Configure runs twice: the base SetUp writes the file type, then this call rewrites the files
  // for exchange before any test builds its run.
  void SetUp() override {
    PipeRoutesTest::SetUp();
    Configure("exchange");
  }
};

TEST_F(ExchangePipeRoutesTest, AGroupReadingIsAnsweredWhenTheBackEndDelivers) {
  Run();
  StartPipe();
  Send("GET", "/groupappointmentsex",
       {{"stat_id", "7"},
        {"own_appointments", "1"},
        {"from", "2024-03-04T08:00:00"},
        {"until", "2024-03-05T08:00:00"}});
  ASSERT_TRUE(backEnd_->WaitAsked());
  // The ids are those of station 7's group, which holds 7 and 9, the same stations the
  // group-stations case lists.
  EXPECT_EQ(backEnd_->Ids(), (std::vector<int64_t>{7, 9}));
  // The continuation runs on the test thread, and only then does the daemon send the answer that
  // Take receives.
  backEnd_->Answer();
  const Answer answer = Take();
  EXPECT_EQ(answer.Status, 200);
  // The timestamp is the fake clock's instant from SetUp.
  EXPECT_EQ(answer.Body, R"({"result":{"timestamp":"2024-03-04T06:00:00.000Z","rows":[]}})");
  EXPECT_EQ(answer.Cookie, "7");
}

TEST_F(ExchangePipeRoutesTest, AGroupReadingThatNeverComesEndsAfterTheBoundAndALateOneIsDropped) {
  Run();
  // A 200 ms limit, so the unanswered reading ends quickly.
  StartPipe(200ms);
  Send("GET", "/groupappointmentsex",
       {{"stat_id", "7"}, {"from", "2024-03-04T08:00:00"}, {"until", "2024-03-05T08:00:00"}});
  ASSERT_TRUE(backEnd_->WaitAsked());
  const Answer answer = Take();
  EXPECT_EQ(answer.Status, 441);
  EXPECT_NE(answer.Body.find("in time"), std::string::npos);
  backEnd_->Answer();  // too late: nothing more is sent
  // The next request gets its own answer, not the late group answer.
  EXPECT_EQ(Ask("GET", "/now").Body, R"({"result":1709532000000})");
}

TEST_F(PipeRoutesTest, PostedStationsReplaceTheListsAtOnce) {
  Run();
  StartPipe();
  const Answer posted = Ask("POST", "/config/stations", {},
                            R"({"stations":[{"key":"n","ep-ip":"10.1.1.1","station-id":42}]})");
  // The posted list takes effect at once: only station 42 is left, so station 7 is now unknown
  // (401).
  EXPECT_EQ(posted.Status, 201);
  EXPECT_EQ(posted.Body, R"({"status":201,"result":"The stations configuration was updated"})");
  EXPECT_EQ(Ask("GET", "/stations").Json()["result"]["rows"].size(), 1u);
  EXPECT_EQ(Ask("GET", "/appointments", {{"stat_id", "7"}}).Status, 401);

  const Answer refused = Ask("POST", "/CONFIG/STATIONS", {}, "not json");
  EXPECT_EQ(refused.Status, 400);
  EXPECT_EQ(refused.Json()["result"], "Cannot process json data");
  // The refused post leaves the posted list in place.
  EXPECT_EQ(Ask("GET", "/stations").Json()["result"]["rows"].size(), 1u);
}

// Makes the folder immutable, so that no file can be made in it, also by root; undone at the end.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::string& AFolder) {
    fd_ = ::open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Any failed step leaves set_ false, so the destructor restores nothing and the test skips.
    // old_ keeps the folder's flags so they can be put back exactly.
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &old_) != 0) return;
    int flags = old_ | FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // The old flags go back before the descriptor is closed, so the temporary folder can be removed
  // again.
  ~ImmutableFolder() {
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &old_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Set() const { return set_; }

 private:
  int fd_ = -1;
  int old_ = 0;
  bool set_ = false;
};

// The configuration posts, each a valid document.
struct PostCase {
  const char* uri;
  const char* body;
};
// One valid document for each configuration route, so a refusal can come only from the write.
const PostCase kConfigPosts[] = {
    {"/CONFIG/PRIMARY", R"({"exchange":{"DaysAhead":3}})"},
    {"/CONFIG/STATIONS", R"({"stations":[{"key":"n","station-id":42}]})"},
    {"/CONFIG/WEBSOCKET", R"({"Websocket":{"LocalPort":8090}})"},
};

// The refusal of a post that could not be written names the cause, and the IPC log has it.
void ExpectRefusedFor(const Answer& AAnswer, const std::string& ACause,
                      const testsupport::LogCapture& ALog, const char* AUri) {
  // ACause needs to appear only inside the message and in any one IPC error line.
  EXPECT_EQ(AAnswer.Status, 400) << AUri;
  EXPECT_EQ(AAnswer.Json()["result"], "Cannot process json data") << AUri;
  EXPECT_NE(AAnswer.Json().value("message", "").find(ACause), std::string::npos)
      << AUri << ": " << AAnswer.Body;
  bool logged = false;
  for (const std::string& text : ALog.Texts(ltError, kIpcDomain))
    logged = logged || text.find(ACause) != std::string::npos;
  EXPECT_TRUE(logged) << AUri;
}

TEST_F(ExchangePipeRoutesTest, APostIntoAFolderThatCannotBeWrittenSaysSo) {
  StartPipe();
  // The locked folder is the configuration folder itself, so every configuration post fails to
  // write its file.
  ImmutableFolder locked(dir_.Path());
  // Setting the immutable flag needs support from the file system and the right to set it; without
  // either the test skips.
  if (!locked.Set()) GTEST_SKIP() << "the file system cannot make a folder immutable";
  for (const PostCase& post : kConfigPosts) {
    log_.Clear();
    const Answer answer = Ask("POST", post.uri, {}, post.body);
    ExpectRefusedFor(answer, "The folder '" + dir_.Path() + "' cannot be written", log_, post.uri);
  }
}

TEST_F(ExchangePipeRoutesTest, APostThatTheDiskCannotTakeSaysWhy) {
  StartPipe();
  for (const PostCase& post : kConfigPosts) {
    log_.Clear();
    Answer answer;
    {
      testsupport::FileSizeLimit full(8);  // stands in for a full disk: no document fits
      // The request runs inside the limit, so the daemon's write of the document fails.
      answer = Ask("POST", post.uri, {}, post.body);
    }
    // A write beyond the file-size limit fails with EFBIG, so its message text is the cause looked
    // for.
    ExpectRefusedFor(answer, std::strerror(EFBIG), log_, post.uri);
  }
  // The log's own writes failed too; they work again before the next test looks at the status.
  TLog::WriteHint("the disk has room again");
  // Flush reports success again once the limit is gone.
  ASSERT_TRUE(TLog::Flush());
}

TEST_F(PipeRoutesTest, TheStatusListsTheLastingProblems) {
  StartPipe();
  // The problem is set before the request and cleared after it, so only the first answer lists it.
  TServiceProblems::Instance().Set("test problem", "The check-in file 'x' cannot be written");
  const Answer listed = Ask("GET", "/SERVICE/STATUS");
  TServiceProblems::Instance().Clear("test problem", "solved");
  EXPECT_EQ(
      listed.Body,
      R"({"System":{"Status":"WAITING","Problems":["The check-in file 'x' cannot be written"]}})");
  // Once cleared, the status holds no Problems field at all.
  EXPECT_EQ(Ask("GET", "/SERVICE/STATUS").Body, R"({"System":{"Status":"WAITING"}})");
}

TEST_F(ExchangePipeRoutesTest, APostedCryptPasswordIsScrambledBeforeItIsWritten) {
  StartPipe();
  const std::string secret = "Geheim-7%x";
  // The prefix matches in any case, so 'crypt:' and 'CRYPT:' both mark a value to scramble. The
  // password, the client secret and the mapping password are all marked in each post.
  for (const char* password : {"crypt:", "CRYPT:"}) {
    const Answer answer =
        Ask("POST", "/CONFIG/PRIMARY", {},
            R"({"exchange":{"Password":")" + std::string(password) + secret +
                R"(","ModernAuth":{"Enabled":true,"ClientSecret":"crypt:)" + secret +
                R"("}},"mapping":[{"SvStatId":7,"ExSmtpAddress":"a@b","Password":"crypt:)" +
                secret + R"("}]})");
    ASSERT_EQ(answer.Status, 201) << answer.Body;
  }
  const json written = json::parse(dir_.Read("primary.json"));
  for (const json* stored :
       {&written["exchange"]["Password"], &written["exchange"]["ModernAuth"]["ClientSecret"],
        &written["mapping"][0]["Password"]}) {
    ASSERT_TRUE(stored->is_string()) << written.dump();
    // Unscrambling gives back the secret, so the stored value is its scrambled form, without the
    // prefix.
    EXPECT_EQ(UnscramblePassword(stored->get<std::string>()), secret) << written.dump();
  }
  // Neither the file nor the copies archived by the second post hold the password in the clear.
  std::vector<std::string> files{dir_.File("primary.json")};
  // Collects the archived copies, which are found by 'ConfigArchive' in their path.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path()))
    if (entry.path().string().find("ConfigArchive") != std::string::npos && entry.is_regular_file())
      files.push_back(entry.path().string());
  // At least the written file and one archived copy.
  EXPECT_GE(files.size(), 2u);
  for (const std::string& file : files)
    EXPECT_EQ(dir_.Read(std::filesystem::relative(file, dir_.Path()).string()).find(secret),
              std::string::npos)
        << file;
}

TEST_F(PipeRoutesTest, PostedDocumentsNeverReachTheLogInTheClear) {
  StartPipe();
  const std::string secret = "Sup3rS3cret!";
  // Three posts, each with the secret in a different place.
  Ask("POST", "/CONFIG/PRIMARY", {},
      R"({"exchange":{"items":[{"Key":"a","Password":")" + secret + R"("}]}})");
  Ask("POST", "/CONFIG/WEBSOCKET", {}, R"({"Smtp":{"Password":")" + secret + R"("}})");
  Ask("POST", "/CONFIG/STATIONS", {}, R"({"stations":[],"secret":")" + secret + R"("})");
  bool sawPost = false;
  for (const auto& line : log_.All()) {
    EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    // rfind with position 0 is a prefix test; the check on sawPost shows the primary post was
    // logged, so an empty log cannot pass.
    sawPost |= line.text.rfind("TMyPipeWorker.DoProcessPostConfigPrimary\r\n", 0) == 0;
  }
  EXPECT_TRUE(sawPost);
}

// A document beyond the bound is refused before it is parsed, whatever it holds: its parsed
// form would take many times its size.
TEST_F(ExchangePipeRoutesTest, APostedDocumentBeyondItsBoundIsRefusedUnread) {
  StartPipe();
  // 5u << 20 is 5242880 spaces, more than the 4194304 bytes (4u << 20) of the bound, whatever the
  // short head holds.
  const std::string padding(5u << 20, ' ');
  const std::string document =
      R"({"exchange":{"DaysAhead":3},"stations":[],"Websocket":{"LocalPort":8090}})" + padding;
  // The files as they were, which no refused post may change.
  const std::string files[] = {"primary.json", "stations.json", "TandemiaService.json"};
  std::vector<std::string> before;
  for (const std::string& file : files)
    before.push_back(dir_.Read(file));
  // The message gives the whole size: the head plus the 5242880 bytes of padding.
  const std::string problem = "The document has " + std::to_string(document.size()) +
                              " bytes, more than the 4194304 bytes a configuration document "
                              "may have";
  for (const char* uri : {"/CONFIG/PRIMARY", "/CONFIG/STATIONS", "/CONFIG/WEBSOCKET"}) {
    log_.Clear();
    const Answer answer = Ask("POST", uri, {}, document);
    EXPECT_EQ(answer.Status, 400) << uri;
    EXPECT_EQ(answer.Json()["result"], "Cannot process json data") << uri;
    EXPECT_EQ(answer.Json().value("message", ""), problem) << uri;
    bool logged = false;
    for (const std::string& text : log_.Texts(ltError, kIpcDomain))
      logged = logged || text.ends_with(" : " + problem);
    EXPECT_TRUE(logged) << uri;
  }
  for (size_t i = 0; i < std::size(files); ++i)
    EXPECT_EQ(dir_.Read(files[i]), before[i]) << files[i];
  // The same document without its padding is taken.
  EXPECT_EQ(
      Ask("POST", "/CONFIG/WEBSOCKET", {}, document.substr(0, document.size() - padding.size()))
          .Status,
      201);
}

TEST_F(PipeRoutesTest, ImagesStayInsideTheResourcesFolder) {
  StartPipe();
  const std::string png = platform::Base64Encode("\x89PNG\r\n\x1a\n....");
  // Any base64 text serves here; the later read is compared with it byte for byte.
  const Answer stored = Ask("POST", "/IMAGE", {{"filename", "logo.png"}}, png);
  EXPECT_EQ(stored.Status, 201);
  // The answer to a post carries no base64 field; only a read returns one.
  EXPECT_EQ(stored.Json()["base64"], nullptr);
  // Reading 'LOGO.png' finds the file stored as 'logo.png', so names match in any case.
  const Answer read = Ask("GET", "/image", {{"filename", "LOGO.png"}});
  EXPECT_EQ(read.Status, 200);
  EXPECT_EQ(read.Json()["base64"], png);

  // The last is longer than the file system holds: no answer names the service's folders.
  const std::string resources = config_->Service()->GetResourcesPath();
  for (const std::string& name :
       {std::string("../evil.png"), std::string(".."), std::string("a/b.png"),
        std::string(300, 'n') + ".png"}) {
    SCOPED_TRACE(name);
    const Answer refused = Ask("POST", "/IMAGE", {{"filename", name}}, png);
    EXPECT_EQ(refused.Status, 400);
    EXPECT_EQ(refused.Json()["result"], "Cannot process json data");
    const Answer missing = Ask("GET", "/image", {{"filename", name}});
    EXPECT_EQ(missing.Status, 404);
    for (const Answer& answer : {refused, missing})
      EXPECT_EQ(answer.Body.find(dir_.Path()), std::string::npos) << answer.Body;
  }
  // Nothing was written above the resources folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("evil.png")));
  // A name that is no UTF-8 keeps its bytes: it is never stored or served as another name.
  EXPECT_EQ(Ask("POST", "/IMAGE", {{"filename", "bad\xFE.png"}}, png).Status, 201);
  EXPECT_TRUE(std::filesystem::exists(resources + "bad\xFE.png"));
  EXPECT_FALSE(std::filesystem::exists(resources + "bad\xEF\xBF\xBD.png"));
  // \xFF differs from the stored \xFE, so the lookup does not merge two invalid names into one.
  EXPECT_EQ(Ask("GET", "/image", {{"filename", "bad\xFF.png"}}).Status, 404);
  EXPECT_EQ(Ask("GET", "/image", {{"filename", "bad\xFE.png"}}).Json()["base64"], png);
  // '***' is not base64, so the post is refused and no file is written.
  EXPECT_EQ(Ask("POST", "/IMAGE", {{"filename", "bad.png"}}, "***").Status, 400);
  EXPECT_FALSE(std::filesystem::exists(resources + "/bad.png"));
}

TEST_F(PipeRoutesTest, RestartIsAnsweredThenRequested) {
  StartPipe();
  const Answer answer = Ask("POST", "/control/restart");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body,
            R"x({"status":200,"result":"The RESTART command was dispatched. See you soon ;-)"})x");
  // Waiting zero time only checks: the restart was already requested when the answer arrived.
  EXPECT_TRUE(restart_.Wait(0ms));
}

TEST_F(PipeRoutesTest, MissingConfigurationFilesAnswer404) {
  StartPipe();
  // With both files gone, each route answers its own 404 message.
  std::filesystem::remove(dir_.File("primary.json"));
  std::filesystem::remove(dir_.File("stations.json"));
  EXPECT_EQ(Ask("GET", "/CONFIG/PRIMARY").Body,
            R"({"status":404,"message":"primary system configfile not found"})");
  EXPECT_EQ(Ask("GET", "/CONFIG/STATIONS").Body,
            R"({"status":404,"message":"stations configfile not found"})");
}

}  // namespace
