/*
 * Converts the single value held in a column cell between text, boolean, date-time, integer, float
 * and Unix-time forms, and formats or parses the text forms used along the way. ThxCol keeps a
 * TColValue whose DataType is set at construction. The As getters read from any stored type they
 * can convert, and give zero, false or empty text for a null cell. The SetAs setters accept only
 * the matching type, store the payload in Bits or StringValue and clear IsNull. Assign and Compare
 * work on the whole TColValue, type and null flag included.
 */
#include <charconv>
#include <cmath>

#include "hxRowset.Internal.h"
#include "hxRowset.h"
#include "platform/Codec.h"

using hxrowset_detail::kOneMillisecond;
using hxrowset_detail::SameDateTime;
using platform::Format;

namespace {

// 2^63 as a double; doubles at or above it do not fit into int64.
constexpr double kInt64Limit = 9223372036854775808.0;

// General format with 15 significant digits; the exponent without "+" and leading zeros.
std::string FloatText(double value) {
  char buf[64];
  // Fifteen significant digits, switching to exponent form for very large or very small
  // magnitudes. The text is then upper-cased and its exponent trimmed, so 1e-05 becomes 1E-5.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  std::string s(buf, res.ptr);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  size_t e = s.find('E');
  if (e != std::string::npos) {
    std::string mantissa = s.substr(0, e);
    std::string_view exp(s);
    exp.remove_prefix(e + 1);
    bool negative = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
    // At least one exponent digit is kept.
    while (exp.size() > 1 && exp[0] == '0')
      exp.remove_prefix(1);
    s = mantissa + "E" + (negative ? "-" : "") + std::string(exp);
  }
  return s;
}

double ParseFloat(const std::string& text) {
  std::string_view s(text);
  // from_chars rejects a leading plus, so one is dropped. In "+-1" it is kept, so that text still
  // fails, and a lone "+" becomes empty and fails.
  if (!s.empty() && s[0] == '+' && (s.size() < 2 || s[1] != '-')) s.remove_prefix(1);
  double value = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be consumed: "1.5x" and empty text both throw.
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size())
    throw EConvertError(Format("'%s' is not a valid floating point value", text.c_str()));
  return value;
}

int64_t ParseInt64(const std::string& text) {
  int64_t value = 0;
  if (!platform::TryStrToInt64(text, value))
    throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
  return value;
}

int64_t TruncToInt64(double value) {
  double t = std::trunc(value);
  // Written negated so that a NaN, which fails every comparison, is refused too. The allowed range
  // is [-2^63, 2^63), so -3.7 gives -3 while 1e19 throws.
  if (!(t >= -kInt64Limit && t < kInt64Limit))
    throw EConvertError(Format("%s does not fit into a 64-bit integer", FloatText(value).c_str()));
  return static_cast<int64_t>(t);
}

std::string DateTimeText(double value) {
  platform::DateTimeFields f = platform::DecodeDateTime(TDateTime(value));
  // A value with no time of day prints as a date alone; otherwise seconds are shown and
  // milliseconds are dropped.
  if (f.Hour == 0 && f.Minute == 0 && f.Second == 0 && f.MSec == 0)
    return Format("%04d-%02d-%02d", f.Year, f.Month, f.Day);
  return Format("%04d-%02d-%02d %02d:%02d:%02d", f.Year, f.Month, f.Day, f.Hour, f.Minute,
                f.Second);
}

// Reads 1..maxDigits decimal digits.
bool ReadNumber(std::string_view& s, int maxDigits, int& value) {
  int n = 0;
  value = 0;
  // Stops after maxDigits and leaves any further digits in s: "12345" with maxDigits 4 yields 1234
  // and leaves "5".
  while (n < maxDigits && n < static_cast<int>(s.size()) && s[n] >= '0' && s[n] <= '9') {
    value = value * 10 + (s[n] - '0');
    ++n;
  }
  // s is left untouched when no digit was read.
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

bool ReadChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// "hh:nn", "hh:nn:ss" or "hh:nn:ss.zzz", the whole text.
bool TryParseTime(std::string_view s, TDateTime& result) {
  int h = 0, n = 0, sec = 0, ms = 0;
  if (!ReadNumber(s, 2, h) || !ReadChar(s, ':') || !ReadNumber(s, 2, n)) return false;
  if (ReadChar(s, ':')) {
    if (!ReadNumber(s, 2, sec)) return false;
    if (ReadChar(s, '.')) {
      std::string_view digits = s;
      if (!ReadNumber(s, 3, ms)) return false;
      // Scales the fraction to milliseconds by the number of digits read. ".5" reads 5 from one
      // digit and is multiplied up to 500, while ".05" gives 50.
      for (size_t i = digits.size() - s.size(); i < 3; ++i)
        ms *= 10;
    }
  }
  // Trailing text fails the parse; range checks on the parts are left to TryEncodeTime.
  return s.empty() && platform::TryEncodeTime(h, n, sec, ms, result);
}

// "yyyy-mm-dd", optionally followed by blanks and a time; or a time alone.
TDateTime ParseDateTime(const std::string& text) {
  std::string trimmed = platform::Trim(text);
  std::string_view s(trimmed);
  int y = 0, m = 0, d = 0;
  TDateTime date, time;
  std::string_view rest = s;
  bool ok = false;
  // The date is read from a copy, so if it does not match, the whole trimmed text is tried as a
  // time alone. A valid date followed by a bad time does not take that branch and throws instead.
  if (ReadNumber(rest, 4, y) && ReadChar(rest, '-') && ReadNumber(rest, 2, m) &&
      ReadChar(rest, '-') && ReadNumber(rest, 2, d) && platform::TryEncodeDate(y, m, d, date)) {
    if (rest.empty()) return date;
    size_t blanks = 0;
    while (blanks < rest.size() && rest[blanks] == ' ')
      ++blanks;
    // The time must follow at least one blank.
    ok = blanks > 0 && TryParseTime(rest.substr(blanks), time);
    // For a negative date value the time is subtracted, so the value moves away from zero by the
    // time of day either way.
    if (ok) return TDateTime(date.Value >= 0 ? date.Value + time.Value : date.Value - time.Value);
  } else if (TryParseTime(s, time)) {
    return time;
  }
  throw EConvertError(Format("'%s' is not a valid date and time", text.c_str()));
}

}  // namespace

// One UTF-16 code unit, converted to UTF-8 text.
ThxArg::ThxArg(char16_t value)
    : kind_(akText), text_(platform::Utf16ToUtf8(std::u16string(1, value))) {}

// A null pointer gives empty text.
ThxArg::ThxArg(const char16_t* value)
    : kind_(akText), text_(value ? platform::Utf16ToUtf8(value) : std::string()) {}

ThxArg::ThxArg(std::u16string_view value) : kind_(akText), text_(platform::Utf16ToUtf8(value)) {}

ThxCol::ThxCol(int colIndex, ThxDataType dataType) : colIndex_(colIndex) {
  value_.DataType = dataType;
}

std::string ThxCol::AsString() const {
  // Null gives empty text whatever the type.
  if (value_.IsNull) return {};
  switch (value_.DataType) {
    case dtString:
      return value_.StringValue;
    case dtBoolean:
      return value_.dt_boolean() ? "true" : "false";
    case dtDatetime:
      return DateTimeText(value_.dt_datetime());
    case dtInteger:
      return std::to_string(value_.dt_integer());
    case dtFloat:
      return FloatText(value_.dt_float());
    case dtUnixTime:
      return std::to_string(value_.dt_unixtime());
  }
  // Reached only when DataType holds a value that none of the cases list.
  throw EInvalidCast("Cannot cast datatype to string");
}

// String cells are viewed in place without a copy. Other types are formatted into scratch, so the
// view lasts only while scratch and the cell stay unchanged.
std::string_view ThxCol::TextView(std::string& scratch) const {
  if (value_.DataType == dtString) {
    if (value_.IsNull) return {};
    return value_.StringValue;
  }
  scratch = AsString();
  return scratch;
}

bool ThxCol::AsBoolean() const {
  if (value_.IsNull) return false;
  switch (value_.DataType) {
    case dtString:
      // Any non-empty text is true, "false" and "0" included.
      return !value_.StringValue.empty();
    case dtBoolean:
      return value_.dt_boolean();
    case dtDatetime:
      // Magnitudes under one millisecond count as false.
      return std::fabs(value_.dt_datetime()) >= kOneMillisecond;
    case dtInteger:
      return value_.dt_integer() != 0;
    case dtFloat:
      return value_.dt_float() != 0.0;
    case dtUnixTime:
      return value_.dt_unixtime() != 0;
  }
  throw EInvalidCast("Cannot cast datatype to boolean");
}

TDateTime ThxCol::AsDateTime() const {
  if (value_.IsNull) return TDateTime(0.0);
  switch (value_.DataType) {
    case dtString:
      return ParseDateTime(value_.StringValue);
    case dtDatetime:
      return TDateTime(value_.dt_datetime());
    case dtFloat:
      return TDateTime(value_.dt_float());
    case dtUnixTime:
      return platform::UnixMsToDateTime(value_.dt_unixtime());
    // Booleans and integers have no date-time form and fall through to the throw.
    case dtBoolean:
    case dtInteger:
      break;
  }
  throw EInvalidCast("Cannot cast datatype to datetime");
}

double ThxCol::AsFloat() const {
  if (value_.IsNull) return 0.0;
  switch (value_.DataType) {
    case dtString:
      return ParseFloat(value_.StringValue);
    case dtBoolean:
      return value_.dt_boolean() ? 1.0 : 0.0;
    case dtDatetime:
      return value_.dt_datetime();
    case dtInteger:
      return static_cast<double>(value_.dt_integer());
    case dtFloat:
      return value_.dt_float();
    case dtUnixTime:
      return static_cast<double>(value_.dt_unixtime());
  }
  throw EInvalidCast("Cannot cast datatype to double");
}

// Shared by AsInt64 and AsUnixTime, which differ only in the error text. Integer and Unix-time
// cells pass through, floats are truncated toward zero (-2.9 gives -2) and date-times are refused.
int64_t ThxCol::IntegerValue(const char* castError) const {
  if (value_.IsNull) return 0;
  switch (value_.DataType) {
    case dtString:
      return ParseInt64(value_.StringValue);
    case dtBoolean:
      return value_.dt_boolean() ? 1 : 0;
    case dtInteger:
      return value_.dt_integer();
    case dtFloat:
      return TruncToInt64(value_.dt_float());
    case dtUnixTime:
      return value_.dt_unixtime();
    case dtDatetime:
      break;
  }
  throw EInvalidCast(castError);
}

int64_t ThxCol::AsInt64() const {
  return IntegerValue("Cannot cast datatype to int64");
}

int64_t ThxCol::AsUnixTime() const {
  return IntegerValue("Cannot cast datatype to UnixTime");
}

void ThxCol::SetAsString(std::string_view value) {
  // Setters never convert: the cell's type must match, or the call throws and the value is left as
  // it was.
  if (value_.DataType != dtString) throw EInvalidCast("Wrong datatype. Cannot set as string.");
  value_.StringValue.assign(value);
  value_.IsNull = false;
}

void ThxCol::SetAsBoolean(bool value) {
  if (value_.DataType != dtBoolean) throw EInvalidCast("Wrong datatype. Cannot set as boolean.");
  // Booleans are stored as Bits 1 or 0.
  value_.Bits = value ? 1 : 0;
  value_.IsNull = false;
}

void ThxCol::SetAsDateTime(TDateTime value) {
  if (value_.DataType != dtDatetime) throw EInvalidCast("Wrong datatype. Cannot set as datetime.");
  // The double's bit pattern is stored unchanged in Bits.
  value_.Bits = std::bit_cast<uint64_t>(value.Value);
  value_.IsNull = false;
}

void ThxCol::SetAsFloat(double value) {
  if (value_.DataType != dtFloat) throw EInvalidCast("Wrong datatype. Cannot set as double.");
  value_.Bits = std::bit_cast<uint64_t>(value);
  value_.IsNull = false;
}

void ThxCol::SetAsInt64(int64_t value) {
  // Integer and Unix-time cells both take int64 values, stored as raw bits.
  if (value_.DataType != dtInteger && value_.DataType != dtUnixTime)
    throw EInvalidCast("Wrong datatype. Cannot set as int64.");
  value_.Bits = static_cast<uint64_t>(value);
  value_.IsNull = false;
}

void ThxCol::SetAsUnixTime(int64_t value) {
  if (value_.DataType != dtUnixTime) throw EInvalidCast("Wrong datatype. Cannot set as unixtime.");
  value_.Bits = static_cast<uint64_t>(value);
  value_.IsNull = false;
}

void ThxCol::SetNull() {
  // Only the flag changes and the old payload stays; Compare ignores the payload while both sides
  // are null.
  value_.IsNull = true;
}

void ThxCol::Assign(const ThxCol& col) {
  // The type and null flag are copied along with the payload, so the cell may change type;
  // colIndex_ stays as it was.
  if (&col == this) return;
  value_ = col.value_;
}

bool ThxCol::Compare(const ThxCol& col) const {
  const TColValue& a = value_;
  const TColValue& b = col.value_;
  // Cells of different types never match, even integer 5 and float 5.0, while two nulls of the
  // same type do match.
  if (a.DataType != b.DataType || a.IsNull != b.IsNull) return false;
  if (a.IsNull) return true;
  switch (a.DataType) {
    case dtString:
      return a.StringValue == b.StringValue;
    case dtBoolean:
      return a.dt_boolean() == b.dt_boolean();
    case dtDatetime:
      return SameDateTime(a.dt_datetime(), b.dt_datetime());
    case dtFloat:
      // Plain == on doubles, so a NaN never matches, not even itself.
      return a.dt_float() == b.dt_float();
    case dtInteger:
    case dtUnixTime:
      // Integer and Unix-time payloads are compared by their raw bits.
      return a.Bits == b.Bits;
  }
  return false;
}
