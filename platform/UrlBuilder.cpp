/*
 * Builds URLs and form bodies by appending to one string: Raw text goes in unchanged, while path
 * segments and query pairs pass through the NetCode encoders. EncodeFormFields joins its pairs the
 * same way Query does.
 */
#include "platform/UrlBuilder.h"

#include "platform/NetCode.h"

namespace platform {
namespace {

void AppendQueryPair(std::string& out, std::string_view name, std::string_view value) {
  out += UrlEncodeQueryValue(name);
  out += '=';
  out += UrlEncodeQueryValue(value);
}

}  // namespace

UrlBuilder& UrlBuilder::Raw(std::string_view text) {
  url_ += text;
  return *this;
}

UrlBuilder& UrlBuilder::Segment(std::string_view value) {
  // Dot segments would be folded away by the client or the server.
  if (value == ".")
    url_ += "%2E";
  else if (value == "..")
    url_ += "%2E%2E";
  else
    url_ += UrlEncodePathSegment(value);
  return *this;
}

UrlBuilder& UrlBuilder::Query(std::string_view name, std::string_view value) {
  // Any '?' already in the URL, including one in the base or in Raw text, makes this pair follow
  // with '&'.
  url_ += url_.find('?') == std::string::npos ? '?' : '&';
  AppendQueryPair(url_, name, value);
  return *this;
}

std::string EncodeFormFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // The separator goes only between pairs, so an empty list gives an empty string.
    if (!out.empty()) out += '&';
    AppendQueryPair(out, name, value);
  }
  return out;
}

}  // namespace platform
