/*
 * Keeps one booking's body-field values in a JSON object whose member names are the lower-cased
 * keys. SetBodyFields must run first, because FromJson and ParseBody only fill members that
 * already exist, and ToJson and ToXML write those members back out. FromJson takes the values from
 * a display's JSON object. ParseBody searches a booking body for <key>value</key> pairs. An HTML
 * body first goes through HtmlToText, which drops a fixed set of layout tags but keeps the field
 * tags, so the search sees plain text.
 */
#include "service/state/Sv2W.BodyFields.h"

#include <pugixml.hpp>

#include <array>
#include <sstream>
#include <utility>

#include "platform/Text.h"

namespace {

// Only the ASCII letters a-z change; every other byte, including the bytes of UTF-8 characters,
// stays as it is.
char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The check on pos keeps substr from throwing when pos lies beyond the end; pos equal to the size
// leaves an empty rest.
bool StartsTextAt(std::string_view s, size_t pos, std::string_view prefix) {
  return pos <= s.size() && platform::StartsText(prefix, s.substr(pos));
}

// Only these tags are taken out of an HTML body; every other one stays in the text. A
// body-field tag always stays, also when its key begins like one of these (<header>).
bool IsRecognizedTag(std::string_view s, size_t pos, const std::vector<std::string>& fieldKeys) {
  // A configured key followed directly by '>' is never taken out. With key "header", "header>"
  // returns false here before the prefix "head" could match it.
  for (const std::string& key : fieldKeys)
    if (StartsTextAt(s, pos, key) && pos + key.size() < s.size() && s[pos + key.size()] == '>')
      return false;
  // These match as prefixes, so "<span style=...>" and "<div class=x>" are both taken out with
  // their attributes.
  static constexpr std::array<std::string_view, 8> kPrefixes = {"html", "head", "meta", "style",
                                                                "body", "div",  "span", "o:p"};
  for (std::string_view prefix : kPrefixes)
    if (StartsTextAt(s, pos, prefix)) return true;
  static constexpr std::array<std::string_view, 3> kSingle = {"p", "b", "a"};
  // A single letter counts only when '>' or a blank follows it: "<b>" and "<a href=...>" go, but
  // "<br>" and "<area>" stay in the text.
  if (pos + 1 < s.size() && (s[pos + 1] == '>' || s[pos + 1] == ' '))
    for (std::string_view name : kSingle)
      if (StartsTextAt(s, pos, name)) return true;
  return false;
}

}  // namespace

// Starts as an empty object so that find, contains and items work before any key is added.
TBodyFields::TBodyFields() : FJson(TJson::object()) {}

void TBodyFields::SetBodyFields(const std::vector<std::string>& AKeys) {
  for (const std::string& key : AKeys) {
    if (platform::Trim(key).empty()) continue;
    // The key is not trimmed, so " Host" becomes the member " host", a different member from
    // "host".
    std::string name = platform::LowerCase(key);
    if (!FJson.contains(name)) FJson[name] = nullptr;
  }
}

std::string TBodyFields::GetAsString(const std::string& AKey) const {
  auto it = FJson.find(platform::LowerCase(platform::Trim(AKey)));
  // A missing key and a key without value both give "".
  if (it == FJson.end() || it->is_null()) return "";
  return JsonAsString(*it);
}

void TBodyFields::SetAsString(const std::string& AKey, const std::string& AValue) {
  std::string name = platform::LowerCase(platform::Trim(AKey));
  // This can add a key that SetBodyFields never added; FromJson, ParseBody, ToJson and ToXML then
  // handle it like a configured key.
  if (!name.empty()) FJson[name] = AValue;
}

void TBodyFields::FromJson(const std::string& AJsonstring) {
  const TJson parsed = JsonParseObject(AJsonstring);
  // All values are read before any is set, so that a member that cannot be read changes nothing.
  std::vector<std::pair<std::string, TJson>> values;
  for (auto& [key, value] : FJson.items()) {
    std::string capitalised = key;
    if (!capitalised.empty()) capitalised[0] = AsciiUpper(capitalised[0]);
    TJson found = nullptr;
    // For the key "host" the names tried are "host", "HOST" and "Host"; the first member that is
    // present and not null wins.
    for (const std::string& name : {key, platform::UpperCase(key), capitalised}) {
      auto it = parsed.find(name);
      if (it != parsed.end() && !it->is_null()) {
        found = JsonAsString(*it);
        break;
      }
    }
    // A key that none of the names matches is stored as null, so a value set earlier is cleared.
    values.emplace_back(key, std::move(found));
  }
  for (auto& [key, value] : values)
    FJson[key] = std::move(value);
}

std::string TBodyFields::HtmlToText(std::string_view AHtml,
                                    const std::vector<std::string>& AFieldKeys) {
  enum class TState { Text, TagOpened, InsideTag, Closing };
  // Everything before "<body" (head, styles) is skipped; without a body tag the whole text is
  // scanned.
  size_t start = platform::FindText(AHtml, "<body");
  if (start == std::string_view::npos) start = 0;

  std::string result;
  result.reserve(AHtml.size() - start);
  TState state = TState::Text;
  for (size_t i = start; i < AHtml.size(); ++i) {
    const char c = AHtml[i];
    switch (state) {
      case TState::Text:
        // Tabs and line breaks of the source are dropped; the only line breaks in the result come
        // from closing p tags.
        if (c == '\t' || c == '\n' || c == '\r') break;
        if (c == '<') {
          if (i + 1 < AHtml.size() && AHtml[i + 1] == '/' &&
              IsRecognizedTag(AHtml, i + 2, AFieldKeys)) {
            state = TState::Closing;
            // Of the recognised names only "p" begins with a lower-case 'p', so each "</p>" ends
            // its paragraph with CRLF. Example: "<body><p>Hi <host>Ann</host></p>" gives "Hi
            // <host>Ann</host>\r\n".
            if (AHtml[i + 2] == 'p') result += "\r\n";
            break;
          }
          if (IsRecognizedTag(AHtml, i + 1, AFieldKeys)) {
            state = TState::TagOpened;
            break;
          }
        }
        result += c;
        break;
      case TState::TagOpened:
        // From here the name and attributes are skipped up to the '>' that ends the tag.
        state = (c == '>') ? TState::Text : TState::InsideTag;
        break;
      case TState::InsideTag:
        if (c == '>')
          state = TState::Text;
        else if (c == '/')
          state = TState::Closing;
        break;
      case TState::Closing:
        if (c == '>') state = TState::Text;
        break;
    }
  }
  return result;
}

void TBodyFields::ParseBody(const std::string& AText, bool AIsHtml) {
  std::vector<std::string> keys;
  // The keys are collected first so that HtmlToText keeps the field tags in the text.
  for (const auto& [key, value] : FJson.items())
    keys.push_back(key);
  const std::string text = AIsHtml ? HtmlToText(AText, keys) : AText;
  if (text.empty()) return;
  const std::string_view view = text;
  for (auto& [key, value] : FJson.items()) {
    const std::string open = "<" + key + ">";
    size_t pos = platform::FindText(view, open);
    if (pos == std::string_view::npos) continue;
    pos += open.size();
    const size_t length = platform::FindText(view.substr(pos), "</" + key + ">");
    // The length is searched in the rest after the opening tag; 0 means an empty pair, which
    // leaves the key unchanged.
    if (length == std::string_view::npos || length == 0) continue;
    // "<host>  Ann </host>" gives "Ann"; content that is only blanks also leaves the key
    // unchanged.
    std::string found = platform::Trim(view.substr(pos, length));
    if (!found.empty()) value = std::move(found);
  }
}

std::string TBodyFields::ToJson(bool ACompact) const {
  return ACompact ? JsonToText(FJson) : JsonToIndentedText(FJson);
}

std::string TBodyFields::ToXML(bool AFlat) const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("bodyfields");
  for (const auto& [key, value] : FJson.items())
    if (!value.is_null()) root.append_child(key.c_str()).text().set(JsonAsString(value).c_str());
  std::ostringstream out;
  doc.save(out, AFlat ? "" : "  ", pugi::format_indent | pugi::format_no_declaration,
           pugi::encoding_utf8);
  std::string result = out.str();
  // The trailing line breaks that the save writes are removed.
  while (!result.empty() && result.back() == '\n')
    result.pop_back();
  return result;
}
