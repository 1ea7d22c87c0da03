// ISO 8601 date-times as calendar servers and displays send them: read with a fixed clock,
// written again, and what is written reads back.
#include <cmath>

#include "fuzz/FuzzSupport.h"
#include "platform/Exception.h"
#include "service/config/Sv2W.Converter.h"
#include "tests/support/FakeClock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::FakeClock clock;
  const std::string text(fuzz::AsText(data, size));
  TDateTime value;
  try {
    value = IsoToDateTime(text, clock);
    IsoToLocalDateTime(text, clock);
  } catch (const Exception&) {
    return 0;
  }
  FUZZ_CHECK(std::isfinite(value.Value));
  // An offset may carry a value of the calendar's first or last day past its ends, where no
  // text can name it.
  constexpr double kEndOfCalendar = 2'958'466.0;  // 10000-01-01
  if (value.Value < platform::MinDateTime().Value || value.Value >= kEndOfCalendar) return 0;
  std::string written = DateTimeToIsoUtc(value);
  TDateTime back = IsoToDateTime(written, clock);
  // The text has whole seconds.
  FUZZ_CHECK(std::fabs(back.Value - value.Value) * 86400.0 < 1.001);
  DateTimeToIsoWithOffset(value);
  return 0;
}
