#pragma once

#include <string>
#include <string_view>

namespace platform {

// Percent encoding of the UTF-8 bytes of a text. A query value keeps only the unreserved
// characters (letters, digits, "-", ".", "_", "~"); a path segment also keeps the
// sub-delimiters and ":" and "@", but never "/", "?" or "#".
std::string UrlEncodeQueryValue(std::string_view text);
std::string UrlEncodePathSegment(std::string_view text);

// Turns every "%XX" back into its byte; a "%" not followed by two hexadecimal digits stays as
// it is. In a query "+" stands for a blank; in a path it is itself.
std::string UrlDecodeQueryValue(std::string_view text);
std::string UrlDecodePathSegment(std::string_view text);

// Standard Base64 alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Blanks and line breaks are skipped; false for any other character outside the alphabet,
// misplaced padding or a length that is no multiple of four.
bool TryBase64Decode(std::string_view text, std::string& bytes);

}  // namespace platform
