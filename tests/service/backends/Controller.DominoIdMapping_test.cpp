#include "service/backends/Controller.DominoIdMapping.h"

#include <gtest/gtest.h>

#include <bit>

#include "lib/hxLogging.h"
#include "platform/Files.h"
#include "service/config/LoggingUnit.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using testsupport::FakeClock;
using testsupport::LogCapture;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

const std::string kOneEntry =
    Bytes({0x04, 0x4D, 0x41, 0x50, 0x30, 0x01, 0x00, 0x00, 0x00, 0x02, 0x55, 0x31,
           0x02, 0x54, 0x31, 0x00, 0x00, 0x00, 0x00, 0x10, 0xF9, 0xE5, 0x40});

class IdMappingTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.File(TIdMapping::kFileName); }

  // A booking an extend replaced.
  TIdMapping::TReplaced Booking() const {
    TIdMapping::TReplaced booking;
    booking.RoomName = "Room A\t\ta@example.com";
    booking.Start = TDateTime(45000.375);
    booking.Finish = TDateTime(45000.4375);
    booking.Subject = "Review";
    booking.Organizer = "Org";
    booking.Since = clock_->UtcNow();
    return booking;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(TDateTime(45000.5));
  TIdMapping map_{clock_};
};

TEST_F(IdMappingTest, OneEntryIsWrittenByteForByteAndReadBack) {
  map_.AddOrSet("U1", "T1");
  map_.SaveToFile(File());
  EXPECT_EQ(platform::ReadFileBytes(File()), kOneEntry);

  TIdMapping loaded(clock_);
  loaded.LoadFromFile(File());
  TIdMapping::TMapItem item;
  ASSERT_TRUE(loaded.TryGetItem("U1", item));
  EXPECT_EQ(item.TempId, "T1");
  EXPECT_EQ(item.FoundTs, TDateTime(45000.5));
}

// The issued ids follow the map as a section of their own: the map's bytes stay as they were,
// so a reader of the map alone reads the same entries, and a file without the section loads.
TEST_F(IdMappingTest, IssuedIdsFollowTheEntriesAndFilesWithoutThemStillLoad) {
  map_.AddOrSet("U1", "T1");
  map_.AddIssuedId("E1");
  map_.SaveToFile(File());
  const std::string bytes = platform::ReadFileBytes(File());
  EXPECT_EQ(bytes, kOneEntry + Bytes({0x04, 0x49, 0x44, 0x53, 0x30, 0x01, 0x00, 0x00, 0x00, 0x02,
                                      0x45, 0x31, 0x00, 0x00, 0x00, 0x00, 0x10, 0xF9, 0xE5, 0x40}));
  std::vector<std::pair<std::string, TIdMapping::TMapItem>> entries;
  TIdMapping::Deserialize(bytes, entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "U1");

  TIdMapping loaded(clock_);
  loaded.LoadFromFile(File());
  EXPECT_TRUE(loaded.IsIssuedId("E1"));
  EXPECT_EQ(loaded.GetTempId("U1"), "T1");
  EXPECT_FALSE(loaded.IsIssuedId("T1")) << "a temp id of the map is no issued id";

  dir_.Write(TIdMapping::kFileName, kOneEntry);
  TIdMapping old(clock_);
  old.LoadFromFile(File());
  EXPECT_EQ(old.GetTempId("U1"), "T1");
  EXPECT_FALSE(old.IsIssuedId("E1"));
}

// The bookings that extends replaced follow the issued ids as a section of their own (after an
// empty section of issued ids when there are none), so that a reader of the map and the issued
// ids stops before them, and their states follow them; a file without the states loads them
// undecided. A rejected one is handed out to one caller at a time and put back once; all are
// kept for a day.
TEST_F(IdMappingTest, ReplacedBookingsFollowTheIssuedIdsAndArePutBackOnce) {
  map_.AddOrSet("U1", "T1");
  const TIdMapping::TReplaced booking = Booking();
  ASSERT_TRUE(map_.AddReplaced("E2", booking));
  map_.SaveToFile(File());
  const std::string bytes = platform::ReadFileBytes(File());
  const std::string replaced = bytes.substr(kOneEntry.size());
  EXPECT_EQ(replaced.substr(0, 13),
            Bytes({0x04, 0x49, 0x44, 0x53, 0x30, 0, 0, 0, 0, 0x04, 0x52, 0x50, 0x4C}))
      << "no issued ids, then the replacements";
  const std::string states = Bytes({0x04, 0x52, 0x50, 0x4C, 0x31, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Then what later releases keep: undecided, no times posted, nothing followed, nothing before.
  const std::string zeros8(8, '\0');
  const std::string more = Bytes({0x04, 0x52, 0x50, 0x4C, 0x32, 1, 0, 0, 0, 0, 0, 0, 0}) + zeros8 +
                           zeros8 + Bytes({0, 1, 0, 0, 0, 0}) + zeros8;
  // Then the flags: none set.
  const std::string flags = Bytes({0x04, 0x52, 0x50, 0x4C, 0x33, 1, 0, 0, 0, 0, 0, 0, 0});
  // Then the instant of its POST (here, when it was added), and no booking deleted here.
  std::string posted = Bytes({0x04, 0x52, 0x50, 0x4C, 0x34, 1, 0, 0, 0});
  const auto postedBits = std::bit_cast<uint64_t>(clock_->UtcNow().Value);
  for (int i = 0; i < 8; ++i)
    posted.push_back(static_cast<char>((postedBits >> (8 * i)) & 0xFF));
  const std::string deleted = Bytes({0x04, 0x44, 0x45, 0x4C, 0x30, 0, 0, 0, 0});
  ASSERT_TRUE(bytes.ends_with(states + more + flags + posted + deleted))
      << "undecided, with no ids";
  std::vector<std::pair<std::string, TIdMapping::TMapItem>> entries;
  TIdMapping::TIssuedIds issued;
  TIdMapping::Deserialize(bytes, entries, &issued);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_TRUE(issued.empty());

  // The file of the release before the one before: no states.
  dir_.Write(TIdMapping::kFileName, bytes.substr(0, bytes.size() - states.size() - more.size() -
                                                        posted.size() - deleted.size()));
  TIdMapping loaded(clock_);
  loaded.LoadFromFile(File());
  EXPECT_EQ(loaded.ReplacedIds(), std::vector<std::string>{"E2"});
  EXPECT_TRUE(loaded.OwedPutBacks().empty());
  TIdMapping::TReplaced taken;
  EXPECT_FALSE(loaded.ClaimPutBack("E2", taken)) << "undecided";
  ASSERT_EQ(loaded.ReplacementRejected("E2"), TIdMapping::TDecided::Owed);
  EXPECT_EQ(loaded.ReplacementRejected("E2"), TIdMapping::TDecided::Nothing) << "once";
  ASSERT_TRUE(loaded.ClaimPutBack("E2", taken));
  EXPECT_EQ(taken.RoomName, booking.RoomName);
  EXPECT_EQ(taken.Start, booking.Start);
  EXPECT_EQ(taken.Finish, booking.Finish);
  EXPECT_EQ(taken.Subject, "Review");
  EXPECT_EQ(taken.Organizer, "Org");
  EXPECT_FALSE(loaded.ClaimPutBack("E2", taken)) << "held";
  loaded.ReleasePutBack("E2");
  EXPECT_EQ(loaded.OwedPutBacks(), std::vector<std::string>{"E2"}) << "owed still";
  ASSERT_TRUE(loaded.ClaimPutBack("E2", taken));
  loaded.PutBackMade("E2", "P2", true);
  EXPECT_FALSE(loaded.ClaimPutBack("E2", taken)) << "put back";
  EXPECT_TRUE(loaded.IsIssuedId("P2"));
  loaded.SaveToFile(File());

  TIdMapping again(clock_);
  again.LoadFromFile(File());
  ASSERT_TRUE(again.TryGetReplaced("E2", taken));
  EXPECT_EQ(taken.State, TIdMapping::TReplacedState::PutBack);
  EXPECT_EQ(taken.PutBackId, "P2");
  EXPECT_FALSE(again.ClaimPutBack("E2", taken));
  EXPECT_EQ(again.OwedCount(), 0u);

  // A day on, what is still undecided is taken out by whoever says what became of it.
  clock_->AdvanceMs(int64_t{TIdMapping::kOutdatedMinutes} * 60000 + 60000);
  map_.RemoveOutdatedMappings();
  EXPECT_EQ(map_.ReplacedIds(), std::vector<std::string>{"E2"});
  const TIdMapping::TReplacements outdated = map_.TakeOutdatedReplacements();
  ASSERT_EQ(outdated.size(), 1u);
  EXPECT_EQ(outdated[0].first, "E2");
  EXPECT_TRUE(map_.ReplacedIds().empty());
}

// What later releases keep of a replaced booking follows the states in a section of its own:
// the exact state, the times its extend posted, the booking followed by document id. The first
// section of states holds what a reader without it knows (a booking put back and awaiting its
// decision, or lost, is put back there). Loaded, what a run left unmade or owed is in doubt:
// settled by the readings before anything is put back.
TEST_F(IdMappingTest, WhatLaterReleasesKeepFollowsTheStates) {
  using TState = TIdMapping::TReplacedState;
  TIdMapping::TReplaced booking = Booking();
  booking.ReplacementStart = TDateTime(45000.375);
  booking.ReplacementFinish = TDateTime(45000.46875);
  booking.ExtendedUnid = "U1";
  const struct {
    const char* id;
    TState state;
    const char* watched;
    bool inferred = false, listedPastWait = false, unlisted = false;
  } kept[] = {{"P1", TState::PutBackUndecided, "P1", false, true},
              {"E2", TState::Lost, "", false, false, true},
              {"E3", TState::Unmade, ""},
              {"E4", TState::Rejected, ""},
              {"E5", TState::Undecided, ""},
              {"E6", TState::PutBack, "", true}};
  for (const auto& k : kept) {
    booking.State = k.state;
    booking.WatchUnid = k.watched;
    // Awaited again after its put-back was refused: the count bounds the put-backs.
    booking.AwaitedAgain = std::string(k.id) == "E5" ? 1 : 0;
    booking.Inferred = k.inferred;
    booking.ListedPastWait = k.listedPastWait;
    booking.Unlisted = k.unlisted;
    booking.WatchSince = clock_->UtcNow();
    ASSERT_TRUE(map_.AddReplaced(k.id, booking));
  }
  // A double said stays said across a restart until withdrawn.
  map_.KeepDouble("E5", {booking.RoomName, booking.Start, booking.Finish, "E5", "P1", clock_->UtcNow()});
  map_.KeepDouble("E6", {booking.RoomName, booking.Start, booking.Finish, "E6", "P2", clock_->UtcNow()});
  EXPECT_TRUE(map_.WithdrawDouble("E6"));
  map_.SaveToFile(File());
  const std::string bytes = platform::ReadFileBytes(File());
  TIdMapping loaded(clock_);
  loaded.LoadFromFile(File());
  for (const auto& k : kept) {
    SCOPED_TRACE(k.id);
    TIdMapping::TReplaced read;
    ASSERT_TRUE(loaded.TryGetReplaced(k.id, read));
    EXPECT_EQ(read.State, k.state);
    EXPECT_EQ(read.WatchUnid, k.watched);
    EXPECT_EQ(read.ReplacementFinish, booking.ReplacementFinish);
    EXPECT_EQ(read.ExtendedUnid, "U1");
    EXPECT_EQ(read.Inferred, k.inferred);
    EXPECT_EQ(read.ListedPastWait, k.listedPastWait);
    EXPECT_EQ(read.Unlisted, k.unlisted);
    EXPECT_EQ(read.AwaitedAgain, std::string(k.id) == "E5" ? 1 : 0);
  }
  EXPECT_EQ(loaded.InferredIds(), std::vector<std::string>{"E6"});
  EXPECT_EQ(loaded.LostEntries().size(), 1u);
  EXPECT_EQ(loaded.InDoubtIds(), (std::vector<std::string>{"E3", "E4"}));
  EXPECT_TRUE(loaded.OwedPutBacks().empty()) << "in doubt";
  EXPECT_EQ(loaded.ReplacedIds(), std::vector<std::string>{"E5"});
  EXPECT_EQ(loaded.WatchedIds(), std::vector<std::string>{"P1"});
  EXPECT_EQ(loaded.AwaitedPutBacks(), 1u);
  const TIdMapping::TDoubles doubles = loaded.Doubles();
  ASSERT_EQ(doubles.size(), 1u);
  EXPECT_EQ(doubles[0].first, "E5");
  EXPECT_EQ(doubles[0].second.First, "E5");
  EXPECT_EQ(doubles[0].second.Second, "P1");
  EXPECT_EQ(doubles[0].second.Finish, booking.Finish);
  // A reader that stops before the doubles reads all before them.
  {
    std::vector<std::pair<std::string, TIdMapping::TMapItem>> entries;
    TIdMapping::TReplacements replaced;
    TIdMapping::TIssuedIds issued, deleted;
    TIdMapping::Deserialize(bytes, entries, &issued, &replaced, &deleted);
    EXPECT_EQ(replaced.size(), 6u);
  }
  // Without doubles, an empty section of them comes before the counts.
  {
    ASSERT_TRUE(loaded.WithdrawDouble("E5"));
    loaded.SaveToFile(File());
    TIdMapping again(clock_);
    again.LoadFromFile(File());
    TIdMapping::TReplaced read;
    ASSERT_TRUE(again.TryGetReplaced("E5", read));
    EXPECT_EQ(read.AwaitedAgain, 1);
    EXPECT_TRUE(again.Doubles().empty());
  }

  // A reader that stops before the second section.
  const size_t second = bytes.rfind(Bytes({0x04, 0x52, 0x50, 0x4C, 0x32}));
  ASSERT_NE(second, std::string::npos);
  std::vector<std::pair<std::string, TIdMapping::TMapItem>> entries;
  TIdMapping::TReplacements older;
  TIdMapping::TIssuedIds issued;
  TIdMapping::Deserialize(bytes.substr(0, second), entries, &issued, &older);
  ASSERT_EQ(older.size(), 6u);
  for (const auto& [id, read] : older)
    EXPECT_EQ(read.State, id == "P1" || id == "E2" || id == "E6" ? TState::PutBack
                          : id == "E3"                           ? TState::Unmade
                          : id == "E4"                           ? TState::Rejected
                                                                 : TState::Undecided)
        << id;
}

// That a view lists bookings awaiting a decision is kept with the view it was seen of: after a
// change of view it must be seen again.
TEST_F(IdMappingTest, WhatWasLearntOfAViewHoldsForThatViewAlone) {
  map_.SetViewListsUndecided("https://a.example\nRooms");
  ASSERT_TRUE(map_.SaveToFile(File()));
  TIdMapping loaded{clock_};
  loaded.LoadFromFile(File());
  EXPECT_TRUE(loaded.ViewListsUndecided("https://a.example\nRooms"));
  EXPECT_FALSE(loaded.ViewListsUndecided("https://a.example\nRooms (decided)"));
  EXPECT_FALSE(loaded.ViewListsUndecided("https://b.example\nRooms"));
}

TEST_F(IdMappingTest, IssuedIdsAreKnownForADayUnlessForgotten) {
  map_.AddIssuedId("E1");
  map_.AddIssuedId("E2");
  map_.AddIssuedId("");
  map_.ForgetIssuedId("E2");
  EXPECT_TRUE(map_.IsIssuedId("E1"));
  EXPECT_FALSE(map_.IsIssuedId("E2"));
  EXPECT_FALSE(map_.IsIssuedId(""));
  clock_->AdvanceMs(int64_t{TIdMapping::kOutdatedMinutes} * 60000 + 60000);
  EXPECT_FALSE(map_.IsIssuedId("E1"));
  map_.RemoveOutdatedMappings();
  map_.SaveToFile(File());
  EXPECT_EQ(platform::ReadFileBytes(File()), Bytes({0x04, 0x4D, 0x41, 0x50, 0x30, 0, 0, 0, 0}))
      << "an outdated id is not kept";
}

TEST_F(IdMappingTest, LongTextsUseSeveralLengthBytesAndKeepTheirOrder) {
  const std::string longId(200, 'x');
  map_.AddOrSet("B", "tb");
  map_.AddOrSet(longId, "t\xC3\xA4");
  map_.AddOrSet("A", "ta");
  map_.SaveToFile(File());
  const std::string bytes = platform::ReadFileBytes(File());
  // 200 = 0xC8: 0x48 with the high bit, then 0x01.
  EXPECT_NE(bytes.find(Bytes({0xC8, 0x01}) + longId), std::string::npos);
  std::vector<std::pair<std::string, TIdMapping::TMapItem>> entries;
  TIdMapping::Deserialize(bytes, entries);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "B");
  EXPECT_EQ(entries[1].first, longId);
  EXPECT_EQ(entries[1].second.TempId, "t\xC3\xA4");
  EXPECT_EQ(entries[2].first, "A");
}

TEST_F(IdMappingTest, AKnownDocumentIdKeepsItsTempIdAndEmptyIdsAreIgnored) {
  map_.AddOrSet("U1", "T1");
  clock_->AdvanceMs(60000);
  map_.AddOrSet("U1", "T2");
  map_.AddOrSet("", "T3");
  map_.AddOrSet("U3", "");
  EXPECT_EQ(map_.Count(), 1);
  TIdMapping::TMapItem item;
  ASSERT_TRUE(map_.TryGetItem("U1", item));
  EXPECT_EQ(item.TempId, "T1");
  EXPECT_EQ(item.FoundTs, clock_->UtcNow());
  EXPECT_EQ(map_.GetTempId("nope"), "");
}

TEST_F(IdMappingTest, AWrongHeaderIsIgnoredWithTwoErrorsAndTheNextSaveIsValid) {
  LogCapture log;
  map_.AddOrSet("U1", "T1");
  std::string wrong = kOneEntry;
  wrong[4] = '1';  // "MAP1"
  dir_.Write(TIdMapping::kFileName, wrong);
  map_.LoadFromFile(File());
  TLog::Flush();
  const std::vector<std::string> errors = log.Texts(ltError, kDataSyncDomain);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Error loading map file '" + File() + "'");
  EXPECT_NE(errors[1].find(" : Wrong file-header"), std::string::npos) << errors[1];
  EXPECT_EQ(map_.Count(), 1);

  map_.SaveToFile(File());
  EXPECT_EQ(platform::ReadFileBytes(File()), kOneEntry);
}

TEST_F(IdMappingTest, ATruncatedFileKeepsTheEntriesReadBeforeTheEnd) {
  // The file ends three bytes early: the last entry, or the last issued id, is lost.
  const struct {
    const char* name;
    std::vector<std::string> mapped, issued;
  } cases[] = {{"in the entries", {"U1", "U2"}, {}}, {"in the issued ids", {"U1"}, {"E1", "E2"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdMapping map(clock_);
    for (const std::string& id : c.mapped)
      map.AddOrSet(id, "T" + id);
    for (const std::string& id : c.issued)
      map.AddIssuedId(id);
    map.SaveToFile(File());
    const std::string whole = platform::ReadFileBytes(File());
    dir_.Write(TIdMapping::kFileName, whole.substr(0, whole.size() - 3));
    LogCapture log;
    TIdMapping loaded(clock_);
    loaded.LoadFromFile(File());
    TLog::Flush();
    EXPECT_EQ(loaded.Count(), 1);
    EXPECT_EQ(loaded.GetTempId("U1"), "TU1");
    for (size_t i = 0; i < c.issued.size(); ++i)
      EXPECT_EQ(loaded.IsIssuedId(c.issued[i]), i + 1 < c.issued.size()) << c.issued[i];
    EXPECT_EQ(log.Texts(ltError, kDataSyncDomain).size(), 2u);
  }
}

TEST_F(IdMappingTest, AMissingFileLoadsNothingSilently) {
  LogCapture log;
  map_.LoadFromFile(File());
  TLog::Flush();
  EXPECT_EQ(map_.Count(), 0);
  EXPECT_TRUE(log.Texts(ltError).empty());
}

TEST_F(IdMappingTest, EntriesNotSeenForMoreThanADayAreRemoved) {
  const TDateTime now = clock_->UtcNow();
  clock_->SetUtc(platform::IncMinute(now, -1441));
  map_.AddOrSet("OLD", "T-old");
  clock_->SetUtc(platform::IncMinute(now, -1439));
  map_.AddOrSet("RECENT", "T-recent");
  map_.AddOrSet("USED", "T-used");
  clock_->SetUtc(platform::IncMinute(now, -1441));
  map_.AddOrSet("REFRESHED", "T-refreshed");
  clock_->SetUtc(platform::IncMinute(now, -1439));
  EXPECT_EQ(map_.GetTempId("REFRESHED"), "T-refreshed");
  clock_->SetUtc(now);

  LogCapture log;
  EXPECT_EQ(map_.RemoveOutdatedMappings(), 1);
  TLog::Flush();
  EXPECT_EQ(map_.Count(), 3);
  EXPECT_EQ(map_.GetTempId("OLD"), "");
  EXPECT_EQ(map_.GetTempId("RECENT"), "T-recent");
  const std::vector<std::string> hints = log.Texts(ltHint, kDataSyncDomain);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].rfind("TIdMapping.RemoveOutdatedMappings - removing OLD T-old 2023-03-", 0),
            0u)
      << hints[0];
  EXPECT_EQ(log.Texts(ltDebug, kDataSyncDomain),
            std::vector<std::string>{"TIdMapping.RemoveOutdatedMappings - 4 ./. 1 = 3"});
  EXPECT_TRUE(map_.ContainsTempId("T-used"));
  EXPECT_FALSE(map_.ContainsTempId("T-old"));
}

}  // namespace
