// Answers of a customer's booking service: the list of a room's bookings, and the result of a
// create or a change. Read with a fixed clock and filter; what is kept is sorted, has no
// booking of zero length and no untrimmed subject.
#include "fuzz/FuzzSupport.h"
#include "lib/hxRowset.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/backends/Controller.CustomData.h"
#include "tests/support/FakeClock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::FakeClock clock;
  static const TFormatSettings set("C");
  static const TSubjectFilter filter({"privat"}, {"[intern]"}, false);
  const std::string_view text = fuzz::AsText(data, size);

  std::shared_ptr<IhxRowset> rowset = ThxRowset::Create();
  ThxColDef& cols = rowset->GetColDef();
  cols.Add(dtString, "UID");
  cols.Add(dtDatetime, "Start");
  cols.Add(dtDatetime, "Finish");
  cols.Add(dtString, "Subject");
  cols.Add(dtString, "Organizer");
  cols.Add(dtDatetime, "LastModified");
  try {
    if (!ReadCustomBookings(text, "Room", filter, clock, set, *rowset))
      FUZZ_CHECK(rowset->Count() == 0);
  } catch (const Exception&) {
  }
  for (int i = 0; i < rowset->Count(); ++i) {
    const ThxRow& row = rowset->Row(i);
    const TDateTime start = row.GetColumnAsDateTime("Start");
    FUZZ_CHECK(start != row.GetColumnAsDateTime("Finish"));
    FUZZ_CHECK(i == 0 || !(start < rowset->Row(i - 1).GetColumnAsDateTime("Start")));
    const std::string subject = row.GetColumnAsString("Subject");
    FUZZ_CHECK(subject == platform::Trim(subject));
  }

  try {
    ReadCustomResult(text);
  } catch (const Exception&) {
  }
  return 0;
}
