#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "service/config/JsonHelpers.h"

// One element of the argument lists of the JSON builders. Integers, Booleans, floating-point
// numbers and texts are written as such; nullptr or a pointer to an object is written as JSON
// null; any other kind (a character, another pointer) writes nothing.
class TJsonArg {
 public:
  enum class TKind { Integer, Unsigned, Float, Boolean, String, ObjectRef, Other };

  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, wchar_t>) TJsonArg(T AValue)
      : FKind(TKind::Integer), FInt(AValue) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t>) TJsonArg(T AValue)
      : FKind(TKind::Unsigned), FUnsigned(AValue) {}
  template <std::floating_point T>
  TJsonArg(T AValue) : FKind(TKind::Float), FFloat(AValue) {}
  TJsonArg(bool AValue) : FKind(TKind::Boolean), FBool(AValue) {}
  TJsonArg(char) : FKind(TKind::Other) {}
  TJsonArg(const char* AValue) : FKind(TKind::String), FString(AValue ? AValue : "") {}
  TJsonArg(std::string AValue) : FKind(TKind::String), FString(std::move(AValue)) {}
  TJsonArg(std::string_view AValue) : FKind(TKind::String), FString(AValue) {}
  TJsonArg(std::nullptr_t) : FKind(TKind::ObjectRef) {}
  template <typename T>
  TJsonArg(T*) : FKind(std::is_class_v<T> ? TKind::ObjectRef : TKind::Other) {}

  TKind Kind() const { return FKind; }
  // The text of a String argument.
  const std::string& Text() const { return FString; }
  // The JSON value; not for Other.
  TJson ToJson() const;

 private:
  TKind FKind;
  int64_t FInt = 0;
  uint64_t FUnsigned = 0;
  double FFloat = 0;
  bool FBool = false;
  std::string FString;
};

// A new object from pairs name, value: CreateJsonObject({"status", 400, "result", "x"}). A name
// is a path ("a.b"); a later pair of the same name overwrites the earlier one; a lone last name
// gets null; a value that writes nothing does not create its name. A name that is no text raises
// EArgumentException.
TJson CreateJsonObject(std::initializer_list<TJsonArg> AValues);
// The same object as compact text.
std::string CreateJsonString(std::initializer_list<TJsonArg> AValues);
// A new array of the values.
TJson CreateJsonArray(std::initializer_list<TJsonArg> AValues);

// The system clock's current UTC time, milliseconds included.
TDateTime GetUtcNow();

// The whole file as UTF-8 text: a byte-order mark (UTF-8, UTF-16 LE or BE) decides and is
// skipped; without one, strictly valid UTF-8 is taken as it is, anything else is read as
// Windows-1252. Raises std::system_error when the file cannot be read.
std::string ReadTextFile(const std::string& AFileName);

// Replaces ATarget by the file's JSON object. Raises the error that stopped it (file, syntax,
// EInvalidCast for a top level that is no object); ATarget is then unchanged.
void LoadJsonObjectFromFile(const std::string& AFileName, TJson& ATarget);

// Writes a file that holds secrets (passwords, tokens) as indented JSON: it is 0600 after every
// write, whatever mode it had; a wider mode is tightened with a warning in the domain. Raises
// like JsonSaveToFile.
void JsonSaveSecretFile(const TJson& AValue, const std::string& AFileName,
                        const std::string& ADomain);

// The display name of an Exchange organizer ("t:Mailbox/t:Name"), else its address
// ("t:Mailbox/t:EmailAddress"), else the trimmed input. Logs and never raises.
std::string ExtractExchangeOrganizer(const std::string& AOrganizer);

// Copies the file into the archive folder as base.NNN.ext, one above the highest number there
// (stations.json -> stations.008.json). Logs and answers false on failure; never raises.
bool TryCopyConfigToArchive(const std::string& AFileName, const std::string& AArchivePath,
                            std::string& AArchiveFileName);
