/*
 * Turns date-times into ISO 8601 texts and back, maps local wall times that the autumn clock
 * change shows twice to UTC instants, and writes second counts as duration text. The offset
 * writers decode the local value and derive the offset from the gap between it and its UTC
 * instant. That instant comes from platform::LocalToUtc, platform::LocalRangeToUtc or a chosen
 * pass. TryGetSecondPass is the base of the pass logic, and LocalRangeToUtcAnyPass, NearestPass
 * and TryLocalRangeToUtcOfKnownStart each build on it. The readers hand the text to
 * platform::IsoToDateTime with the current local year as the default year.
 */
#include "service/config/Sv2W.Converter.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include "platform/Exception.h"
#include "platform/IsoDateTime.h"
#include "platform/Text.h"

using platform::Format;

std::string DateTimeToIsoUtc(TDateTime AValue) {
  platform::DateTimeFields f = platform::DecodeDateTime(AValue);
  return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2dZ", f.Year, f.Month, f.Day, f.Hour, f.Minute,
                f.Second);
}

namespace {

// A local value with the offset that AUtc, its instant, has to it: "+0200" or, with
// milliseconds, "+02:00" and "Z" for no offset.
std::string IsoTextWithOffset(TDateTime ALocal, TDateTime AUtc, bool AMilliseconds) {
  const platform::DateTimeFields f = platform::DecodeDateTime(ALocal);
  // The bias is the UTC instant minus the local value in whole minutes, so a zone ahead of UTC
  // gives a negative bias and the '+' sign: local 12:00 with UTC 10:00 gives -120, written "+0200"
  // or "+02:00".
  const int64_t bias = platform::MilliSecondsBetween(ALocal, AUtc) / 60'000;
  const int64_t magnitude = std::abs(bias);
  const char sign = bias < 0 ? '+' : '-';
  const int hours = static_cast<int>(magnitude / 60);
  const int minutes = static_cast<int>(magnitude % 60);
  if (!AMilliseconds)
    return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d%c%.2d%.2d", f.Year, f.Month, f.Day, f.Hour,
                  f.Minute, f.Second, sign, hours, minutes);
  const std::string text = Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3d", f.Year, f.Month, f.Day,
                                  f.Hour, f.Minute, f.Second, f.MSec);
  if (bias == 0) return text + "Z";
  return text + Format("%c%.2d:%.2d", sign, hours, minutes);
}

TIsoRangeTexts RangeTexts(TDateTime AStart, TDateTime AFinish, const platform::TUtcRange& range,
                          bool AMilliseconds) {
  return {IsoTextWithOffset(AStart, range.Start, AMilliseconds),
          IsoTextWithOffset(AFinish, range.Finish, AMilliseconds)};
}

}  // namespace

std::string DateTimeToIsoWithOffset(TDateTime AValue) {
  return IsoTextWithOffset(AValue, platform::LocalToUtc(AValue), false);
}

std::string DateTimeToIsoMsWithOffset(TDateTime AValue) {
  return IsoTextWithOffset(AValue, platform::LocalToUtc(AValue), true);
}

TIsoRangeTexts LocalRangeToIsoWithOffset(TDateTime AStart, TDateTime AFinish) {
  return RangeTexts(AStart, AFinish, platform::LocalRangeToUtc(AStart, AFinish), false);
}

TIsoRangeTexts LocalRangeToIsoMsWithOffset(TDateTime AStart, TDateTime AFinish) {
  return RangeTexts(AStart, AFinish, platform::LocalRangeToUtc(AStart, AFinish), true);
}

TIsoRangeTexts LocalRangeToIsoMsWithOffset(TDateTime AStart, TDateTime AFinish,
                                           const platform::TUtcRange& AInstants) {
  return RangeTexts(AStart, AFinish, AInstants, true);
}

bool TryGetSecondPass(TDateTime ALocal, TDateTime& AUtc) {
  const TDateTime first = platform::LocalToUtc(ALocal);
  // Only the offset in force after the change can show the same wall time again; a day later
  // it is in force.
  const int laterBias = platform::LocalBiasMinutesAtUtc(platform::IncDay(first, 1));
  // Adding that bias to the wall time gives its instant under the later offset: with +2 before the
  // change and +1 after it, wall 02:30 has first pass 00:30 UTC and later 01:30 UTC.
  const TDateTime later = platform::IncMinute(ALocal, laterBias);
  // Accepted only when that instant follows the first pass and maps back to the same wall time.
  // Without a change, later equals first. A day before the change, 10:00 under +2 gives first
  // 08:00 and later 09:00 UTC, which maps back to 11:00; both cases are rejected.
  if (!(platform::MilliSecondsBetween(first, later) > 0) ||
      platform::MilliSecondsBetween(platform::UtcToLocal(later), ALocal) != 0)
    return false;
  AUtc = later;
  return true;
}

platform::TUtcRange LocalRangeToUtcAnyPass(TDateTime AStart, TDateTime AFinish) {
  platform::TUtcRange range = platform::LocalRangeToUtc(AStart, AFinish);
  TDateTime secondPass;
  // Only the finish is widened, and only to a later instant; the start keeps the platform's
  // mapping.
  if (TryGetSecondPass(AFinish, secondPass) && secondPass > range.Finish) range.Finish = secondPass;
  return range;
}

namespace {

// How far AInstant lies from ARange in milliseconds; 0 inside it, ends included.
int64_t DistanceMs(TDateTime AInstant, const platform::TUtcRange& ARange) {
  const int64_t before = platform::MilliSecondsBetween(AInstant, ARange.Start);
  if (before > 0) return before;
  const int64_t after = platform::MilliSecondsBetween(ARange.Finish, AInstant);
  return after > 0 ? after : 0;
}

// Among the passes of ALocal not before ANotBefore (when given), the one nearest ABooking;
// AToday, where allowed, unless another is strictly nearer.
TDateTime NearestPass(TDateTime ALocal, TDateTime AToday, const platform::TUtcRange& ABooking,
                      const TDateTime* ANotBefore) {
  TDateTime second;
  if (!TryGetSecondPass(ALocal, second)) return AToday;
  const auto allowed = [ANotBefore](TDateTime AValue) {
    return !ANotBefore || platform::MilliSecondsBetween(*ANotBefore, AValue) >= 0;
  };
  std::optional<TDateTime> best;
  // Today's value is taken first and replaced only by a pass strictly nearer, so ties keep it;
  // when no candidate is allowed it is still returned.
  if (allowed(AToday)) best = AToday;
  // With passes 00:30 and 01:30 UTC and a booking from 01:15 to 01:45 UTC, the distances are 45
  // minutes and 0, so the second pass wins.
  for (const TDateTime pass : {platform::LocalToUtc(ALocal), second}) {
    if (allowed(pass) && (!best || DistanceMs(pass, ABooking) < DistanceMs(*best, ABooking)))
      best = pass;
  }
  return best.value_or(AToday);
}

}  // namespace

platform::TUtcRange LocalRangeToUtcNearBooking(TDateTime AStart, TDateTime AFinish,
                                               const platform::TUtcRange& ABooking) {
  const platform::TUtcRange today = platform::LocalRangeToUtc(AStart, AFinish);
  platform::TUtcRange range;
  range.Start = NearestPass(AStart, today.Start, ABooking, nullptr);
  // Bounding the finish by the chosen start means a start placed in the second pass pulls a
  // repeated finish into that pass too.
  range.Finish = NearestPass(AFinish, today.Finish, ABooking, &range.Start);
  return range;
}

bool TryLocalRangeToUtcOfKnownStart(TDateTime AStart, TDateTime AFinish,
                                    platform::TUtcRange& ARange) {
  // ARange is written before any check and keeps the platform's mapping even when false is
  // returned.
  ARange = platform::LocalRangeToUtc(AStart, AFinish);
  TDateTime secondPass;
  if (!TryGetSecondPass(AStart, secondPass)) return true;
  // Begun in the second pass, the booking would end by its end's last pass.
  return !(platform::MilliSecondsBetween(secondPass, LocalRangeToUtcAnyPass(AStart, AFinish).Finish) >
           0);
}

TDateTime IsoToDateTime(const std::string& AText, const platform::IClock& AClock) {
  // The year of the clock's local now fills a text that omits the year.
  return platform::IsoToDateTime(AText, platform::DecodeDateTime(AClock.LocalNow()).Year);
}

TDateTime IsoToDateTime(const std::string& AText) {
  return IsoToDateTime(AText, *platform::GetSystemClock());
}

TDateTime IsoToLocalDateTime(const std::string& AText, const platform::IClock& AClock) {
  return platform::UtcToLocal(IsoToDateTime(AText, AClock));
}

bool TryIsoToDateTime(const std::string& AText, const platform::IClock& AClock, TDateTime& AValue) {
  // The lenient reader fills what is missing from this year: a text without a whole date
  // would become a booking on a day nobody chose.
  constexpr std::string_view kShape = "dddd-dd-dd";
  // "2024/03/05" fails at index 4, and a five-digit year puts a digit where "-" is expected.
  if (AText.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = AText[i];
    if (kShape[i] == 'd' ? c < '0' || c > '9' : c != kShape[i]) return false;
  }
  try {
    AValue = IsoToDateTime(AText, AClock);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TryIsoToLocalDateTime(const std::string& AText, const platform::IClock& AClock,
                           TDateTime& AValue) {
  TDateTime utc;
  if (!TryIsoToDateTime(AText, AClock, utc)) return false;
  AValue = platform::UtcToLocal(utc);
  return true;
}

TDateTime IsoToLocalDateTime(const std::string& AText) {
  return IsoToLocalDateTime(AText, *platform::GetSystemClock());
}

std::string SecondsToDurationText(int64_t ASeconds) {
  // Worked through: 90061 seconds gives 1 day and a rest of 3661, that is 1 hour, 1 minute and 1
  // second.
  int64_t days = ASeconds / 86400;
  int64_t rest = ASeconds % 86400;
  int hours = static_cast<int>(rest / 3600);
  int minutes = static_cast<int>(rest % 3600 / 60);
  int seconds = static_cast<int>(rest % 60);
  // From one day on, the clock part is always written, even as 00h:00m:00s; below a day, leading
  // zero units are dropped, so 61 gives minutes and seconds only.
  if (days >= 1) {
    std::string clock = Format("%.2dh:%.2dm:%.2ds", hours, minutes, seconds);
    long long d = days;
    return (d == 1 ? Format("%lld Tag, ", d) : Format("%lld Tage, ", d)) + clock;
  }
  if (hours >= 1) return Format("%.2dh:%.2dm:%.2ds", hours, minutes, seconds);
  if (minutes >= 1) return Format("%.2dm:%.2ds", minutes, seconds);
  return Format("%.2ds", seconds);
}
