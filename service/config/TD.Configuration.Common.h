#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/config/JsonHelpers.h"

// Helpers shared by the readers of the configuration files.

// The text in single quotes, inner single quotes doubled: it's -> 'it''s'.
std::string QuotedStr(std::string_view AText);
// "true" or "false".
std::string BoolToText(bool AValue);
// How printed configurations and log lines show a secret: "[set]" or "[not set]", never the value.
std::string SecretState(const std::string& APlainValue);

// A stored password that begins with "crypt:" (any letter case) is a plain password that an
// administrator wrote; the readers replace it by its scrambled form.
bool HasCryptPrefix(std::string_view AText);
// The text behind the prefix (not trimmed), scrambled with the shared key. Raises when the key
// setting is invalid.
std::string ScrambleCryptValue(std::string_view AText);
// The plain password of a stored value: the trimmed value unscrambled with the shared key; ""
// when the value is empty or unscrambling raises.
std::string UnscramblePassword(const std::string& AStored);

// False with the reason ("The folder 'X' cannot be written: ...") when no file can be made in
// the folder; a refused configuration post names it instead of a bare refusal.
bool TryCheckFolderWritable(const std::string& AFolder, std::string& AProblem);

// Reads for getters that must not raise: missing, null, and a value of a kind that cannot be
// read as the type give ADefault.
std::string ReadText(const TJson& ARoot, std::string_view APath);
int ReadInt(const TJson& ARoot, std::string_view APath, int ADefault = 0);
int64_t ReadInt64(const TJson& ARoot, std::string_view APath, int64_t ADefault = 0);
bool ReadBool(const TJson& ARoot, std::string_view APath, bool ADefault = false);
