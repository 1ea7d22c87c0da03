#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/config/JsonHelpers.h"

// The named values in a booking's body (a host's name, a cost centre): each value stands
// between tags named after its key, <host>Mr Smith</host>. Holds the values of one booking.
// Keys are kept lower-cased (ASCII); a key without value is JSON null.
class TBodyFields {
 public:
  TBodyFields();

  // Adds every key that is not blank, lower-cased but not trimmed, with no value; keys that are
  // there already keep their values.
  void SetBodyFields(const std::vector<std::string>& AKeys);
  // The key is trimmed and lower-cased; "" when it has no value.
  std::string GetAsString(const std::string& AKey) const;
  // The key is trimmed and lower-cased; a blank key sets nothing.
  void SetAsString(const std::string& AKey, const std::string& AValue);

  // Takes every configured key from a JSON object as a display sends it: the member named as
  // stored, upper-cased, or with the first letter upper-cased, whichever is first not null;
  // none gives null. A text that is no object, or a member that is no scalar, raises and
  // changes nothing.
  void FromJson(const std::string& AJsonstring);
  // Takes the first tag pair of each configured key from a plain-text body (an HTML body is
  // reduced to text first). Empty pairs and missing tags leave the key as it was.
  void ParseBody(const std::string& AText, bool AIsHtml);

  // Every configured key in order with its value or null.
  std::string ToJson(bool ACompact) const;
  // <bodyfields> with one element per key that has a value, each on a line of its own; not
  // flat, the elements are indented by two blanks. No XML declaration.
  std::string ToXML(bool AFlat) const;

  // The plain text of an HTML body as the tag search sees it; the tags of the given keys stay.
  static std::string HtmlToText(std::string_view AHtml,
                                const std::vector<std::string>& AFieldKeys = {});

 private:
  TJson FJson;
};
