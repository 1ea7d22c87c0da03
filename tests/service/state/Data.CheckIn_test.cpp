/*
 * Tests for TCheckInExMgr, the store of check-in starts kept in checkinx.bin under a data root.
 * Each test opens stores on a temporary root with one shared fake clock, drives AddOrSet,
 * CheckInValue, Flush and TryFinalSave, and checks the file's bytes, mode and inode, the captured
 * log, standard error and the service problem list. Stores live in inner blocks or are reset so
 * that their destructor's final write has happened before the file is read again. Moving the
 * shared clock between calls changes what loading and clean-up keep.
 */
#include "service/state/Data.CheckIn.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "lib/hxLogging.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/config/TD.ServiceStatus.h"
#include "support/FakeClock.h"
#include "support/FileSizeLimit.h"
#include "support/FileStat.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

using displaytest::Hex;
using displaytest::LogCapture;
using displaytest::ToHex;
using platform::EncodeDateTime;
using namespace std::chrono_literals;

namespace {

// A save delay of a day, so no delayed save fires during a test; only Flush and the destructor
// write.
constexpr platform::Milliseconds kNever = std::chrono::hours(24);

// The store on a temporary data root, with a clock that stands at 2024-03-05 10:00 local time.
class CheckInTest : public testsupport::BerlinTimeTest {
 protected:
  // Every store a test opens sees this time until the test moves the clock.
  CheckInTest() { clock_->SetLocal(EncodeDateTime(2024, 3, 5, 10, 0, 0, 0)); }

  // The store is heap-held so a test can end it with reset, and so its destructor's write, at a
  // chosen point; tests that want the delayed save pass 0ms.
  std::unique_ptr<TCheckInExMgr> Open(platform::Milliseconds saveDelay = kNever) {
    return std::make_unique<TCheckInExMgr>(dir_.Path(), clock_, saveDelay);
  }
  std::string FilePath() const { return dir_.File("checkinx.bin"); }
  std::string FileHex() const { return ToHex(dir_.Read("checkinx.bin")); }

  // Declared first, so it is constructed before the stores and can record the lines their
  // constructors log.
  LogCapture log_;
  testsupport::TempDir dir_;
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
};

// 2024-03-05 09:00 as the stream's date value.
const char* kStartHex = "11 00 00 00 00 8c 25 e6 40";
// The same instant as kStartHex, one hour before the fixture's clock.
const TDateTime kStart = EncodeDateTime(2024, 3, 5, 9, 0, 0, 0);

TEST_F(CheckInTest, OneCheckInGivesTheFileByteForByte) {
  {
    auto store = Open();
    store->AddOrSet("A1", kStart);
    store->Flush();
    // Flush writes at once, so the exact bytes can be compared before the block ends and the store
    // is destroyed.
    EXPECT_EQ(FileHex(), ToHex(Hex("02 64 01 06 02 41 31") + Hex(kStartHex) + Hex("00")));
  }
  // The file is written readable by its owner only.
  EXPECT_EQ(testsupport::FileMode(FilePath()), 0600u);
}

struct StringForm {
  const char* name;
  std::string uid;
  std::string expected;  // the string value's bytes
};

// Each case gives only the uid's own bytes; the header, start and terminator around it are those
// of the first test.
TEST_F(CheckInTest, EachStringFormIsWrittenAndReadBack) {
  const std::string x255(255, 'x'), x300(300, 'x');
  const StringForm forms[] = {
      {"short ASCII", "abc", Hex("06 03 61 62 63")},
      {"255 ASCII", x255, Hex("06 ff") + x255},
      {"300 ASCII", x300, Hex("0c 2c 01 00 00") + x300},
      {"umlauts", "M\xC3\xBCller", Hex("14 07 00 00 00 4d c3 bc 6c 6c 65 72")},
      {"one accent in ASCII", "a\xC3\xA9", Hex("14 03 00 00 00 61 c3 a9")},
      {"Cyrillic", "\xD0\x96\xD1\x83\xD0\xBA", Hex("12 03 00 00 00 16 04 43 04 3a 04")},
      {"euro sign", "\xE2\x82\xAC", Hex("12 01 00 00 00 ac 20")},
      {"outside the BMP", "\xF0\x9F\x98\x80", Hex("12 02 00 00 00 3d d8 00 de")},
      {"empty", "", Hex("12 00 00 00 00")},
  };
  for (const StringForm& form : forms) {
    SCOPED_TRACE(form.name);
    // Without this the previous case's entry would be loaded too and Items() would hold two.
    std::filesystem::remove(FilePath());
    {
      auto store = Open();
      store->AddOrSet(form.uid, kStart);
      store->Flush();
      EXPECT_EQ(FileHex(), ToHex(Hex("02 64 01") + form.expected + Hex(kStartHex) + Hex("00")));
    }
    // Opened after the writer's block has ended, so the file is final; finding the uid shows the
    // form decodes to the same string.
    auto reread = Open();
    EXPECT_TRUE(reread->CheckInValue(form.uid));
    EXPECT_EQ(reread->Items().size(), 1u);
  }
}

// Traced with the clock at 7 March 00:30: the 4 and 5 March entries go and the 6 and 7 March
// entries stay, so the previous calendar day counts, not a span of hours; "two-days" is only 24 h
// 31 min old yet is dropped.
TEST_F(CheckInTest, LoadKeepsEntriesOfLessThanTwoCalendarDaysAndListsThem) {
  // Written on Tuesday 5 March; read on Thursday 7 March, 00:30.
  {
    auto store = Open();
    store->AddOrSet("three-days", EncodeDateTime(2024, 3, 4, 23, 59, 0, 0));
    store->AddOrSet("two-days", EncodeDateTime(2024, 3, 5, 23, 59, 0, 0));
    store->AddOrSet("yesterday", EncodeDateTime(2024, 3, 6, 0, 0, 0, 0));
    // A start later than the writing store's clock is kept and written.
    store->AddOrSet("today", EncodeDateTime(2024, 3, 7, 8, 15, 0, 0));
  }
  clock_->SetLocal(EncodeDateTime(2024, 3, 7, 0, 30, 0, 0));
  // Only the second store's log lines are compared; the listing puts "today" before "yesterday".
  log_.Clear();
  auto store = Open();
  EXPECT_FALSE(store->CheckInValue("three-days"));
  EXPECT_FALSE(store->CheckInValue("two-days"));
  EXPECT_TRUE(store->CheckInValue("yesterday"));
  EXPECT_TRUE(store->CheckInValue("today"));
  // Loading counts as a clean-up, so its time is the clock's time at opening.
  EXPECT_EQ(store->LastCleanUp(), clock_->UtcNow());
  EXPECT_EQ(log_.Texts(ltDebug, "Tandemia"),
            (std::vector<std::string>{"TCheckInExMgr.Create(" + dir_.Path() + ")",
                                      "TCheckInExMgr loaded 2 items from cache:",
                                      "07.03. 08:15 today", "06.03. 00:00 yesterday"}));
}

// With no file the last clean-up is MinDateTime, so the first AddOrSet finds more than a day
// passed and cleans up.
TEST_F(CheckInTest, AStoreWithoutFileSaysSoAndCleansUpAtTheFirstCheckIn) {
  auto store = Open();
  EXPECT_EQ(log_.Texts(ltDebug, "Tandemia").back(), "TCheckInExMgr found no items in cache");
  EXPECT_EQ(store->LastCleanUp(), platform::MinDateTime());
  store->AddOrSet("x", kStart);
  EXPECT_EQ(store->LastCleanUp(), clock_->UtcNow());
}

struct HeaderCase {
  const char* name;
  std::string bytes;
  bool loaded;
  std::string error;  // the "E.Msg: " line, or "" for none
};

// The header number may be written in any of three integer widths; another number makes the store
// skip the file without an error, while a non-integer or empty file logs one.
TEST_F(CheckInTest, TheHeaderDecidesWhetherTheFileIsRead) {
  const std::string entry = Hex("06 01 41") + Hex(kStartHex);
  const HeaderCase cases[] = {
      {"8-bit", Hex("02 64 01") + entry + Hex("00"), true, ""},
      {"16-bit", Hex("03 64 00 01") + entry + Hex("00"), true, ""},
      {"32-bit", Hex("04 64 00 00 00 01") + entry + Hex("00"), true, ""},
      {"another number", Hex("02 63 01") + entry + Hex("00"), false, ""},
      {"no integer", Hex("06 01 41 01") + entry + Hex("00"), false,
       "E.Msg: Invalid property value (EReadError)"},
      {"empty file", "", false, "E.Msg: Stream read error (EReadError)"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own file; the store is reset and the file removed before the next case,
    // so no case sees another's data.
    dir_.Write("checkinx.bin", c.bytes);
    log_.Clear();
    auto store = Open();
    EXPECT_EQ(store->CheckInValue("A"), c.loaded);
    std::vector<std::string> expected;
    // A failing case logs the path line followed by the E.Msg line; the other cases log no error
    // at all.
    if (!c.error.empty()) expected = {"Error reading file " + FilePath(), c.error};
    EXPECT_EQ(log_.Texts(ltError), expected);
    store.reset();
    std::filesystem::remove(FilePath());
  }
}

TEST_F(CheckInTest, ADamagedFileKeepsWhatWasReadBeforeTheDamage) {
  // "A" appears twice: loading stops at the duplicate, keeping "A" and "B" but not "C" after it.
  dir_.Write("checkinx.bin", Hex("02 64 01 06 01 41") + Hex(kStartHex) + Hex("06 01 42") +
                                 Hex(kStartHex) + Hex("06 01 41") + Hex(kStartHex) +
                                 Hex("06 01 43") + Hex(kStartHex) + Hex("00"));
  auto store = Open();
  EXPECT_TRUE(store->CheckInValue("A"));
  EXPECT_TRUE(store->CheckInValue("B"));
  EXPECT_FALSE(store->CheckInValue("C"));
  EXPECT_EQ(log_.Texts(ltError), (std::vector<std::string>{"Error reading file " + FilePath(),
                                                           "E.Msg: Duplicates not allowed "
                                                           "(EListError)"}));

  // The stream ends inside the second entry; the first is still kept.
  dir_.Write("checkinx.bin", Hex("02 64 01 06 01 41") + Hex(kStartHex) + Hex("06 05 42"));
  auto truncated = Open();
  EXPECT_TRUE(truncated->CheckInValue("A"));
  EXPECT_EQ(log_.Texts(ltError).back(), "E.Msg: Stream read error (EReadError)");

  // A start that is no date: NaN, 1e300, -1e300, the day after 9999-12-31.
  for (const char* badDate : {"11 00 00 00 00 00 00 f8 7f", "11 9c 75 00 88 3c e4 37 7e",
                              "11 9c 75 00 88 3c e4 37 fe", "11 00 00 00 00 41 92 46 41"}) {
    // The bad start belongs to "B", so only "A" is loaded and the error names an invalid value.
    SCOPED_TRACE(badDate);
    log_.Clear();
    dir_.Write("checkinx.bin", Hex("02 64 01 06 01 41") + Hex(kStartHex) + Hex("06 01 42") +
                                   Hex(badDate) + Hex("00"));
    auto damaged = Open();
    EXPECT_TRUE(damaged->CheckInValue("A"));
    EXPECT_FALSE(damaged->CheckInValue("B"));
    EXPECT_EQ(log_.Texts(ltError), (std::vector<std::string>{"Error reading file " + FilePath(),
                                                             "E.Msg: Invalid property value "
                                                             "(EReadError)"}));
  }
}

// Ids are compared with case, and adding an existing id replaces its start instead of adding a
// second item.
TEST_F(CheckInTest, IdsCompareWithLetterCase) {
  auto store = Open();
  store->AddOrSet("AbC", kStart);
  EXPECT_TRUE(store->CheckInValue("AbC"));
  EXPECT_FALSE(store->CheckInValue("abc"));
  store->AddOrSet("AbC", platform::IncMinute(kStart, 30));
  EXPECT_EQ(store->Items().size(), 1u);
  EXPECT_EQ(store->Items().at("AbC").Start(), platform::IncMinute(kStart, 30));
}

// Traced from 5 March 10:00: the first AddOrSet cleans up but keeps "old" (4 March, the previous
// calendar day).
TEST_F(CheckInTest, CleanUpRunsOnceMoreThanOneDayHasPassedAndDropsOldEntries) {
  auto store = Open();
  store->AddOrSet("old", EncodeDateTime(2024, 3, 4, 9, 0, 0, 0));  // first clean-up: kept
  ASSERT_TRUE(store->CheckInValue("old"));

  // One day later no clean-up is due: the two-day-old entry is still reported.
  clock_->SetLocal(EncodeDateTime(2024, 3, 6, 10, 0, 0, 0));
  // Exactly 24 hours since the last clean-up is not more than a day, so "old", now two calendar
  // days back, is still there.
  store->AddOrSet("mid", EncodeDateTime(2024, 3, 6, 9, 0, 0, 0));
  EXPECT_TRUE(store->CheckInValue("old"));

  clock_->SetLocal(EncodeDateTime(2024, 3, 7, 10, 0, 0, 0));
  log_.Clear();
  // 48 hours have passed, so this AddOrSet cleans up: "old" goes, "mid" (6 March) stays.
  store->AddOrSet("new", EncodeDateTime(2024, 3, 7, 9, 0, 0, 0));
  EXPECT_FALSE(store->CheckInValue("old"));
  EXPECT_TRUE(store->CheckInValue("mid"));
  EXPECT_TRUE(store->CheckInValue("new"));
  EXPECT_EQ(store->LastCleanUp(), clock_->UtcNow());
  // The removal line shows the start as day/month/year.
  EXPECT_EQ(log_.Texts(ltDebug),
            (std::vector<std::string>{
                "TCheckInExMgr.CleanUpDict - removing uid old start: 04/03/2024 09:00:00"}));
}

// Covers the three write paths: the delayed save, Flush and the destructor.
TEST_F(CheckInTest, ChangesAreWrittenSoonAfterwardsAtFlushAndAtTheEnd) {
  {
    auto store = Open(0ms);
    store->AddOrSet("soon", kStart);
    // WaitUntilSaved returns true once every change is in the file, or false when the wait runs
    // out.
    ASSERT_TRUE(store->WaitUntilSaved(10s));
    EXPECT_NE(dir_.Read("checkinx.bin").find("soon"), std::string::npos);
  }
  {
    auto store = Open();
    store->AddOrSet("flushed", kStart);
    // With kNever nothing reaches the file before Flush.
    EXPECT_EQ(dir_.Read("checkinx.bin").find("flushed"), std::string::npos);
    ino_t before = testsupport::Inode(FilePath());
    store->Flush();
    EXPECT_NE(dir_.Read("checkinx.bin").find("flushed"), std::string::npos);
    // A new inode shows the file is written elsewhere and moved into place.
    EXPECT_NE(testsupport::Inode(FilePath()), before);  // replaced, not written over
    store->AddOrSet("at-end", kStart);
  }
  auto store = Open();
  EXPECT_TRUE(store->CheckInValue("soon"));
  EXPECT_TRUE(store->CheckInValue("flushed"));
  EXPECT_TRUE(store->CheckInValue("at-end"));
  // No temporary or other file is left beside checkinx.bin.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
    EXPECT_EQ(entry.path().filename(), "checkinx.bin");
}

TEST_F(CheckInTest, AWriteErrorIsLogged) {
  const std::string root = dir_.File("missing");
  {
    // The root folder does not exist, so every write fails.
    TCheckInExMgr store(root, clock_, kNever);
    store.AddOrSet("x", kStart);
    store.Flush();
  }
  std::vector<std::string> errors = log_.Texts(ltError);
  // Each failed write logs two lines: the path line and the E.Msg line.
  ASSERT_EQ(errors.size(), 4u);  // the flush and the end
  EXPECT_EQ(errors[0], "Error writing file " + root + "/checkinx.bin");
  EXPECT_EQ(errors[1].rfind("E.Msg: ", 0), 0u);
  EXPECT_NE(errors[1].find("(system_error)"), std::string::npos);
}

TEST_F(CheckInTest, AFailedWriteIsTriedAgainAndSaidOnStandardErrorUntilItSucceeds) {
  const std::string root = dir_.File("later");
  const std::string named = "The check-in file '" + root + "/checkinx.bin'";
  // Counts this file's entries in the service problem list, which is shared by the whole process.
  auto listed = [&] {
    const std::vector<std::string> problems = TServiceProblems::Instance().List();
    return std::count_if(problems.begin(), problems.end(), [&](const std::string& text) {
      return text.rfind(named + " cannot be written (", 0) == 0;
    });
  };
  testing::internal::CaptureStderr();
  // A 20 ms delay makes the store retry on its own after a failed save.
  TCheckInExMgr store(root, clock_, 20ms);
  store.AddOrSet("kept", kStart);
  store.Flush();  // fails: the folder does not exist yet, and again at every retry
  EXPECT_FALSE(store.WaitUntilSaved(0ms)) << "still unsaved";
  // However many retries have failed so far, the problem is listed once.
  EXPECT_EQ(listed(), 1);
  // Once the folder exists, a later retry succeeds without another call.
  std::filesystem::create_directory(root);
  const bool saved = store.WaitUntilSaved(10s);
  // Only this file's lines: the logger may report an earlier test's folder meanwhile.
  std::string said;
  for (const std::string& line : platform::Split(testing::internal::GetCapturedStderr(), '\n'))
    if (line.find(named) != std::string::npos) said += line + "\n";
  ASSERT_TRUE(saved);
  EXPECT_NE(dir_.Read("later/checkinx.bin").find("kept"), std::string::npos);
  // A successful write removes the problem from the list.
  EXPECT_EQ(listed(), 0);
  const std::string problem = "TandemiaService: " + named + " cannot be written (";
  // Standard error holds the failure line, with the system's reason, once, followed only by one
  // line saying the file is written again.
  ASSERT_EQ(said.rfind(problem, 0), 0u) << said;
  EXPECT_NE(said.find("No such file or directory): check-ins are kept in memory only"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find(problem, 1), std::string::npos) << "said once: " << said;
  EXPECT_EQ(said.substr(said.find('\n') + 1), "TandemiaService: " + named + " is written again\n");
}

TEST_F(CheckInTest, AFileThatCannotBeReadIsNotReplacedUntilItCanBe) {
  {
    auto store = Open();
    store->AddOrSet("old", kStart);
  }
  // A mode other than 0600, so the final check shows the file was rewritten.
  ASSERT_EQ(::chmod(FilePath().c_str(), 0644), 0);
  // Root reads any mode: the reader stands in for the file system's refusal.
  std::atomic<bool> unreadable{true};
  // Throws EACCES while unreadable is set, and reads the file normally once it is cleared.
  auto reader = [&unreadable](const std::string& APath) {
    if (unreadable) throw std::system_error(EACCES, std::generic_category(), APath);
    return platform::ReadFileBytes(APath);
  };
  TCheckInExMgr store(dir_.Path(), clock_, kNever, reader);
  // The unreadable file gives no items, yet the store runs.
  EXPECT_FALSE(store.CheckInValue("old"));
  store.AddOrSet("new", kStart);
  // Each save refuses to replace the file it could not read, leaves its bytes as they were and
  // logs one more refusal.
  for (int save = 1; save <= 2; ++save) {
    store.Flush();
    EXPECT_NE(dir_.Read("checkinx.bin").find("old"), std::string::npos);
    EXPECT_EQ(dir_.Read("checkinx.bin").find("new"), std::string::npos);
    size_t refusals = 0;
    for (const std::string& text : log_.Texts(ltError))
      refusals += text.find(" cannot be read and is not replaced") != std::string::npos;
    EXPECT_EQ(refusals, static_cast<size_t>(save)) << "each refused save says so";
  }
  // The refused check-in is still answered from memory.
  EXPECT_TRUE(store.CheckInValue("new"));

  unreadable = false;
  // Once the file reads, Flush writes the old entry and the new one together, and the old one is
  // known to the store as well.
  store.Flush();
  const std::string bytes = dir_.Read("checkinx.bin");
  EXPECT_NE(bytes.find("old"), std::string::npos);
  EXPECT_NE(bytes.find("new"), std::string::npos);
  EXPECT_TRUE(store.CheckInValue("old"));
  EXPECT_EQ(testsupport::FileMode(FilePath()), 0600u);
}

// The last write at the program's end: when it fails, the caller learns how many check-ins the
// file lacks (those changed since its last write) and why.
TEST_F(CheckInTest, AFailedFinalSaveCountsTheCheckInsTheFileLacks) {
  // Values that TryFinalSave must overwrite, so the checks show it sets both on success.
  size_t lost = 99;
  std::string problem = "x";
  {
    auto store = Open();
    store->AddOrSet("saved", kStart);
    EXPECT_TRUE(store->TryFinalSave(lost, problem));
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(problem, "");
    EXPECT_NE(dir_.Read("checkinx.bin").find("saved"), std::string::npos);
  }
  auto store = Open();
  store->AddOrSet("changed", kStart);
  store->Flush();
  // After the flush, "changed" gets a new start and "new" is added: the two check-ins the file
  // lacks.
  store->AddOrSet("changed", EncodeDateTime(2024, 3, 5, 9, 30, 0, 0));
  store->AddOrSet("new", kStart);
  std::filesystem::remove(FilePath());
  // A folder in the file's place means no write can replace it.
  std::filesystem::create_directory(FilePath());  // nothing can replace it
  EXPECT_FALSE(store->TryFinalSave(lost, problem));
  EXPECT_EQ(lost, 2u);
  EXPECT_NE(problem.find(FilePath()), std::string::npos) << problem;
  const size_t errors = log_.Texts(ltError).size();
  store.reset();
  // After a failed final save, the destructor logs nothing more, so it does not try again.
  EXPECT_EQ(log_.Texts(ltError).size(), errors) << "the end does not write once more";
}

// A stop after the last save, with a data root that no longer takes a write: the file holds
// every check-in, whether saved in this run or read at its start, so the stop writes nothing,
// says nothing and loses nothing.
TEST_F(CheckInTest, AStopWithNothingNewWritesNothingAndLosesNothing) {
  {
    auto store = Open();
    store->AddOrSet("saved", kStart);
    store->Flush();
  }
  const std::string bytes = dir_.Read("checkinx.bin");
  // Runs once with the last change flushed in this run and once with only the entries loaded at
  // opening.
  for (const bool savedInThisRun : {true, false}) {
    SCOPED_TRACE(savedInThisRun ? "saved in this run" : "read at the start");
    auto store = Open();
    if (savedInThisRun) {
      store->AddOrSet("saved", kStart);
      store->Flush();
    }
    log_.Clear();
    size_t lost = 99;
    std::string problem = "x";
    {
      // Lets no file be written, so any write attempt would fail and log an error.
      testsupport::FileSizeLimit full(8);  // stands in for the read-only root: no file fits
      store->Flush();                      // the stop's flushes
      // Nothing changed since the file's contents, so the final save succeeds without writing.
      EXPECT_TRUE(store->TryFinalSave(lost, problem));
      store.reset();
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(problem, "");
    EXPECT_TRUE(log_.Texts(ltError).empty());
    // The file keeps the bytes of the first store's flush.
    EXPECT_EQ(dir_.Read("checkinx.bin"), bytes);
  }
}

// Four threads add 200 distinct ids each, 800 in all, while the 0 ms delay lets saves run during
// the adds; reopening after the store ends must find all of them.
TEST_F(CheckInTest, ConcurrentCheckInsAreAllKept) {
  {
    auto store = Open(0ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          store->AddOrSet(std::to_string(t) + "-" + std::to_string(i), kStart);
          store->CheckInValue("0-0");
        }
      });
    for (auto& thread : threads)
      thread.join();
  }
  EXPECT_EQ(Open()->Items().size(), 800u);
}

}  // namespace
