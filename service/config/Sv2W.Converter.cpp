#include "service/config/Sv2W.Converter.h"

#include <cstdlib>

#include "platform/Exception.h"
#include "platform/Text.h"

using platform::Format;

namespace {

enum class TIsoState { Year, Month, Day, Hour, Minute, Second, MilliSecond, Finished, Offset };

// Reads the text left to right; every field replaces the value's field when its end is reached.
class TIsoReader {
 public:
  TIsoReader(const std::string& AText, int AYear) : FText(AText) {
    FFields.Year = AYear;
    FFields.Month = 1;
    FFields.Day = 1;
  }

  TDateTime Read() {
    for (char c : FText) {
      if (c >= '0' && c <= '9') {
        FBuffer.push_back(c);
        continue;
      }
      switch (c) {
        case '-':
        case '+':
          OnSign(c);
          break;
        case '.':
          if (FState != TIsoState::Second) InvalidStructure();
          Complete(TIsoState::MilliSecond);
          break;
        case ':':
          if (FState == TIsoState::Offset) continue;  // "+01:00" gathers "0100"
          if (FState == TIsoState::Hour)
            Complete(TIsoState::Minute);
          else if (FState == TIsoState::Minute)
            Complete(TIsoState::Second);
          else
            InvalidStructure();
          break;
        case 'T':
          if (FState != TIsoState::Day) InvalidStructure();
          Complete(TIsoState::Hour);
          break;
        case 'Z':
          if (FState == TIsoState::Minute)
            Complete(TIsoState::Second);
          else if (FState == TIsoState::Second)
            Complete(TIsoState::MilliSecond);
          else if (FState == TIsoState::MilliSecond)
            Complete(TIsoState::Finished);
          else
            InvalidStructure();
          break;
        default:
          break;
      }
    }
    int offsetMinutes = 0;
    if (FState == TIsoState::Offset) {
      // "hhmm", or "hh" alone; any other length leaves the value as written.
      if (FBuffer.size() == 4)
        offsetMinutes = ToInt(FBuffer.substr(0, 2)) * 60 + ToInt(FBuffer.substr(2));
      else if (FBuffer.size() == 2)
        offsetMinutes = ToInt(FBuffer) * 60;
    } else if (!FBuffer.empty()) {
      SetField();
    }
    TDateTime value =
        platform::EncodeDateTime(FFields.Year, FFields.Month, FFields.Day, FFields.Hour,
                                 FFields.Minute, FFields.Second, FFields.MSec);
    return platform::IncSecond(value, static_cast<int64_t>(FOffsetSign) * offsetMinutes * 60);
  }

 private:
  void OnSign(char ASign) {
    bool dash = ASign == '-';
    if (dash && FState == TIsoState::Year) {
      Complete(TIsoState::Month);
    } else if (dash && FState == TIsoState::Month) {
      Complete(TIsoState::Day);
    } else if (FState == TIsoState::Minute || FState == TIsoState::Second ||
               FState == TIsoState::MilliSecond) {
      Complete(TIsoState::Offset);
      // A zone east of UTC is behind in UTC: "+01:00" subtracts an hour.
      FOffsetSign = dash ? 1 : -1;
    } else {
      InvalidStructure();
    }
  }

  // The current field takes the buffer; the reader moves on to ANext.
  void Complete(TIsoState ANext) {
    SetField();
    FBuffer.clear();
    FState = ANext;
  }

  void SetField() {
    platform::DateTimeFields f = FFields;
    switch (FState) {
      case TIsoState::Year:
        f.Year = ToInt(FBuffer);
        break;
      case TIsoState::Month:
        f.Month = ToInt(FBuffer);
        break;
      case TIsoState::Day:
        f.Day = ToInt(FBuffer);
        break;
      case TIsoState::Hour:
        f.Hour = ToInt(FBuffer);
        break;
      case TIsoState::Minute:
        f.Minute = ToInt(FBuffer);
        break;
      case TIsoState::Second:
        f.Second = ToInt(FBuffer);
        break;
      case TIsoState::MilliSecond: {
        // A fraction of a second: ".5" is 500 ms; digits beyond milliseconds are dropped.
        std::string digits = FBuffer.substr(0, 3);
        if (!digits.empty()) digits.resize(3, '0');
        f.MSec = ToInt(digits);
        break;
      }
      case TIsoState::Finished:
      case TIsoState::Offset:
        return;
    }
    TDateTime check;
    if (!platform::IsValidDate(f.Year, f.Month, f.Day) ||
        !platform::TryEncodeTime(f.Hour, f.Minute, f.Second, f.MSec, check))
      throw EConvertError("'" + FText + "' is not a valid date and time");
    FFields = f;
  }

  static int ToInt(const std::string& ADigits) {
    int v = 0;
    if (!platform::TryStrToInt(ADigits, v))
      throw EConvertError("'" + ADigits + "' is not a valid integer value");
    return v;
  }

  [[noreturn]] void InvalidStructure() const {
    throw EArgumentOutOfRangeException("Invalid structure of datetime string: " + FText);
  }

  const std::string& FText;
  platform::DateTimeFields FFields;
  std::string FBuffer;
  TIsoState FState = TIsoState::Year;
  int FOffsetSign = 1;
};

}  // namespace

std::string DateTimeToIsoUtc(TDateTime AValue) {
  platform::DateTimeFields f = platform::DecodeDateTime(AValue);
  return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2dZ", f.Year, f.Month, f.Day, f.Hour, f.Minute,
                f.Second);
}

std::string DateTimeToIsoWithOffset(TDateTime AValue) {
  platform::DateTimeFields f = platform::DecodeDateTime(AValue);
  int bias = platform::LocalBiasMinutesAtLocal(AValue);
  int magnitude = std::abs(bias);
  return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d%c%.2d%.2d", f.Year, f.Month, f.Day, f.Hour, f.Minute,
                f.Second, bias < 0 ? '+' : '-', magnitude / 60, magnitude % 60);
}

std::string DateTimeToIsoMsWithOffset(TDateTime AValue) {
  platform::DateTimeFields f = platform::DecodeDateTime(AValue);
  std::string text = Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3d", f.Year, f.Month, f.Day, f.Hour,
                            f.Minute, f.Second, f.MSec);
  int bias = platform::LocalBiasMinutesAtLocal(AValue);
  if (bias == 0) return text + "Z";
  int magnitude = std::abs(bias);
  return text + Format("%c%.2d:%.2d", bias < 0 ? '+' : '-', magnitude / 60, magnitude % 60);
}

TDateTime IsoToDateTime(const std::string& AText, const platform::IClock& AClock) {
  return TIsoReader(AText, platform::DecodeDateTime(AClock.LocalNow()).Year).Read();
}

TDateTime IsoToDateTime(const std::string& AText) {
  return IsoToDateTime(AText, *platform::GetSystemClock());
}

TDateTime IsoToLocalDateTime(const std::string& AText, const platform::IClock& AClock) {
  return platform::UtcToLocal(IsoToDateTime(AText, AClock));
}

TDateTime IsoToLocalDateTime(const std::string& AText) {
  return IsoToLocalDateTime(AText, *platform::GetSystemClock());
}

std::string SecondsToDurationText(int64_t ASeconds) {
  int64_t days = ASeconds / 86400;
  int64_t rest = ASeconds % 86400;
  int hours = static_cast<int>(rest / 3600);
  int minutes = static_cast<int>(rest % 3600 / 60);
  int seconds = static_cast<int>(rest % 60);
  if (days >= 1) {
    std::string clock = Format("%.2dh:%.2dm:%.2ds", hours, minutes, seconds);
    long long d = days;
    return (d == 1 ? Format("%lld Tag, ", d) : Format("%lld Tage, ", d)) + clock;
  }
  if (hours >= 1) return Format("%.2dh:%.2dm:%.2ds", hours, minutes, seconds);
  if (minutes >= 1) return Format("%.2dm:%.2ds", minutes, seconds);
  return Format("%.2ds", seconds);
}
