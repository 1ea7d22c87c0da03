/*
 * Wraps the nlohmann JSON library. JsonParse repairs invalid UTF-8, refuses deep nesting and
 * builds the tree through TDomBuilder, so every parse error becomes an EJsonParserException naming
 * only a line and column. Dotted paths such as "a.b" are walked by Find for reading and by JsonAt
 * for writing, which creates objects on the way. The JsonAs functions convert leniently between
 * kinds. The JsonGet functions read a missing path as null. Output comes compact, ASCII-only or
 * indented with CRLF.
 */
#include "lib/hxJson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/Codec.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace {

constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

const char* KindName(const TJson& AValue) {
  if (AValue.is_object()) return "object";
  if (AValue.is_array()) return "array";
  return AValue.type_name();
}

[[noreturn]] void CastError(const TJson& AValue, const char* ATarget) {
  throw EJsonCastException(std::string("Cannot read a JSON ") + KindName(AValue) + " as " +
                           ATarget);
}

// Walks the path; null when a member on the way is missing or not an object.
const TJson* Find(const TJson& ARoot, std::string_view APath) {
  // Splits the path at each '.', so "a.b" looks up member "a", then "b". An empty part looks up
  // the member named "", and the root must be an object even for a one-part path.
  const TJson* node = &ARoot;
  size_t start = 0;
  while (true) {
    size_t dot = APath.find('.', start);
    std::string name(APath.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!node->is_object()) return nullptr;
    auto it = node->find(name);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

bool TextToInt64(const std::string& AText, int64_t& AValue) {
  return platform::TryStrToInt64(platform::Trim(AText), AValue);
}

bool TextToFloat(const std::string& AText, double& AValue) {
  std::string t = platform::Trim(AText);
  // from_chars takes no leading '+', so one is stripped. The checks then refuse empty text,
  // trailing characters, values out of range, and the infinities and NaNs that from_chars can
  // read.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(v))
    return false;
  AValue = v;
  return true;
}

int64_t FloatToInt64(double AValue) {
  // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN fails both comparisons and so
  // throws.
  double cut = std::trunc(AValue);
  // 2^63 is the first double above the range.
  if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0))
    throw EConvertError("JSON number out of integer range");
  return static_cast<int64_t>(cut);
}

// Texts of parse errors name the place only: the input may hold a password.
[[noreturn]] void ParseError(std::string_view AText, size_t ARead, const std::string& AReason) {
  int line = 1;
  size_t column = 0;
  for (size_t i = 0; i < std::min(ARead, AText.size()); ++i) {
    if (AText[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  // Columns count from 1, also where nothing of the line was read.
  std::string message =
      platform::Format("parse error at line %d, column %zu", line, std::max<size_t>(column, 1));
  if (!AReason.empty()) message += ": " + AReason;
  throw EJsonParserException(message);
}

// The order-keeping value copies members recursively, so deep nesting costs stack and time
// that grow with the depth; it is refused before anything is built.
void CheckNesting(std::string_view AText) {
  // Counts brackets outside strings only; a backslash skips the next character, so an escaped
  // quote does not end a string. The position reported is just past the bracket that crosses
  // kJsonMaxDepth.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth)
        ParseError(AText, i + 1, platform::Format("nesting deeper than %d levels", kJsonMaxDepth));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

// The library's tree builder with errors raised as EJsonParserException.
class TDomBuilder : public nlohmann::detail::json_sax_dom_parser<TJson> {
 public:
  TDomBuilder(TJson& AResult, std::string_view AText)
      : json_sax_dom_parser(AResult, true), FText(AText) {}

  // Never returns, since ParseError always throws.
  template <class TError>
  bool parse_error(std::size_t APosition, const std::string& /*ALastToken*/, const TError& AError) {
    // 406: a number beyond the range of a double.
    ParseError(FText, APosition, AError.id == 406 ? "number out of range" : "");
  }

 private:
  std::string_view FText;
};

}  // namespace

TJson JsonParse(std::string_view AText) {
  // sanitized must live to the end of the call, because AText then views it.
  std::string sanitized;
  // Invalid bytes are replaced before parsing, so such input still parses instead of failing.
  if (!platform::IsValidUtf8(AText)) {
    sanitized = platform::SanitizeUtf8(AText);
    AText = sanitized;
  }
  CheckNesting(AText);
  try {
    TJson result;
    TDomBuilder builder(result, AText);
    TJson::sax_parse(AText, &builder);
    return result;
  } catch (const nlohmann::ordered_json::exception&) {
    // Errors the builder does not see; their texts may quote the input.
    throw EJsonParserException("parse error");
  }
}

TJson JsonParseObject(std::string_view AText) {
  TJson value = JsonParse(AText);
  // Arrays, scalars and null are refused; only an object passes.
  if (!value.is_object()) throw EInvalidCast("Invalid class typecast");
  return value;
}

std::string JsonToText(const TJson& AValue) {
  // No indentation, and non-ASCII is kept as UTF-8; kReplace replaces invalid UTF-8 in strings
  // instead of throwing.
  return AValue.dump(-1, ' ', false, kReplace);
}

std::string JsonToAsciiText(const TJson& AValue) {
  // Outside strings JSON text holds no "/" and no DEL, so every one belongs to a string; DEL is
  // no printable ASCII character and is escaped like the others.
  return platform::ReplaceAll(
      platform::ReplaceAll(AValue.dump(-1, ' ', true, kReplace), "/", "\\/"), "\x7f", "\\u007f");
}

// Indents by one space, turns each LF into CRLF and ends with a CRLF.
std::string JsonToIndentedText(const TJson& AValue) {
  // Strings are escaped, so every LF of the dump is a line break.
  return platform::ReplaceAll(AValue.dump(1, ' ', false, kReplace), "\n", "\r\n") + "\r\n";
}

void JsonSaveToFile(const TJson& AValue, const std::string& AFileName) {
  platform::ReplaceFileAtomically(AFileName, JsonToIndentedText(AValue));
}

const TJson* JsonFind(const TJson& ARoot, std::string_view APath) {
  return Find(ARoot, APath);
}

bool JsonContains(const TJson& ARoot, std::string_view APath) {
  return Find(ARoot, APath) != nullptr;
}

bool JsonHasValue(const TJson& ARoot, std::string_view APath) {
  const TJson* v = Find(ARoot, APath);
  return v && !v->is_null();
}

TJson& JsonAt(TJson& ARoot, std::string_view APath) {
  // Each missing member is created as null by operator[] and turned into an object when the next
  // part needs one. On {} the path "a.b" leaves {"a":{"b":null}} and returns the new null.
  TJson* node = &ARoot;
  size_t start = 0;
  while (true) {
    size_t dot = APath.find('.', start);
    std::string name(APath.substr(start, dot == std::string_view::npos ? dot : dot - start));
    // A null on the way becomes an object, a null root included.
    if (node->is_null()) *node = TJson::object();
    if (!node->is_object())
      throw EJsonCastException("Cannot write the JSON path '" + std::string(APath) +
                               "': a value on the way is a " + KindName(*node));
    node = &(*node)[name];
    if (dot == std::string_view::npos) return *node;
    start = dot + 1;
  }
}

TJson& JsonObject(TJson& ARoot, std::string_view APath) {
  TJson& v = JsonAt(ARoot, APath);
  // A null or missing member becomes an empty object; any other kind throws.
  if (v.is_null()) v = TJson::object();
  if (!v.is_object()) CastError(v, "object");
  return v;
}

TJson& JsonArray(TJson& ARoot, std::string_view APath) {
  TJson& v = JsonAt(ARoot, APath);
  if (v.is_null()) v = TJson::array();
  if (!v.is_array()) CastError(v, "array");
  return v;
}

std::string JsonAsString(const TJson& AValue) {
  switch (AValue.type()) {
    case TJson::value_t::null:
      return "";
    case TJson::value_t::string:
      return AValue.get_ref<const std::string&>();
    case TJson::value_t::boolean:
      return AValue.get<bool>() ? "true" : "false";
    case TJson::value_t::number_integer:
    case TJson::value_t::number_unsigned:
    case TJson::value_t::number_float:
      // Numbers use the library's own text, so 3 gives "3" and 1.5 gives "1.5".
      return AValue.dump();
    // Objects, arrays and other kinds throw; CastError never returns, so no path lacks a value.
    default:
      CastError(AValue, "text");
  }
}

int64_t JsonAsInt64(const TJson& AValue) {
  switch (AValue.type()) {
    case TJson::value_t::null:
      return 0;
    case TJson::value_t::number_integer:
      return AValue.get<int64_t>();
    case TJson::value_t::number_unsigned: {
      uint64_t u = AValue.get<uint64_t>();
      // An unsigned value above the int64 maximum cannot be represented and throws.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw EConvertError("JSON number out of integer range");
      return static_cast<int64_t>(u);
    }
    case TJson::value_t::number_float:
      return FloatToInt64(AValue.get<double>());
    case TJson::value_t::boolean:
      return AValue.get<bool>() ? 1 : 0;
    case TJson::value_t::string: {
      const std::string& text = AValue.get_ref<const std::string&>();
      int64_t v = 0;
      // Text is trimmed before parsing, so " 42 " reads as 42.
      if (!TextToInt64(text, v)) throw EConvertError("'" + text + "' is not a valid integer value");
      return v;
    }
    default:
      CastError(AValue, "integer");
  }
}

int JsonAsInt(const TJson& AValue) {
  int64_t v = JsonAsInt64(AValue);
  // Narrowed only after the int64 conversion, so 3000000000 passes that and throws here.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw EConvertError("JSON number out of integer range");
  return static_cast<int>(v);
}

double JsonAsFloat(const TJson& AValue) {
  switch (AValue.type()) {
    case TJson::value_t::null:
      return 0.0;
    case TJson::value_t::number_integer:
    case TJson::value_t::number_unsigned:
    case TJson::value_t::number_float:
      return AValue.get<double>();
    case TJson::value_t::boolean:
      return AValue.get<bool>() ? 1.0 : 0.0;
    case TJson::value_t::string: {
      const std::string& text = AValue.get_ref<const std::string&>();
      double v = 0;
      if (!TextToFloat(text, v))
        throw EConvertError("'" + text + "' is not a valid floating point value");
      return v;
    }
    default:
      CastError(AValue, "number");
  }
}

bool JsonAsBool(const TJson& AValue) {
  switch (AValue.type()) {
    case TJson::value_t::null:
      return false;
    case TJson::value_t::boolean:
      return AValue.get<bool>();
    case TJson::value_t::number_integer:
    case TJson::value_t::number_unsigned:
    case TJson::value_t::number_float:
      // Any nonzero number is true, 0.5 included.
      return AValue.get<double>() != 0.0;
    case TJson::value_t::string:
      // Only a text that SameText matches with "true" is true; "1" or "yes" give false.
      return platform::SameText(AValue.get_ref<const std::string&>(), "true");
    default:
      CastError(AValue, "Boolean");
  }
}

namespace {
const TJson& FindOrNull(const TJson& ARoot, std::string_view APath) {
  // A static null stands in for a missing path; a present value of the wrong kind still throws in
  // the conversions.
  static const TJson kNull;
  const TJson* v = Find(ARoot, APath);
  return v ? *v : kNull;
}
}  // namespace

std::string JsonGetString(const TJson& ARoot, std::string_view APath) {
  return JsonAsString(FindOrNull(ARoot, APath));
}
int JsonGetInt(const TJson& ARoot, std::string_view APath) {
  return JsonAsInt(FindOrNull(ARoot, APath));
}
int64_t JsonGetInt64(const TJson& ARoot, std::string_view APath) {
  return JsonAsInt64(FindOrNull(ARoot, APath));
}
double JsonGetFloat(const TJson& ARoot, std::string_view APath) {
  return JsonAsFloat(FindOrNull(ARoot, APath));
}
bool JsonGetBool(const TJson& ARoot, std::string_view APath) {
  return JsonAsBool(FindOrNull(ARoot, APath));
}

namespace {

// AValue with at least ADigits digits, zeros in front; false when it does not fit.
bool PutDigits(char*& AOut, int AValue, int ADigits) {
  // Writes ADigits digits from the right; anything left of AValue afterwards means it did not fit.
  // For example, 7 in 2 gives "07", while 123 in 2 writes "23" and returns false.
  if (AValue < 0) return false;
  char* end = AOut + ADigits;
  for (char* p = end - 1; p >= AOut; --p, AValue /= 10)
    *p = static_cast<char>('0' + AValue % 10);
  AOut = end;
  return AValue == 0;
}

}  // namespace

std::string JsonDateTimeText(TDateTime AUtc) {
  const platform::DateTimeFields f = platform::DecodeDateTime(AUtc);
  // Every answer to the displays holds a few of these: digits by hand, not through printf.
  char text[] = "0000-00-00T00:00:00.000Z";
  char* out = text;
  // Each *out++ == '-' and the like only steps past a separator already in the template, so the
  // comparison always holds. The chain stops at the first field that does not fit.
  const bool fits = PutDigits(out, f.Year, 4) && *out++ == '-' && PutDigits(out, f.Month, 2) &&
                    *out++ == '-' && PutDigits(out, f.Day, 2) && *out++ == 'T' &&
                    PutDigits(out, f.Hour, 2) && *out++ == ':' && PutDigits(out, f.Minute, 2) &&
                    *out++ == ':' && PutDigits(out, f.Second, 2) && *out++ == '.' &&
                    PutDigits(out, f.MSec, 3);
  // sizeof text - 1 leaves out the terminating zero.
  if (fits) return std::string(text, sizeof text - 1);
  // The fallback prints the fields the fast path refuses, those wider than their place or
  // negative.
  return platform::Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", f.Year, f.Month, f.Day, f.Hour,
                          f.Minute, f.Second, f.MSec);
}
