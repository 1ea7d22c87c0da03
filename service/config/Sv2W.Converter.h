#pragma once

#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "platform/DateTime.h"

// ISO 8601 texts of date-times and the duration text of the log lines.

// "2024-03-05T10:20:30Z": the value as given (taken to be UTC), without fraction of a second.
std::string DateTimeToIsoUtc(TDateTime AValue);

// "2024-07-01T12:00:00+0200": a local value with the UTC offset in force at that value's own
// instant. A zero offset is written "-0000".
std::string DateTimeToIsoWithOffset(TDateTime AValue);

// "2024-07-01T12:00:00.250+02:00": a local value with milliseconds and the UTC offset in force at
// that value's own instant; a zero offset is written "Z".
std::string DateTimeToIsoMsWithOffset(TDateTime AValue);

// The texts of a local range's start and finish, each with the offset of the instant that
// platform::LocalRangeToUtc maps it to: an end in the second pass of the repeated autumn hour is
// written with the winter offset. Without and with milliseconds, as the two functions above.
struct TIsoRangeTexts {
  std::string Start;
  std::string Finish;
};
TIsoRangeTexts LocalRangeToIsoWithOffset(TDateTime AStart, TDateTime AFinish);
TIsoRangeTexts LocalRangeToIsoMsWithOffset(TDateTime AStart, TDateTime AFinish);
// The same, each wall time with the offset of its instant in AInstants (as
// LocalRangeToUtcNearBooking gives them).
TIsoRangeTexts LocalRangeToIsoMsWithOffset(TDateTime AStart, TDateTime AFinish,
                                           const platform::TUtcRange& AInstants);

// The second pass of a local wall time that the autumn change repeats, as an instant; false for a
// wall time the clock shows once or skips. LocalToUtc gives the first pass.
bool TryGetSecondPass(TDateTime ALocal, TDateTime& AUtc);
// The instants a local range may stand for when nobody knows which pass of a repeated wall time
// it means: from the start that platform::LocalRangeToUtc gives (a repeated start's first pass)
// to its end's last pass. A range without repeated wall times maps as LocalRangeToUtc does.
platform::TUtcRange LocalRangeToUtcAnyPass(TDateTime AStart, TDateTime AFinish);
// The instants of a local range whose start has one pass only. False for a start the autumn
// change repeats when both passes could begin the booking, that is when its end may lie after
// the start's second pass; a repeated start before an end that the range puts into the second
// pass is its first pass.
// The instants of a local range that changes the booking now at ABooking (instants). A wall time
// the autumn change repeats takes the pass nearest the booking (one inside it first), the end
// only a pass not before the start: a booking in the second pass, ended early, stays in it. Where
// neither pass is nearer, and for wall times without a second pass, as platform::LocalRangeToUtc.
platform::TUtcRange LocalRangeToUtcNearBooking(TDateTime AStart, TDateTime AFinish,
                                               const platform::TUtcRange& ABooking);
bool TryLocalRangeToUtcOfKnownStart(TDateTime AStart, TDateTime AFinish,
                                    platform::TUtcRange& ARange);

// Reads an ISO 8601 text: fields missing at the end keep 1 January, 00:00:00.000 of the current
// local year; an offset ("+0100", "+01:00", "+01") or "Z" gives UTC, a text without either is
// returned as written. Raises EArgumentOutOfRangeException for a misplaced separator and
// EConvertError for an empty or impossible field.
TDateTime IsoToDateTime(const std::string& AText);
// The same, the current year taken from AClock.
TDateTime IsoToDateTime(const std::string& AText, const platform::IClock& AClock);

// IsoToDateTime converted to local time at that instant.
TDateTime IsoToLocalDateTime(const std::string& AText);
TDateTime IsoToLocalDateTime(const std::string& AText, const platform::IClock& AClock);

// IsoToDateTime of a text from outside that must name a whole date: it begins with a four-digit
// year, "-", a two-digit month, "-" and a two-digit day. False, without raising, for any other
// text (empty, no date, a five-digit year) and for a date or time that does not exist.
bool TryIsoToDateTime(const std::string& AText, const platform::IClock& AClock, TDateTime& AValue);
// The same, converted to local time at that instant.
bool TryIsoToLocalDateTime(const std::string& AText, const platform::IClock& AClock,
                           TDateTime& AValue);

// "59s", "01m:01s", "01h:00m:00s", "1 Tag, 01h:01m:01s", "2 Tage, 00h:00m:00s".
std::string SecondsToDurationText(int64_t ASeconds);
