/*
 * Tests for the process-wide TLog logging facade. Each test points the default domain "Tandemia"
 * at a temporary folder, writes through the static Write* calls, forces the lines out with Flush
 * and reads back the day file named after today's UTC date. Setup registers a domain with a
 * folder, a retention in days and a debug switch. Headers added to the default domain are copied
 * into a domain only when that domain is set up. Other tests cover lines written before any setup,
 * an unwritable folder being reported on stderr and in TServiceProblems, cancelled requests logged
 * as hints, and the {commonappdata} placeholder.
 */
#include "service/config/LoggingUnit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/hxLogging.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/HttpClient.h"
#include "platform/SmtpClient.h"
#include "service/config/TD.ServiceStatus.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using testsupport::TempDir;

namespace {

// Builds the day file name as YYYYMMDD.txt from the UTC date of the system clock, e.g. 5 March
// 2024 gives "20240305.txt".
std::string Today() {
  int y, m, d;
  platform::DecodeDate(platform::GetSystemClock()->UtcNow(), y, m, d);
  char buf[16];
  // Eight digits plus ".txt" plus the terminating NUL take 13 of the 16 bytes.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.txt", y, m, d);
  return buf;
}

// The facade is process-wide: every test points the default domain at its own folder first.
class TLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Thirty days of retention with debug off. The header is cleared so that AddHeader calls from
    // earlier tests, which target the same process-wide default domain, do not reach this test's
    // files.
    TLog::Setup("Tandemia", dir_.Path(), 30, false);
    TLog::ClearHeader("");
  }
  std::string DayFile(const std::string& sub = "") {
    // Lines are not on disk until Flush, so every read goes through here. A failed flush fails the
    // test but the read still happens. sub is a subfolder with its trailing slash, such as
    // "Websocket/".
    EXPECT_TRUE(TLog::Flush());
    return dir_.Read(sub + Today());
  }
  // The facade keeps writing here after the test ends, until the next SetUp points it elsewhere.
  TempDir dir_;
};

// Needs a process in which nothing has logged yet: ctest runs each test in its own process.
TEST(TLogStartTest, LinesBeforeTheFirstSetupAreWrittenOnceTheirDomainExists) {
  // A non-null Logger() means something in this process has already set the facade up, so the
  // behaviour before the first setup can no longer be observed.
  if (TLog::Logger()) GTEST_SKIP() << "the logger exists already in this process";
  TempDir dir;
  // No domain exists yet. The error is held for the default domain and the hint for "DataSync";
  // the header added before setup is dropped.
  TLog::WriteError("config broken");
  TLog::WriteHint("DataSync", "primary file read");
  TLog::AddHeader("", "ignored before setup");
  TLog::Setup("Tandemia", dir.Path(), 30, false);
  ASSERT_TRUE(TLog::Flush());
  std::string main = dir.Read(Today());
  EXPECT_NE(main.find("! $"), std::string::npos);
  EXPECT_NE(main.find("config broken"), std::string::npos);
  // The "DataSync" hint must not spill into the default domain's file. It appears only once
  // "DataSync" gets its own setup below.
  EXPECT_EQ(main.find("primary file read"), std::string::npos);
  TLog::Setup("DataSync", dir.File("DataSync"), 30, false);
  ASSERT_TRUE(TLog::Flush());
  EXPECT_NE(dir.Read("DataSync/" + Today()).find("primary file read"), std::string::npos);
}

TEST_F(TLogTest, ALogFolderThatCannotBeWrittenIsSaidOnStandardErrorOnceAndListedUntilItRecovers) {
  dir_.Write("file", "not a folder");
  // A path below a regular file can never be created, so every write to this folder fails with
  // "Not a directory".
  const std::string blocked = dir_.File("file") + "/Logs/";  // no one can write there, root neither
  const std::string problem =
      "The log folder '" + blocked + "' cannot be written (Not a directory): log lines are lost";
  auto listed = [&] {
    const std::vector<std::string> problems = TServiceProblems::Instance().List();
    return std::find(problems.begin(), problems.end(), problem) != problems.end();
  };
  // Flushing a line first lets any message about the previous folder reach stderr before the
  // capture starts, so it cannot pollute `said`.
  TLog::WriteHint("before");  // an earlier test's folder is forgotten before stderr is caught
  ASSERT_TRUE(TLog::Flush());
  testing::internal::CaptureStderr();
  TLog::Setup("Tandemia", blocked, 30, false);
  for (const char* text : {"lost 1", "lost 2"}) {
    TLog::WriteHint(text);
    ASSERT_TRUE(TLog::Flush());
  }
  // Sampled while the folder is still blocked, because the entry must leave the problem list as
  // soon as a writable folder replaces it.
  const bool listedWhileBlocked = listed();
  TLog::Setup("Tandemia", dir_.File("Logs"), 30, false);  // the folder no longer in use
  TLog::WriteHint("written");
  ASSERT_TRUE(TLog::Flush());
  const std::string said = testing::internal::GetCapturedStderr();
  TLog::Setup("Tandemia", dir_.Path(), 30, false);

  EXPECT_TRUE(listedWhileBlocked);
  EXPECT_FALSE(listed());
  // Two lost writes still yield exactly two stderr lines: one when the loss starts and one when it
  // stops.
  EXPECT_EQ(said, "TandemiaService: " + problem + "\nTandemiaService: The log folder '" + blocked +
                      "' no longer loses log lines\n");
}

// Whitespace-only values count as empty. The messages name the parameters of TLog.Create, not
// those of Setup.
TEST_F(TLogTest, SetupRejectsBlankDomainAndPath) {
  try {
    TLog::Setup(" ", dir_.Path(), 30, false);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TLog.Create: Parameter 'ADomain' cannot be empty");
  }
  try {
    TLog::Setup("X", "  ", 30, false);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TLog.Create: Parameter 'ALogFilePath' cannot be empty");
  }
}

TEST_F(TLogTest, RetentionOfZeroOrLessBecomesThirtyAndDebugFollowsTheSwitch) {
  // Both -5 and 0 are replaced by 30. Repeating Setup for the same domain updates it in place.
  for (int retention : {-5, 0}) {
    TLog::Setup("Websocket", dir_.File("Websocket"), retention, true);
    EXPECT_EQ(TLog::Logger()->Domain("Websocket")->GetRetention(), 30);
  }
  EXPECT_TRUE(TLog::Logger()->Domain("Websocket")->GetWithDebug());
  // Only "Websocket" has debug on. The one-argument WriteDebug goes to the default domain, whose
  // debug switch SetUp turned off, so "invisible" never reaches its file.
  TLog::WriteDebug("Websocket", "visible");
  TLog::WriteDebug("invisible");
  EXPECT_NE(DayFile("Websocket/").find("visible"), std::string::npos);
  EXPECT_EQ(DayFile().find("invisible"), std::string::npos);
}

TEST_F(TLogTest, NewDomainCopiesTheDefaultHeaderAtSetupTime) {
  // "", "Tandemia" and " " all address the default domain, so its list collects the headers in
  // call order.
  TLog::AddHeader("", "one");
  TLog::AddHeader("Tandemia", "two");
  TLog::AddHeader(" ", "three");
  TLog::Setup("IPC", dir_.File("IPC"), 30, false);
  TLog::AddHeader("", "four");
  TLog::WriteHint("IPC", "ipc line");
  TLog::WriteHint("main line");
  // "IPC" starts with a copy of the three headers present at its setup, each written as "###
  // text\r\n": 9 + 9 + 11 = 29 characters.
  EXPECT_EQ(DayFile("IPC/").substr(0, 29), "### one\r\n### two\r\n### three\r\n");
  EXPECT_EQ(DayFile("IPC/").find("four"), std::string::npos);
  EXPECT_EQ(TLog::Logger()->Header("")->Headers(),
            (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST_F(TLogTest, ErrorWithDividerWritesEveryPartAndEmptyLineWritesNothing) {
  // Splitting on ';' gives three parts, "first", "" and "third", and each becomes its own line.
  // WriteEmptyLine, called next, adds nothing at all.
  TLog::WriteError("Tandemia", "first;;third", ';');
  TLog::WriteEmptyLine("Tandemia");
  TLog::WriteError(std::runtime_error("oops"));
  std::string content = DayFile();
  // The empty part is an empty line between the other two.
  size_t first = content.find("first\r\n\r\n");
  ASSERT_NE(first, std::string::npos);
  // "first\r\n\r\n" is 9 characters long, so the line after the empty one starts at first + 9 and
  // runs to the next CRLF.
  std::string next = content.substr(first + 9, content.find("\r\n", first + 9) - first - 9);
  // Only the end of the line is compared, because the line begins with the logger's own prefix.
  EXPECT_EQ(next.substr(next.size() - 5), "third");
  EXPECT_NE(content.find("! $"), std::string::npos);
  EXPECT_NE(content.find("runtime_error : oops"), std::string::npos);
}

// A request cancelled by a stop is no fault of the peer: whichever overload the caller uses
// for it, its lines are hints; any other exception stays an error.
TEST(TLogCancellationTest, ACancelledRequestIsLoggedAsAHint) {
  testsupport::LogCapture log;
  // The caller's text and the exception each become a line of their own, the text first.
  TLog::WriteError("DataSync", "TX.RetrieveData(a)",
                   platform::EHttpCancelled("GET http://x/: cancelled"));
  TLog::WriteError("DataSync", platform::ESmtpCancelled("smtp://x:25: cancelled"));
  TLog::WriteError("DataSync", "TX.Other", std::runtime_error("broken"));
  ASSERT_TRUE(TLog::Flush());
  EXPECT_EQ(
      log.Texts(ltHint, "DataSync"),
      (std::vector<std::string>{"TX.RetrieveData(a)", "EHttpCancelled : GET http://x/: cancelled",
                                "ESmtpCancelled : smtp://x:25: cancelled"}));
  // An exception that is not a cancellation keeps the error type, with the same two-line layout.
  EXPECT_EQ(log.Texts(ltError, "DataSync"),
            (std::vector<std::string>{"TX.Other", "runtime_error : broken"}));
}

TEST_F(TLogTest, ABlankDomainWritesToTheDefaultDomain) {
  TLog::WriteHint("", "empty domain");
  TLog::WriteWarning(" ", "blank domain");
  // An empty domain on the three-argument overload also falls back to the default domain.
  TLog::WriteError("", "TX.Method(a)", std::runtime_error("caught"));
  std::string content = DayFile();
  EXPECT_NE(content.find("empty domain"), std::string::npos);
  EXPECT_NE(content.find("blank domain"), std::string::npos);
  // The caller's line, then the exception's line.
  size_t caller = content.find("TX.Method(a)\r\n");
  ASSERT_NE(caller, std::string::npos);
  // 14 is the length of "TX.Method(a)\r\n", so `next` points at the start of the exception's line.
  size_t next = caller + 14;
  std::string line = content.substr(next, content.find("\r\n", next) - next);
  EXPECT_TRUE(line.ends_with("runtime_error : caught")) << line;
}

TEST_F(TLogTest, CommonAppDataPlaceholderResolvesToVarLib) {
  // {commonappdata} should expand to /var/lib. The test is skipped where that folder cannot be
  // written, and the pid in the name keeps concurrent runs apart. The folder is removed at the
  // end.
  if (::access("/var/lib", W_OK) != 0) GTEST_SKIP() << "/var/lib is not writable here";
  std::string name = "tandemia-test-" + std::to_string(::getpid());
  TLog::Setup("CommonData", "{commonappdata}/" + name + "/Logs", 30, false);
  TLog::WriteHint("CommonData", "x");
  ASSERT_TRUE(TLog::Flush());
  EXPECT_TRUE(std::filesystem::exists("/var/lib/" + name + "/Logs/" + Today()));
  std::filesystem::remove_all("/var/lib/" + name);
}

}  // namespace
