#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Builds a URL from a configured base address, fixed path text and encoded values, so that an
// id or a name never changes the path or the query it is put into:
//   UrlBuilder(base).Raw("calendars/").Segment(calendarId).Raw("/events")
//       .Query("timeZone", "UTC").Str()
class UrlBuilder {
 public:
  // The base address is used unchanged.
  explicit UrlBuilder(std::string_view base) : url_(base) {}

  // Fixed text of the caller's own, appended unchanged.
  UrlBuilder& Raw(std::string_view text);
  // A value as exactly one path segment: "/", "?", "#", "%", blanks and non-ASCII bytes are
  // percent-encoded, and "." or ".." cannot step out of the path.
  UrlBuilder& Segment(std::string_view value);
  // "?" (or "&" once the URL has a query), then name and value encoded.
  UrlBuilder& Query(std::string_view name, std::string_view value);

  const std::string& Str() const { return url_; }

 private:
  std::string url_;
};

// "name=value&name=value" with names and values encoded: a query string, or a body of the
// type "application/x-www-form-urlencoded".
std::string EncodeFormFields(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace platform
