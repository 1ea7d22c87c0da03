#pragma once

#include <string>
#include <string_view>

namespace platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);
// Every invalid sequence becomes U+FFFD.
std::string SanitizeUtf8(std::string_view s);

// Windows-1252, the "ANSI code page" of the original platform. Characters that it cannot
// hold become "?". Its five unassigned bytes map to the C1 controls of the same value.
std::string Cp1252ToUtf8(std::string_view bytes);
std::string Utf8ToCp1252(std::string_view text);

// UTF-16 at the boundaries that count or store UTF-16 units. Invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
std::string Utf8ToUtf16LE(std::string_view text);
std::string Utf16LEToUtf8(std::string_view bytes);
std::string Utf16BEToUtf8(std::string_view bytes);
// Number of UTF-16 code units of a UTF-8 text.
size_t Utf16Length(std::string_view text);

}  // namespace platform
