/*
 * Small helpers for the configuration readers: quoting and display texts for printed settings,
 * handling of "crypt:" passwords with the shared scramble key, a writability probe for folders,
 * and JSON reads that fall back to a default instead of raising. All four Read functions go
 * through ReadOr, which looks the path up once and converts the value with the reader it is given.
 */
#include "service/config/TD.Configuration.Common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/SimpleCryptUnit.h"
#include "platform/Text.h"

namespace {

constexpr std::string_view kCryptPrefix = "crypt:";

// Missing and null values give ADefault without calling ARead; a conversion that raises an
// Exception also gives ADefault.
template <typename T, typename F>
T ReadOr(const TJson& ARoot, std::string_view APath, T ADefault, F ARead) {
  const TJson* value = JsonFind(ARoot, APath);
  if (!value || value->is_null()) return ADefault;
  try {
    return ARead(*value);
  } catch (const Exception&) {
    return ADefault;
  }
}

}  // namespace

std::string QuotedStr(std::string_view AText) {
  return "'" + platform::ReplaceAll(AText, "'", "''") + "'";
}

std::string BoolToText(bool AValue) {
  return AValue ? "true" : "false";
}

std::string SecretState(const std::string& APlainValue) {
  return APlainValue.empty() ? "[not set]" : "[set]";
}

bool HasCryptPrefix(std::string_view AText) {
  return platform::StartsText(kCryptPrefix, AText);
}

std::string ScrambleCryptValue(std::string_view AText) {
  // Precondition: AText starts with the prefix, as HasCryptPrefix checks; the first
  // kCryptPrefix.size() characters are dropped unchecked, so "crypt:abc" scrambles "abc".
  return ScrambleText(std::string(AText.substr(kCryptPrefix.size())), ScrambleKey());
}

std::string UnscramblePassword(const std::string& AStored) {
  // Trimmed first, so a value of only blanks gives "" without using the key.
  std::string stored = platform::Trim(AStored);
  if (stored.empty()) return "";
  try {
    return UnscrambleText(stored, ScrambleKey());
  } catch (const std::exception&) {
    return "";
  }
}

bool TryCheckFolderWritable(const std::string& AFolder, std::string& AProblem) {
  AProblem.clear();
  // An empty folder name probes the working directory.
  const std::string folder = AFolder.empty() ? "." : AFolder;
  // An unnamed file: nothing is left behind, whatever happens.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  const int err = errno;
  // A file system without unnamed files cannot tell; the write itself will.
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return true;
  AProblem = "The folder " + QuotedStr(folder) + " cannot be written: " + std::strerror(err);
  return false;
}

std::string ReadText(const TJson& ARoot, std::string_view APath) {
  return ReadOr<std::string>(ARoot, APath, "", JsonAsString);
}

int ReadInt(const TJson& ARoot, std::string_view APath, int ADefault) {
  return ReadOr<int>(ARoot, APath, ADefault, JsonAsInt);
}

int64_t ReadInt64(const TJson& ARoot, std::string_view APath, int64_t ADefault) {
  return ReadOr<int64_t>(ARoot, APath, ADefault, JsonAsInt64);
}

bool ReadBool(const TJson& ARoot, std::string_view APath, bool ADefault) {
  return ReadOr<bool>(ARoot, APath, ADefault, JsonAsBool);
}
