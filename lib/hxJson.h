#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/DateTime.h"
#include "platform/Exception.h"

// The JSON value of the whole system: objects keep their members in the order written.
using TJson = nlohmann::ordered_json;

// A value read as a kind it cannot become (an object read as text), or a path that has to pass
// through a value that is not an object.
class EJsonCastException : public Exception {
 public:
  using Exception::Exception;
};

// JSON text that cannot be parsed.
class EJsonParserException : public Exception {
 public:
  using Exception::Exception;
};

// ---- Text -------------------------------------------------------------------------------------

// Deeper nesting of arrays and objects is refused before anything is built.
inline constexpr int kJsonMaxDepth = 128;

// Any JSON value. Invalid UTF-8 in the text is replaced by U+FFFD first. Raises
// EJsonParserException for every fault, with a text that names line and column but never
// quotes the input (it may hold a password).
TJson JsonParse(std::string_view AText);
// A JSON object; any other top-level value raises EInvalidCast.
TJson JsonParseObject(std::string_view AText);

// Compact text for the wire (no blanks, UTF-8 as it is).
std::string JsonToText(const TJson& AValue);
// Compact text in plain ASCII for the signage REST interface: "/" written as "\/" and every
// non-ASCII character as a \u escape.
std::string JsonToAsciiText(const TJson& AValue);
// The form of configuration files: one blank per level, CR LF after every line, the last
// included.
std::string JsonToIndentedText(const TJson& AValue);
// Writes JsonToIndentedText (UTF-8 without byte-order mark) through
// platform::ReplaceFileAtomically. Raises std::system_error.
void JsonSaveToFile(const TJson& AValue, const std::string& AFileName);

// Invalid UTF-8 in strings is written as U+FFFD by all three writers.

// ---- Paths: "Path.Log" is the member "Log" of the object "Path" --------------------------------

// The member at the path, or null when a member on the way is missing or not an object.
const TJson* JsonFind(const TJson& ARoot, std::string_view APath);
// The member exists (it may be JSON null).
bool JsonContains(const TJson& ARoot, std::string_view APath);
// The member exists and is not JSON null.
bool JsonHasValue(const TJson& ARoot, std::string_view APath);

// The member for writing: missing objects on the way are created, a missing member is created
// as null (JsonAt(o, "a.b") = 1). A value on the way that is neither an object nor null raises
// EJsonCastException.
TJson& JsonAt(TJson& ARoot, std::string_view APath);
// The object at the path; a missing or null member becomes an empty object first. Any other
// value raises EJsonCastException.
TJson& JsonObject(TJson& ARoot, std::string_view APath);
// The array at the path, created empty like JsonObject.
TJson& JsonArray(TJson& ARoot, std::string_view APath);

// ---- Typed reads ------------------------------------------------------------------------------
// JSON null reads as the type's empty value ("", 0, 0.0, false). A number read as text gives its
// decimal text, a Boolean "true" or "false". Text read as a number is parsed (blanks around it
// allowed), EConvertError when it is none; text reads as true only when it is "true" in any
// letter case. A Boolean reads as 0 or 1, a number as a Boolean as not 0, a fraction as an
// integer is cut. An object or array read as any of these raises EJsonCastException; an integer
// out of the type's range raises EConvertError.

std::string JsonAsString(const TJson& AValue);
int JsonAsInt(const TJson& AValue);
int64_t JsonAsInt64(const TJson& AValue);
double JsonAsFloat(const TJson& AValue);
bool JsonAsBool(const TJson& AValue);

// The same by path; a missing member reads as the type's empty value.
std::string JsonGetString(const TJson& ARoot, std::string_view APath);
int JsonGetInt(const TJson& ARoot, std::string_view APath);
int64_t JsonGetInt64(const TJson& ARoot, std::string_view APath);
double JsonGetFloat(const TJson& ARoot, std::string_view APath);
bool JsonGetBool(const TJson& ARoot, std::string_view APath);

// ---- Date-times -------------------------------------------------------------------------------

// The JSON form of a date-time: the UTC value with milliseconds and "Z",
// "2024-03-05T10:20:30.250Z". Local values are converted with platform::LocalToUtc first.
std::string JsonDateTimeText(TDateTime AUtc);
