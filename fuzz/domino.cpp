// What a Domino server sends and what the back end keeps: the view's date-time texts, a page of
// the appointment view turned into a room's table, and the id map file "idmap.bin".
#include <cmath>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "lib/hxJson.h"
#include "lib/hxRowset.h"
#include "platform/Exception.h"
#include "service/backends/Controller.DominoData.h"
#include "service/backends/Controller.DominoIdMapping.h"
#include "service/backends/Controller.DominoRestData.h"
#include "service/config/Controller.FormatSettings.h"
#include "tests/support/FakeClock.h"

namespace {

using TEntries = std::vector<std::pair<std::string, TIdMapping::TMapItem>>;

// The year 2024 is passed to the parser. Only EConvertError counts as a rejected text, and any
// value it accepts must be a finite number.
void DateText(const std::string& text) {
  try {
    const TDateTime value = ParseDominoDateTime(text, 2024);
    FUZZ_CHECK(std::isfinite(value.Value));
  } catch (const EConvertError&) {
  }
}

void IdMapFile(std::string_view bytes) {
  TEntries entries;
  TIdMapping::TIssuedIds issued, deleted, named;
  TIdMapping::TReplacements replaced;
  TIdMapping::TDoubles doubles;
  std::string learnt;
  try {
    // A failed read is tolerated, and whatever it filled in before throwing is still checked
    // below.
    TIdMapping::Deserialize(bytes, entries, &issued, &replaced, &deleted, &doubles, &named,
                            &learnt);
  } catch (const Exception&) {
  }
  // Whatever was read writes and reads back the same.
  TEntries again;
  TIdMapping::TIssuedIds issuedAgain, deletedAgain, namedAgain;
  TIdMapping::TReplacements replacedAgain;
  TIdMapping::TDoubles doublesAgain;
  std::string learntAgain;
  // This read has no handler, so an exception from reading back what Serialize wrote ends the run
  // as a failure.
  TIdMapping::Deserialize(
      TIdMapping::Serialize(entries, issued, replaced, deleted, doubles, named, learnt), again,
      &issuedAgain, &replacedAgain, &deletedAgain, &doublesAgain, &namedAgain, &learntAgain);
  FUZZ_CHECK(learntAgain == learnt);
  FUZZ_CHECK(namedAgain.size() == named.size());
  for (size_t i = 0; i < named.size(); ++i)
    FUZZ_CHECK(namedAgain[i].first == named[i].first);
  FUZZ_CHECK(deletedAgain.size() == deleted.size());
  for (size_t i = 0; i < deleted.size(); ++i)
    FUZZ_CHECK(deletedAgain[i].first == deleted[i].first);
  FUZZ_CHECK(again.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(again[i].first == entries[i].first);
    FUZZ_CHECK(again[i].second.TempId == entries[i].second.TempId);
  }
  FUZZ_CHECK(issuedAgain.size() == issued.size());
  for (size_t i = 0; i < issued.size(); ++i)
    FUZZ_CHECK(issuedAgain[i].first == issued[i].first);
  FUZZ_CHECK(replacedAgain.size() == replaced.size());
  for (size_t i = 0; i < replaced.size(); ++i) {
    FUZZ_CHECK(replacedAgain[i].first == replaced[i].first);
    FUZZ_CHECK(replacedAgain[i].second.RoomName == replaced[i].second.RoomName);
    FUZZ_CHECK(replacedAgain[i].second.Subject == replaced[i].second.Subject);
    FUZZ_CHECK(replacedAgain[i].second.Organizer == replaced[i].second.Organizer);
    FUZZ_CHECK(replacedAgain[i].second.State == replaced[i].second.State);
    FUZZ_CHECK(replacedAgain[i].second.DeletedId == replaced[i].second.DeletedId);
    FUZZ_CHECK(replacedAgain[i].second.DeletedUnid == replaced[i].second.DeletedUnid);
    FUZZ_CHECK(replacedAgain[i].second.PutBackId == replaced[i].second.PutBackId);
    FUZZ_CHECK(replacedAgain[i].second.ExtendedUnid == replaced[i].second.ExtendedUnid);
    FUZZ_CHECK(replacedAgain[i].second.Before == replaced[i].second.Before);
    FUZZ_CHECK(replacedAgain[i].second.WatchUnid == replaced[i].second.WatchUnid);
  }

  // The same bytes are next loaded as a stored id map file, the way the back end reads it.
  const std::string file = fuzz::ScratchFolder() + "/idmap.bin";
  fuzz::WriteFile(file, bytes);
  auto clock = std::make_shared<testsupport::FakeClock>();
  TIdMapping map(clock);
  map.LoadFromFile(file);
  map.RemoveOutdatedMappings();
  // What a run left unsettled is handed out once at a time and settled once; then each booking
  // owed is put back once, and each booking put back or replacement awaits one decision.
  for (const std::string& id : map.InDoubtIds()) {
    TIdMapping::TReplaced booking;
    TIdMapping::TDoubt doubt;
    FUZZ_CHECK(map.ClaimInDoubt(id, booking, doubt));
    // A second claim of the same id must fail, and an id in doubt must not be claimable as a
    // put-back either.
    FUZZ_CHECK(!map.ClaimInDoubt(id, booking, doubt));
    FUZZ_CHECK(!map.ClaimPutBack(id, booking));
    map.DoubtEnded(id);
  }
  // Numbers the put-back ids P0, P1, and so on, so each one made is distinct.
  int putBack = 0;
  for (const std::string& id : map.OwedPutBacks()) {
    TIdMapping::TReplaced booking;
    FUZZ_CHECK(map.ClaimPutBack(id, booking));
    FUZZ_CHECK(!map.ClaimPutBack(id, booking));
    map.PutBackMade(id, "P" + std::to_string(putBack++), true);
    // Once the put-back is made, the id can no longer be claimed.
    FUZZ_CHECK(!map.ClaimPutBack(id, booking));
  }
  // Accepting a replacement must settle it, and rejecting a watched one must decide something.
  for (const std::string& id : map.ReplacedIds())
    FUZZ_CHECK(map.ReplacementAccepted(id) == TIdMapping::TDecided::Settled);
  for (const std::string& id : map.WatchedIds())
    FUZZ_CHECK(map.ReplacementRejected(id) != TIdMapping::TDecided::Nothing);
  // Put-backs still owed after those decisions are claimed and made too, with ids Q and the same
  // counter.
  for (const std::string& id : map.OwedPutBacks()) {
    TIdMapping::TReplaced booking;
    FUZZ_CHECK(map.ClaimPutBack(id, booking));
    map.PutBackMade(id, "Q" + std::to_string(putBack++), true);
  }
  for (const std::string& id : map.ReplacedIds())
    FUZZ_CHECK(map.ReplacementAccepted(id) == TIdMapping::TDecided::Settled);
  map.TakeOutdatedReplacements();
  // After all of that, nothing may be left owed or awaited.
  FUZZ_CHECK(map.OwedCount() == 0);
  FUZZ_CHECK(map.AwaitedPutBacks() == 0);
}

void ViewPage(std::string_view text) {
  TJson page;
  try {
    // Text that is not JSON ends this part of the run.
    page = JsonParse(text);
  } catch (const EJsonParserException&) {
    return;
  }
  TDominoRestData view;
  view.SetPages(1, page);
  view.SetPages(0, std::move(page));  // out of order: the index is built again
  static const TFormatSettings formatSettings("C");
  auto clock = std::make_shared<testsupport::FakeClock>();
  TIdMapping idMapping(clock);
  TDominoFetchContext context;
  context.ViewName = "Room A";
  context.LocalNow = clock->LocalNow();
  // The window from 2000 to 2100 keeps almost any parsed date inside it, so rows are not dropped
  // for their dates alone.
  context.WindowFrom = platform::EncodeDate(2000, 1, 1);
  context.WindowTo = platform::EncodeDate(2100, 1, 1);
  context.Year = 2024;
  context.IdMapping = &idMapping;
  // Only the id "deleted" is reported as deleted, so the deleted-booking path is reached only by
  // inputs that use it.
  context.IsDeleted = [](const std::string& id) { return id == "deleted"; };
  context.FormatSettings = &formatSettings;
  std::shared_ptr<IhxRowset> rowset = TDominoData::NewRowset();
  TRoomWarnings warnings;
  TRoomWarnings::TReading reading(warnings, context.ViewName);
  try {
    DominoFetchRows(view, context, *rowset, reading);
  } catch (const Exception&) {
    // An exception from the fetch ends the case; only rows from a fetch that completed are
    // checked.
    return;
  }
  // Rows must come out ordered by start, with equal starts allowed.
  for (int i = 1; i < rowset->Count(); ++i)
    FUZZ_CHECK(rowset->Row(i - 1).GetColumnAsDateTime("Start") <=
               rowset->Row(i).GetColumnAsDateTime("Start"));
}

}  // namespace

// Each input is tried as a date-time text, as an id map file and as a view page, in that order.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  DateText(std::string(bytes));
  IdMapFile(bytes);
  ViewPage(bytes);
  return 0;
}
