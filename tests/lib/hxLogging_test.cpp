#include "lib/hxLogging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "support/FakeClock.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

using platform::EncodeDateTime;
using testsupport::FakeClock;
using testsupport::TempDir;

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<IhxLogging> Create(const std::string& path, int retention = 30,
                                     const std::string& domain = "Tandemia") {
    return CreateLogging(domain, path, retention, true, clock_);
  }
  std::string Folder() const { return dir_.Path() + "/"; }
  static void Flush(const std::shared_ptr<IhxLogging>& log) { ASSERT_TRUE(log->Flush(5000)); }

  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(EncodeDateTime(2024, 3, 5, 10, 20, 30, 250));
};

TEST_F(LoggerTest, DayFileHoldsHeaderThenLinesInTheExactFormat) {
  auto log = Create(Folder());
  log->Header()->HeaderAdd("....");
  log->Header()->HeaderAdd("TANDEMIA SERVICE 1.0.0");
  log->Domain()->SetWithDebug(true);
  TDateTime t = clock_->UtcNow();
  log->WriteItem(ltDebug, "", "debug", 0x1A2, t);
  log->WriteItem(ltHint, "", "hint", 0x1A2, t);
  log->WriteItem(ltWarning, "", "warning", 0x1A2, t);
  log->WriteItem(ltError, "", "error", 0x12345, t);
  log->WriteItem(ltFatal, "", "fatal", 0, t);
  log->WriteItem(ltHint, "", "   ", 0x1A2, t);
  log->WriteItem(ltHint, "", "  indented\r\nsecond", 0x1A2, t);
  Flush(log);
  EXPECT_EQ(dir_.Read("20240305.txt"),
            "### ....\r\n"
            "### TANDEMIA SERVICE 1.0.0\r\n"
            "24/03/05 10:20:30.250 D $01A2 debug\r\n"
            "24/03/05 10:20:30.250   $01A2 hint\r\n"
            "24/03/05 10:20:30.250 * $01A2 warning\r\n"
            "24/03/05 10:20:30.250 ! $12345 error\r\n"
            "24/03/05 10:20:30.250 F $0000 fatal\r\n"
            "\r\n"
            "24/03/05 10:20:30.250   $01A2   indented\\r\\nsecond\r\n");
}

TEST(FormatLogLineTest, ControlCharactersOfATextAreWrittenEscaped) {
  const std::pair<std::string, std::string> rows[] = {
      {"cmd\r\n24/03/05 10:20:30.250 ! $0001 forged", "cmd\\r\\n24/03/05 10:20:30.250 ! $0001 forged"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x1b[2Jcleared\x7f\x08", "\\x1B[2Jcleared\\x7F\\x08"},
      {"tab\tand \xC3\xA4 stay", "tab\tand \xC3\xA4 stay"},
      // C1 controls (NEL, CSI) and the line and paragraph separators break or hide lines too.
      {"next\u0085line", "next\\u0085line"},
      {"\u009B2Jcleared\u0080\u009F", "\\u009B2Jcleared\\u0080\\u009F"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      // Their neighbours stay: no-break space, soft hyphen, dash, hyphenation point, a cut one.
      {"\u00A0\u00AD\u2013\u2027\xC2", "\u00A0\u00AD\u2013\u2027\xC2"},
  };
  TDateTime t = EncodeDateTime(2024, 3, 5, 10, 20, 30, 250);
  for (const auto& [text, written] : rows)
    EXPECT_EQ(FormatLogLine(t, ltHint, 1, text), "24/03/05 10:20:30.250   $0001 " + written);
}

TEST_F(LoggerTest, WriteCallsCarryTheCallersThreadIdAndTheExceptionText) {
  auto log = Create(Folder());
  log->WriteError(std::runtime_error("boom"));
  Flush(log);
  std::string expected = "24/03/05 10:20:30.250 ! $" +
                         platform::IntToHex(platform::CurrentThreadId(), 4) +
                         " runtime_error : boom\r\n";
  EXPECT_EQ(dir_.Read("20240305.txt"), expected);
}

TEST_F(LoggerTest, FirstLineAfterStartSeparatesFromAnExistingFile) {
  dir_.Write("20240305.txt", "earlier\r\n");
  auto log = Create(Folder());
  log->Header()->HeaderAdd("H");
  log->WriteItem(ltHint, "", "x", 1, clock_->UtcNow());
  Flush(log);
  EXPECT_EQ(dir_.Read("20240305.txt"),
            "earlier\r\n\r\n\r\n\r\n### H\r\n24/03/05 10:20:30.250   $0001 x\r\n");
}

TEST_F(LoggerTest, DebugLinesUnknownDomainsAndMissingFoldersAreDroppedButAnnounced) {
  auto log = Create(Folder());
  std::mutex m;
  std::vector<std::string> announced;
  log->SetOnNewMessage([&](const std::string& d, const std::string& text, int type) {
    std::lock_guard lock(m);
    announced.push_back(d + "|" + text + "|" + std::to_string(type));
  });
  log->SetupDomain("NoFolder", "", 30);
  log->WriteDebug("Tandemia", "no debug switch");
  log->WriteHint("Unknown", "nobody");
  log->WriteHint("NoFolder", "nowhere");
  log->WriteHint("tandemia", "kept");
  Flush(log);
  EXPECT_EQ(dir_.Read("20240305.txt").find("no debug"), std::string::npos);
  EXPECT_NE(dir_.Read("20240305.txt").find("kept"), std::string::npos);
  EXPECT_EQ(announced, (std::vector<std::string>{"Tandemia|no debug switch|0", "Unknown|nobody|1",
                                                 "NoFolder|nowhere|1", "tandemia|kept|1"}));
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.Path()))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(LoggerTest, ItemsQueuedBeforeTheFolderExistsWaitUpToTheQueueDepth) {
  auto log = Create("");
  for (int i = 1; i <= 1025; ++i)
    log->WriteItem(ltHint, "", std::to_string(i), 1, clock_->UtcNow());
  log->SetupDomain("Tandemia", Folder(), 30);
  Flush(log);
  std::string content = dir_.Read("20240305.txt");
  std::string expected;
  for (int i = 1; i <= 1024; ++i)
    expected += "24/03/05 10:20:30.250   $0001 " + std::to_string(i) + "\r\n";
  EXPECT_EQ(content, expected);
}

TEST_F(LoggerTest, SetLogPathOfTheDefaultDomainReleasesTheQueue) {
  auto log = Create("");
  log->WriteHint("waiting");
  log->Domain()->SetLogPath(Folder());
  Flush(log);
  EXPECT_NE(dir_.Read("20240305.txt").find("waiting"), std::string::npos);
}

TEST_F(LoggerTest, NewDayWritesTheHeaderAgainAndLinesKeepTheirOwnDate) {
  auto log = Create(Folder());
  log->Header()->HeaderAdd("H");
  log->WriteHint("day one");
  Flush(log);
  clock_->SetUtc(EncodeDateTime(2024, 3, 6, 8, 0, 0, 0));
  log->WriteHint("day two");
  Flush(log);
  EXPECT_EQ(dir_.Read("20240305.txt").substr(0, 7), "### H\r\n");
  EXPECT_EQ(dir_.Read("20240306.txt").substr(0, 7), "### H\r\n");
  EXPECT_NE(dir_.Read("20240306.txt").find("day two"), std::string::npos);
}

TEST_F(LoggerTest, LineFromBeforeMidnightProcessedAfterItGoesToItsOwnDate) {
  auto log = Create("");
  log->Header()->HeaderAdd("H");
  clock_->SetUtc(EncodeDateTime(2024, 3, 5, 23, 59, 59, 990));
  log->WriteHint("late");
  clock_->SetUtc(EncodeDateTime(2024, 3, 6, 0, 0, 1, 0));
  log->Domain()->SetLogPath(Folder());
  Flush(log);
  log->WriteHint("early");
  Flush(log);
  EXPECT_EQ(dir_.Read("20240305.txt"), "### H\r\n24/03/05 23:59:59.990   $" +
                                           platform::IntToHex(platform::CurrentThreadId(), 4) +
                                           " late\r\n");
  // The new-day test already counted the 6th, so its file starts without a header.
  EXPECT_EQ(dir_.Read("20240306.txt").substr(0, 18), "24/03/06 00:00:01.");
}

TEST_F(LoggerTest, HeaderIsNotSwallowedWhenTheDayFileCannotBeOpened) {
  std::filesystem::create_directory(dir_.File("20240305.txt"));  // blocks the day file
  auto log = Create(Folder());
  log->Header()->HeaderAdd("H");
  log->WriteHint("lost");
  Flush(log);
  std::filesystem::remove(dir_.File("20240305.txt"));
  log->WriteHint("second");
  Flush(log);
  std::string content = dir_.Read("20240305.txt");
  EXPECT_EQ(content.substr(0, 7), "### H\r\n");
  EXPECT_EQ(content.find("lost"), std::string::npos);
  EXPECT_NE(content.find("second"), std::string::npos);
}

TEST_F(LoggerTest, FoldersThatDifferOnlyInLetterCaseKeepTheirOwnFiles) {
  auto log = Create(dir_.File("Logs"));
  log->SetupDomain("Other", dir_.File("logs"), 30);
  log->WriteHint("Tandemia", "upper");
  log->WriteHint("Other", "lower");
  Flush(log);
  std::string upper = dir_.Read("Logs/20240305.txt");
  EXPECT_NE(upper.find("upper"), std::string::npos);
  EXPECT_EQ(upper.find("lower"), std::string::npos);
  EXPECT_NE(dir_.Read("logs/20240305.txt").find("lower"), std::string::npos);
}

TEST_F(LoggerTest, RetentionCleanUpOnANewDay) {
  // 2024-02-01: with 30 days, the file of 1 January goes, 2 January stays.
  clock_->SetUtc(EncodeDateTime(2024, 2, 1, 9, 0, 0, 0));
  const char* names[] = {"20240101.txt", "20240102.txt",  "2024x101.txt",
                         "20241301.txt", "202301011.txt", "20230101.log"};
  for (const char* n : names)
    dir_.Write(n, "old\r\n");
  std::filesystem::create_directory(dir_.File("20230202.txt"));
  auto log = Create(Folder());
  log->Domain()->SetWithDebug(true);
  log->WriteHint("start");
  Flush(log);
  // The clean-up queues its lines; they are written after it.
  Flush(log);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("20240101.txt")));
  for (const char* n :
       {"20240102.txt", "2024x101.txt", "20241301.txt", "202301011.txt", "20230101.log"})
    EXPECT_TRUE(std::filesystem::exists(dir_.File(n))) << n;
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("20230202.txt")));
  std::string content = dir_.Read("20240201.txt");
  EXPECT_NE(content.find("D $"), std::string::npos);
  EXPECT_NE(content.find("Deleting logfile: " + Folder() + "20240101.txt"), std::string::npos);
  EXPECT_NE(content.find("Number of deleted logfiles: 1 for /Tandemia"), std::string::npos);
}

TEST_F(LoggerTest, NegativeRetentionKeepsEveryFile) {
  clock_->SetUtc(EncodeDateTime(2024, 2, 1, 9, 0, 0, 0));
  dir_.Write("20000101.txt", "old");
  auto log = Create(Folder(), -1);
  log->WriteHint("start");
  Flush(log);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("20000101.txt")));
}

TEST_F(LoggerTest, DomainWithoutFolderNeverCleansTheWorkingFolder) {
  TempDir cwd;
  cwd.Write("20000101.txt", "not a log of ours");
  std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(cwd.Path().c_str()), 0);
  {
    auto log = Create(Folder());
    log->SetupDomain("Empty", "", 1);
    log->WriteHint("start");
    Flush(log);
  }
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(cwd.File("20000101.txt")));
}

TEST_F(LoggerTest, DestructionWritesLinesStillQueued) {
  {
    auto log = Create(Folder());
    for (int i = 0; i < 500; ++i)
      log->WriteHint("line " + std::to_string(i));
  }
  std::string content = dir_.Read("20240305.txt");
  EXPECT_NE(content.find("line 0\r\n"), std::string::npos);
  EXPECT_NE(content.find("line 499\r\n"), std::string::npos);
}

using testsupport::FileSizeLimit;

TEST_F(LoggerTest, WriteFailureGoesToTheExceptionHandlerWhichMayStopTheThread) {
  for (bool stop : {false, true}) {
    clock_->SetUtc(EncodeDateTime(2024, 3, 5, 10, 0, 0, 0));
    TempDir dir;
    dir.Write("20240305.txt", "abc");
    auto log = Create(dir.Path() + "/");
    std::atomic<int> calls{0};
    log->SetOnException([&](ThxLoggingThread*, const std::exception&, bool& doTerminate) {
      ++calls;
      doTerminate = stop;
    });
    {
      FileSizeLimit limit(20);  // the line does not fit into this day's file
      log->WriteHint("first");
      log->Flush(5000);
    }
    ASSERT_EQ(calls.load(), 1);
    clock_->SetUtc(EncodeDateTime(2024, 3, 6, 9, 0, 0, 0));  // the next line goes elsewhere
    log->WriteHint("after");
    if (stop) {
      EXPECT_FALSE(log->Flush(300)) << "the thread stopped for good";
      EXPECT_FALSE(std::filesystem::exists(dir.File("20240306.txt")));
      EXPECT_EQ(calls.load(), 1);
    } else {
      EXPECT_TRUE(log->Flush(5000));
      EXPECT_NE(dir.Read("20240306.txt").find("after"), std::string::npos) << "the thread goes on";
    }
  }
}

TEST_F(LoggerTest, TheWriteStateHandlerHearsOnceWhenAFolderFailsAndOnceWhenItRecovers) {
  dir_.Write("file", "not a folder");
  const std::string blocked = dir_.File("file") + "/Logs/";
  auto log = Create(Folder());
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> states;
  log->SetOnWriteState([&](const std::string& folder, const std::string& problem) {
    std::lock_guard guard(lock);
    states.emplace_back(folder, problem);
  });
  log->WriteHint("fine");  // a folder that never failed is not mentioned
  Flush(log);
  {
    FileSizeLimit limit(10);  // the day file is longer already
    for (const char* text : {"lost 1", "lost 2"}) {
      log->WriteHint(text);
      Flush(log);
    }
  }
  log->WriteHint("again");
  Flush(log);
  log->Domain()->SetLogPath(blocked);
  log->WriteHint("lost 3");
  Flush(log);
  std::lock_guard guard(lock);
  EXPECT_EQ(
      states,
      (std::vector<std::pair<std::string, std::string>>{
          {Folder(), std::strerror(EFBIG)}, {Folder(), ""}, {blocked, std::strerror(ENOTDIR)}}));
}

// A data root that is read-only at the start and writable soon after: the folder is made by the
// first line that can have it, and the handler hears mkdir's cause, not the open's.
TEST_F(LoggerTest, AFolderThatCannotBeMadeAtTheStartIsMadeOnceItCanBe) {
  const std::string folder = dir_.File("Logs") + "/";
  // A dangling link in its place: the open finds no folder, mkdir finds the name taken.
  std::filesystem::create_symlink(dir_.File("gone/Logs"), dir_.File("Logs"));
  auto log = Create(folder);
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> states;
  log->SetOnWriteState([&](const std::string& f, const std::string& problem) {
    std::lock_guard guard(lock);
    states.emplace_back(f, problem);
  });
  for (const char* text : {"lost 1", "lost 2"}) {
    log->WriteHint(text);
    Flush(log);
  }
  std::filesystem::remove(dir_.File("Logs"));
  log->WriteHint("lands");
  Flush(log);
  log->WriteHint("lands too");
  Flush(log);
  const std::string content = dir_.Read("Logs/20240305.txt");
  EXPECT_EQ(content.find("lost"), std::string::npos);
  EXPECT_NE(content.find("lands\r\n"), std::string::npos);
  EXPECT_NE(content.find("lands too"), std::string::npos);
  std::lock_guard guard(lock);
  EXPECT_EQ(states, (std::vector<std::pair<std::string, std::string>>{
                        {folder, std::strerror(EEXIST)}, {folder, ""}}));
}

// The day file, or its whole folder, removed while the file is open: the next lines go into a
// file that can be seen, not into the removed one.
TEST_F(LoggerTest, ADayFileRemovedWhileOpenIsMadeAgain) {
  for (const bool wholeFolder : {false, true}) {
    SCOPED_TRACE(wholeFolder ? "folder removed" : "file removed");
    TempDir dir;
    auto log = Create(dir.File("Logs"));
    std::atomic<int> states{0};
    log->SetOnWriteState([&](const std::string&, const std::string&) { ++states; });
    log->WriteHint("before");
    Flush(log);
    ASSERT_NE(dir.Read("Logs/20240305.txt").find("before"), std::string::npos);
    if (wholeFolder)
      std::filesystem::remove_all(dir.File("Logs"));
    else
      std::filesystem::remove(dir.File("Logs/20240305.txt"));
    log->WriteHint("after");
    Flush(log);
    ASSERT_TRUE(std::filesystem::exists(dir.File("Logs/20240305.txt")));
    const std::string content = dir.Read("Logs/20240305.txt");
    EXPECT_EQ(content.find("before"), std::string::npos);
    EXPECT_NE(content.find("after"), std::string::npos);
    EXPECT_EQ(states.load(), 0) << "nothing was lost";
  }
}

TEST_F(LoggerTest, AFailedWriteToOneFileLosesNoLineOfAnother) {
  TempDir full;
  full.Write("20240305.txt", "abc");  // short enough to get no blank lines before the header
  auto log = Create("");              // lines wait, so that both go to the logging thread at once
  log->SetupDomain("Other", dir_.File("Other"), 30);
  std::atomic<int> calls{0};
  log->SetOnException([&](ThxLoggingThread*, const std::exception&, bool&) { ++calls; });
  log->WriteHint("Tandemia", "a line too long for the limit " + std::string(200, 'x'));
  log->WriteHint("Other", "other line");
  {
    FileSizeLimit limit(100);
    log->Domain()->SetLogPath(full.Path() + "/");
    Flush(log);
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(dir_.Read("Other/20240305.txt").find("other line"), std::string::npos);
}

TEST_F(LoggerTest, LinesAfterAWriteCutShortByAFullDiskStartAtALineBeginning) {
  auto log = Create("");  // lines wait, so that the first five go to the logging thread at once
  std::atomic<int> calls{0};
  log->SetOnException([&](ThxLoggingThread*, const std::exception&, bool&) { ++calls; });
  TDateTime t = clock_->UtcNow();
  auto line = [&](const std::string& text) { return FormatLogLine(t, ltHint, 1, text) + "\r\n"; };
  for (int i = 0; i < 5; ++i)
    log->WriteItem(ltHint, "", "before " + std::to_string(i), 1, t);
  {
    FileSizeLimit limit(100);  // two lines and half of the third
    log->Domain()->SetLogPath(Folder());
    Flush(log);
  }
  ASSERT_EQ(calls.load(), 1);
  for (int i = 0; i < 2; ++i)
    log->WriteItem(ltHint, "", "after " + std::to_string(i), 1, t);
  Flush(log);
  EXPECT_EQ(dir_.Read("20240305.txt"), line("before 0") + line("before 1") +
                                           line("before 2").substr(0, 20) + "\r\n" +
                                           line("after 0") + line("after 1"));
}

TEST_F(LoggerTest, AListingLongerThanTheQueueArrivesWholeWhileItsWriterWaitsForRoom) {
  auto log = Create("");  // nothing is written before the folder is set: the queue fills
  log->Domain()->SetWithDebug(true);
  for (int i = 0; i < 1000; ++i)
    log->WriteDebug("busy " + std::to_string(i));
  std::vector<std::string> listing;
  for (int i = 0; i < 200 * 11; ++i)
    listing.push_back("station line " + std::to_string(i));
  listing.push_back("Total: 200 station(s)");
  std::thread writer([&] { log->WriteLines(ltHint, "", listing, 5000); });
  log->Domain()->SetLogPath(Folder());
  writer.join();
  Flush(log);
  std::string content = dir_.Read("20240305.txt");
  size_t count = 0;
  for (size_t at = content.find("station line "); at != std::string::npos;
       at = content.find("station line ", at + 1))
    ++count;
  EXPECT_EQ(count, 2200u);
  size_t last = content.rfind("station line 2199\r\n");
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(content.ends_with(" Total: 200 station(s)\r\n"));
  EXPECT_EQ(content.find("\r\n", last + 19), content.size() - 2) << "the Total line follows";
}

TEST_F(LoggerTest, DomainsHeadersAndBindings) {
  auto log = Create(Folder());
  EXPECT_THROW(CreateLogging("", dir_.File("refused"), 30, true, clock_), Exception);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("refused")));
  log->SetupDomain("IPC", dir_.File("IPC"), 10);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("IPC")));
  log->Header()->HeaderAdd("a");
  log->Header()->HeaderAdd("b");
  log->CloneHeader("IPC", "Tandemia");
  EXPECT_EQ(log->Header("ipc")->Headers(), (std::vector<std::string>{"a", "b"}));
  log->CloneHeader("TANDEMIA", "Tandemia");  // same name: unchanged
  EXPECT_EQ(log->Header()->Headers().size(), 2u);
  EXPECT_EQ(log->Domain("  ")->GetRetention(), 30);
  EXPECT_EQ(log->Domain("Unknown")->GetRetention(), -1);
  EXPECT_EQ(log->Domain("Unknown")->GetLogPath(), "");
  // Setting up an existing domain keeps its header and debug switch.
  log->Domain("IPC")->SetWithDebug(true);
  log->SetupDomain("ipc", dir_.File("IPC2"), 5);
  EXPECT_TRUE(log->Domain("IPC")->GetWithDebug());
  EXPECT_EQ(log->Domain("IPC")->GetRetention(), 5);
  EXPECT_EQ(log->Header("IPC")->Headers().size(), 2u);
  EXPECT_EQ(log->ListDomains(), (std::vector<std::string>{"Tandemia", "IPC"}));
  log->ClearAllHeader();
  EXPECT_TRUE(log->Header("IPC")->Headers().empty());

  log->BindThreadToDomain(platform::CurrentThreadId(), "IPC");
  log->WriteHint("bound");
  EXPECT_EQ(log->Domain()->GetRetention(), 5);
  Flush(log);
  EXPECT_NE(dir_.Read("IPC2/20240305.txt").find("bound"), std::string::npos);
}

TEST_F(LoggerTest, LocalClockNamesFilesByLocalDate) {
  auto log = CreateLogging("Local", Folder(), 30, false, clock_);
  log->WriteHint("x");
  ASSERT_TRUE(log->Flush(5000));
  std::string expected = platform::DebugText(clock_->LocalNow()).substr(0, 10);
  expected.erase(std::remove(expected.begin(), expected.end(), '-'), expected.end());
  EXPECT_TRUE(std::filesystem::exists(dir_.File(expected + ".txt")));
}

}  // namespace
