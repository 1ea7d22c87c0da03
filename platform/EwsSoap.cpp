/*
 * Builds EWS SOAP requests as strings and reads the server's answers with pugixml. Each builder
 * writes the envelope start (server version, and an impersonated address when set), then the
 * operation, then the envelope end. Every value that comes from outside passes through
 * AppendEscaped. Each parser loads the body in place, checks the envelope for a SOAP fault and the
 * first response message for an error, then takes out what the operation answered. Elements and
 * attributes are found by local name, so any namespace prefix the server uses matches. Times go
 * out as UTC instants and come back through EwsTryParseInstant, converted to local time where the
 * item keeps local times.
 */
#include "platform/EwsSoap.h"

#include <cstdio>
#include <cstring>

#include "platform/EwsXml.h"
#include "platform/Text.h"

namespace platform {

namespace {

// Skips text, comments and whitespace, which is why the first response message is found however
// the answer is indented.
pugi::xml_node FirstElement(pugi::xml_node node) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

// The first attribute whose name without a prefix matches, so "t:Id" and "Id" both satisfy "Id".
pugi::xml_attribute Attribute(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (EwsLocalName(a.name()) == local) return a;
  }
  return {};
}

std::string ChildText(pugi::xml_node node, std::string_view local) {
  return EwsChild(node, local).text().get();
}

void Append(std::string& out, std::string_view text) {
  out.append(text);
}

// Escapes all five markup characters, so the result is fit for both element text and quoted
// attribute values.
void AppendEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        // A literal CR would be read back as LF.
        out += "&#13;";
        break;
      default:
        // Other control characters are dropped without notice: "a\x01b" becomes "ab". Bytes of
        // 0x80 and above pass unchanged.
        if (c < 0x20 && c != '\t' && c != '\n') break;  // not allowed in XML 1.0
        out += static_cast<char>(c);
    }
  }
}

void AppendEnvelopeStart(std::string& out, const EwsRequestHeader& header) {
  // Declares the soap, t and m prefixes that every builder and AppendOrganizerNode write.
  Append(out,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\""
         " xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\">"
         "<soap:Header><t:RequestServerVersion Version=\"");
  AppendEscaped(out, header.ServerVersion);
  Append(out, "\"/>");
  // Impersonation is written only for a non-empty address; the session sets one only with OAuth2.
  if (!header.ImpersonatedSmtpAddress.empty()) {
    Append(out, "<t:ExchangeImpersonation><t:ConnectingSID><t:SmtpAddress>");
    AppendEscaped(out, header.ImpersonatedSmtpAddress);
    Append(out, "</t:SmtpAddress></t:ConnectingSID></t:ExchangeImpersonation>");
  }
  Append(out, "</soap:Header><soap:Body>");
}

void AppendEnvelopeEnd(std::string& out) {
  Append(out, "</soap:Body></soap:Envelope>");
}

void AppendCalendarFolder(std::string& out, std::string_view mailbox) {
  Append(out, "<t:DistinguishedFolderId Id=\"calendar\">");
  // Without a mailbox, the folder is the calendar of the login itself.
  if (!mailbox.empty()) {
    Append(out, "<t:Mailbox><t:EmailAddress>");
    AppendEscaped(out, mailbox);
    Append(out, "</t:EmailAddress></t:Mailbox>");
  }
  Append(out, "</t:DistinguishedFolderId>");
}

void AppendItemId(std::string& out, const EwsItemId& id) {
  Append(out, "<t:ItemId Id=\"");
  AppendEscaped(out, id.Id);
  Append(out, "\"");
  // An empty change key is left out, which makes the server act on the item's current version.
  if (!id.ChangeKey.empty()) {
    Append(out, " ChangeKey=\"");
    AppendEscaped(out, id.ChangeKey);
    Append(out, "\"");
  }
  Append(out, "/>");
}

void AppendProperties(std::string& out, const std::vector<std::string>& properties) {
  Append(out, "<t:AdditionalProperties>");
  // Field URIs are written without escaping, so only fixed names such as
  // kEwsCalendarViewProperties belong here.
  for (const auto& p : properties) {
    Append(out, "<t:FieldURI FieldURI=\"");
    Append(out, p);
    Append(out, "\"/>");
  }
  Append(out, "</t:AdditionalProperties>");
}

// The name is written as given and only the value is escaped.
void AppendElement(std::string& out, std::string_view name, std::string_view value) {
  out += '<';
  out += name;
  out += '>';
  AppendEscaped(out, value);
  out += "</";
  out += name;
  out += '>';
}

// Looks for a Value element named BackOffMilliseconds among the MessageXml children. Entries that
// do not read as a positive integer, such as "0", "-5" or "abc", are passed over. Answers 0 when
// none is found, which Run treats as no hint.
int64_t BackOffOf(pugi::xml_node messageXml) {
  for (pugi::xml_node v = messageXml.first_child(); v; v = v.next_sibling()) {
    if (v.type() != pugi::node_element || EwsLocalName(v.name()) != "Value") continue;
    if (std::string_view(Attribute(v, "Name").value()) != "BackOffMilliseconds") continue;
    int64_t ms = 0;
    if (TryStrToInt64(Trim(v.text().get()), ms) && ms > 0) return ms;
  }
  return 0;
}

std::string ErrorMessage(const std::string& code, const std::string& text) {
  // "ErrorServerBusy" with the text "busy" gives "EWS error ErrorServerBusy: busy". An empty code
  // gives "EWS error (no response code)".
  std::string message = "EWS error " + (code.empty() ? std::string("(no response code)") : code);
  if (!text.empty()) message += ": " + text;
  return message;
}

[[noreturn]] void ThrowFault(pugi::xml_node fault) {
  pugi::xml_node detail = EwsChild(fault, "detail");
  // The detail's response code takes precedence over the faultcode. The faultstring takes
  // precedence over the detail's Message.
  std::string code = Trim(ChildText(detail, "ResponseCode"));
  if (code.empty()) {
    // "a:ErrorSchemaValidation": the code without its prefix.
    code = std::string(EwsLocalName(Trim(ChildText(fault, "faultcode")).c_str()));
  }
  std::string text = ChildText(fault, "faultstring");
  if (text.empty()) text = ChildText(detail, "Message");
  throw EEwsError(ErrorMessage(code, Trim(text)), code,
                  std::chrono::milliseconds(BackOffOf(EwsChild(detail, "MessageXml"))));
}

// Parses in the caller's buffer, which must outlive the document.
void Load(pugi::xml_document& doc, std::string& body) {
  // Parses in place: pugixml writes into body and points into it, so the parsers take the body by
  // value and keep it alive with the document.
  pugi::xml_parse_result r =
      doc.load_buffer_inplace(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) throw EEwsError(std::string("EWS answer is no XML: ") + r.description(), "");
}

pugi::xml_node SoapBody(const pugi::xml_document& doc) {
  // Raises when the root is not an Envelope or has no Body. A Fault raises through ThrowFault with
  // its code and back-off.
  pugi::xml_node envelope = doc.document_element();
  if (EwsLocalName(envelope.name()) != "Envelope")
    throw EEwsError("EWS answer is no SOAP envelope", "");
  pugi::xml_node body = EwsChild(envelope, "Body");
  if (!body) throw EEwsError("EWS answer has no SOAP body", "");
  pugi::xml_node fault = EwsChild(body, "Fault");
  if (fault) ThrowFault(fault);
  return body;
}

// The first response message of the named operation; raises for the class "Error" unless the
// code is one the caller takes itself.
pugi::xml_node ResponseMessage(const pugi::xml_document& doc, std::string_view operation,
                               std::string_view acceptedErrorCode = {},
                               bool* acceptedError = nullptr) {
  pugi::xml_node body = SoapBody(doc);
  std::string responseName = std::string(operation) + "Response";
  pugi::xml_node response = EwsChild(body, responseName);
  if (!response) throw EEwsError("EWS answer has no " + responseName, "");
  pugi::xml_node message = FirstElement(EwsChild(response, "ResponseMessages"));
  if (!message) throw EEwsError("EWS answer has no response message", "");
  // Only the first message is examined. A class other than "Error", such as "Warning", counts as
  // success.
  if (std::string_view(Attribute(message, "ResponseClass").value()) == "Error") {
    std::string code = Trim(ChildText(message, "ResponseCode"));
    // The caller's code is accepted only when both a flag pointer and a non-empty code are passed.
    // The message is then returned for the caller to handle.
    if (acceptedError && !acceptedErrorCode.empty() && code == acceptedErrorCode) {
      *acceptedError = true;
      return message;
    }
    throw EEwsError(ErrorMessage(code, Trim(ChildText(message, "MessageText"))), code,
                    std::chrono::milliseconds(BackOffOf(EwsChild(message, "MessageXml"))));
  }
  return message;
}

EwsItemId ItemIdOf(pugi::xml_node item) {
  pugi::xml_node id = EwsChild(item, "ItemId");
  // A missing ItemId gives an empty Id and ChangeKey, which callers can test.
  return {Attribute(id, "Id").value(), Attribute(id, "ChangeKey").value()};
}

void AppendOrganizerNode(std::string& out, pugi::xml_node node) {
  // Rebuilds the subtree under the envelope's t: prefix whatever prefix the answer used. Namespace
  // declarations are dropped, attribute names lose their prefix, and text is escaped again.
  // Comments and processing instructions are skipped.
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
    AppendEscaped(out, node.value());
    return;
  }
  if (node.type() != pugi::node_element) return;
  std::string_view local = EwsLocalName(node.name());
  out += "<t:";
  out += local;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name(a.name());
    if (name == "xmlns" || name.starts_with("xmlns:")) continue;
    out += ' ';
    out += EwsLocalName(a.name());
    out += "=\"";
    AppendEscaped(out, a.value());
    out += '"';
  }
  // An element whose only children are comments has a first child, so it is written with a start
  // and an end tag around nothing.
  if (!node.first_child()) {
    out += "/>";
    return;
  }
  out += '>';
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    AppendOrganizerNode(out, c);
  out += "</t:";
  out += local;
  out += '>';
}

// Accepts the four XML Schema spellings of a boolean. Anything else answers false and leaves value
// unchanged.
bool TryParseBool(std::string_view text, bool& value) {
  if (text == "true" || text == "1") {
    value = true;
    return true;
  }
  if (text == "false" || text == "0") {
    value = false;
    return true;
  }
  return false;
}

// Empty or unknown text counts as Normal.
EwsSensitivity SensitivityOf(std::string_view text) {
  if (text == "Personal") return EwsSensitivity::Personal;
  if (text == "Private") return EwsSensitivity::Private;
  if (text == "Confidential") return EwsSensitivity::Confidential;
  return EwsSensitivity::Normal;
}

// The instant a time element names.
TDateTime InstantOf(pugi::xml_node node, std::string_view local) {
  TDateTime value;
  if (!EwsTryParseInstant(Trim(node.text().get()), value))
    throw EEwsError("EWS answer has an invalid " + std::string(local) + " time", "");
  return value;
}

// Raises for a time that cannot be read, unless AProblem takes the message; the time then stays
// unset.
EwsCalendarItem CalendarItemOf(pugi::xml_node node, std::string* AProblem = nullptr) {
  EwsCalendarItem item;
  item.ItemId = ItemIdOf(node);
  // The local time, and the instant where the item keeps it.
  const auto timeOf = [AProblem](pugi::xml_node c, std::string_view name, TDateTime& value,
                                 TDateTime* AInstant = nullptr) {
    try {
      const TDateTime instant = InstantOf(c, name);
      value = UtcToLocal(instant);
      if (AInstant) *AInstant = instant;
    } catch (const EEwsError& e) {
      if (!AProblem) throw;
      if (AProblem->empty()) *AProblem = e.what();
    }
  };
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = EwsLocalName(c.name());
    if (name == "Subject") {
      item.Subject = c.text().get();
    } else if (name == "Start") {
      timeOf(c, name, item.Start, &item.StartUtc);
    } else if (name == "End") {
      timeOf(c, name, item.End, &item.EndUtc);
    } else if (name == "LastModifiedTime") {
      timeOf(c, name, item.LastModified);
    } else if (name == "IsAllDayEvent") {
      TryParseBool(Trim(c.text().get()), item.IsAllDayEvent);
    } else if (name == "CalendarItemType") {
      item.CalendarItemType = Trim(c.text().get());
    } else if (name == "Sensitivity") {
      item.Sensitivity = SensitivityOf(Trim(c.text().get()));
    } else if (name == "Organizer") {
      AppendOrganizerNode(item.OrganizerXml, c);
    } else if (name == "Body") {
      item.Body = c.text().get();
      // Any BodyType other than HTML, including a missing attribute, counts as text.
      item.BodyType = SameText(Attribute(c, "BodyType").value(), "HTML") ? EwsBodyType::Html
                                                                         : EwsBodyType::Text;
    }
  }
  return item;
}

// Reads exactly count digits: "12" with a count of 2 gives 12. pos advances even on failure, which
// is harmless because the whole parse then fails.
bool ReadDigits(std::string_view text, size_t& pos, int count, int& value) {
  if (pos + static_cast<size_t>(count) > text.size()) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[pos++];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

EEwsError::EEwsError(const std::string& message, std::string responseCode,
                     std::chrono::milliseconds backOff)
    : Exception(message), responseCode_(std::move(responseCode)), backOff_(backOff) {}

const char* EwsSensitivityName(EwsSensitivity value) {
  switch (value) {
    case EwsSensitivity::Normal:
      return "Normal";
    case EwsSensitivity::Personal:
      return "Personal";
    case EwsSensitivity::Private:
      return "Private";
    case EwsSensitivity::Confidential:
      return "Confidential";
  }
  // Reached only for a value outside the enumerators.
  return "Normal";
}

// The fields a calendar view reads. GetItem asks for the same fields plus the body, so both
// parsers see the same item shape.
const std::vector<std::string> kEwsCalendarViewProperties = {"item:ItemId",
                                                             "item:Subject",
                                                             "calendar:Start",
                                                             "calendar:End",
                                                             "calendar:Organizer",
                                                             "calendar:IsAllDayEvent",
                                                             "calendar:CalendarItemType",
                                                             "item:LastModifiedTime",
                                                             "item:Sensitivity"};

std::string EwsXmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

namespace {

std::string UtcText(TDateTime utc) {
  // Seconds precision, always with a Z suffix; milliseconds are dropped.
  DateTimeFields f = DecodeDateTime(utc);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.Year, f.Month, f.Day, f.Hour,
                f.Minute, f.Second);
  return buf;
}

// A booking's start and end as instants, so that a time in the second pass of the repeated
// autumn hour keeps its instant.
void AppendStartAndEnd(std::string& out, const TUtcRange& range, std::string_view between) {
  AppendElement(out, "t:Start", UtcText(range.Start));
  Append(out, between);
  AppendElement(out, "t:End", UtcText(range.Finish));
}

}  // namespace

std::string EwsUtcText(TDateTime local) {
  return UtcText(LocalToUtc(local));
}

bool EwsTryParseDateTime(std::string_view text, TDateTime& local) {
  TDateTime utc;
  if (!EwsTryParseInstant(text, utc)) return false;
  local = UtcToLocal(utc);
  return true;
}

bool EwsTryParseInstant(std::string_view text, TDateTime& utc) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  // The fixed part of the format, YYYY-MM-DDThh:mm:ss. Field ranges are checked later, by
  // TryEncodeDate and TryEncodeTime.
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second))
    return false;
  int msec = 0;
  // Only the first three fraction digits count, because scale reaches 0 after them: ".5" gives 500
  // ms, and ".123456" gives 123 ms. A dot with no digits fails.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int scale = 100;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      msec += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++digits;
    }
    if (digits == 0) return false;
  }
  int offsetMinutes = 0;
  // No suffix is read as UTC. A Z and a ±hh:mm offset are the only suffixes accepted.
  if (pos < text.size()) {
    char sign = text[pos];
    if (sign == 'Z') {
      ++pos;
    } else if (sign == '+' || sign == '-') {
      ++pos;
      int oh, om;
      if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om))
        return false;
      offsetMinutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
    } else {
      return false;
    }
  }
  if (pos != text.size()) return false;
  TDateTime date, time;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time))
    return false;
  // The offset is subtracted, so a time of 10:00:00+02:00 becomes 08:00:00 UTC. Milliseconds are
  // added separately, because the time was encoded with 0 ms.
  utc = IncMinute(IncMilliSecond(TDateTime(date.Value + time.Value), msec), -offsetMinutes);
  return true;
}

std::string EwsBuildFindCalendarView(const EwsRequestHeader& header, std::string_view mailbox,
                                     TDateTime startLocal, TDateTime endLocal, int maxEntries) {
  std::string out;
  out.reserve(1500);
  AppendEnvelopeStart(out, header);
  // IdOnly plus the listed fields keeps the answer to what CalendarItemOf reads.
  Append(out, "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape>");
  AppendProperties(out, kEwsCalendarViewProperties);
  Append(out, "</m:ItemShape><m:CalendarView MaxEntriesReturned=\"");
  Append(out, std::to_string(maxEntries));
  Append(out, "\" StartDate=\"");
  // The view's bounds go out as UTC instants converted from the caller's local times.
  Append(out, EwsUtcText(startLocal));
  Append(out, "\" EndDate=\"");
  Append(out, EwsUtcText(endLocal));
  Append(out, "\"/><m:ParentFolderIds>");
  AppendCalendarFolder(out, mailbox);
  Append(out, "</m:ParentFolderIds></m:FindItem>");
  AppendEnvelopeEnd(out);
  return out;
}

std::string EwsBuildGetItem(const EwsRequestHeader& header, const EwsItemId& id) {
  std::string out;
  AppendEnvelopeStart(out, header);
  Append(out,
         "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape>"
         "<t:BodyType>Best</t:BodyType>");
  std::vector<std::string> properties = kEwsCalendarViewProperties;
  properties.push_back("item:Body");
  AppendProperties(out, properties);
  Append(out, "</m:ItemShape><m:ItemIds>");
  AppendItemId(out, id);
  Append(out, "</m:ItemIds></m:GetItem>");
  AppendEnvelopeEnd(out);
  return out;
}

std::string EwsBuildCreateCalendarItem(const EwsRequestHeader& header, std::string_view mailbox,
                                       const EwsNewCalendarItem& item) {
  std::string out;
  AppendEnvelopeStart(out, header);
  // SendToNone stores the item without sending invitations.
  Append(out, "<m:CreateItem SendMeetingInvitations=\"SendToNone\"><m:SavedItemFolderId>");
  AppendCalendarFolder(out, mailbox);
  Append(out, "</m:SavedItemFolderId><m:Items><t:CalendarItem>");
  // The schema fixes the order of the elements.
  AppendElement(out, "t:Subject", item.Subject);
  // The body is always sent as text, and the reminder is always off.
  Append(out, "<t:Body BodyType=\"Text\">");
  AppendEscaped(out, item.Body);
  Append(out, "</t:Body><t:ReminderIsSet>false</t:ReminderIsSet>");
  AppendStartAndEnd(out, LocalRangeToUtc(item.Start, item.End), "");
  AppendElement(out, "t:IsAllDayEvent", item.IsAllDayEvent ? "true" : "false");
  AppendElement(out, "t:Location", item.Location);
  // Both time zone elements are written with the same id, or neither is written.
  if (!item.TimeZoneId.empty()) {
    for (const char* name : {"t:StartTimeZone", "t:EndTimeZone"}) {
      out += '<';
      out += name;
      out += " Id=\"";
      AppendEscaped(out, item.TimeZoneId);
      out += "\"/>";
    }
  }
  Append(out, "</t:CalendarItem></m:Items></m:CreateItem>");
  AppendEnvelopeEnd(out);
  return out;
}

std::string EwsBuildUpdateCalendarTimes(const EwsRequestHeader& header, const EwsItemId& id,
                                        const TUtcRange& instants) {
  std::string out;
  AppendEnvelopeStart(out, header);
  // Start and End are set in one ItemChange, with conflicts auto-resolved and nobody notified.
  Append(out,
         "<m:UpdateItem ConflictResolution=\"AutoResolve\""
         " SendMeetingInvitationsOrCancellations=\"SendToNone\"><m:ItemChanges><t:ItemChange>");
  AppendItemId(out, id);
  Append(out,
         "<t:Updates><t:SetItemField><t:FieldURI FieldURI=\"calendar:Start\"/><t:CalendarItem>");
  AppendStartAndEnd(out, instants,
                    "</t:CalendarItem></t:SetItemField><t:SetItemField>"
                    "<t:FieldURI FieldURI=\"calendar:End\"/><t:CalendarItem>");
  Append(out,
         "</t:CalendarItem></t:SetItemField></t:Updates></t:ItemChange></m:ItemChanges>"
         "</m:UpdateItem>");
  AppendEnvelopeEnd(out);
  return out;
}

std::string EwsBuildGetServerTimeZones(const EwsRequestHeader& header) {
  std::string out;
  AppendEnvelopeStart(out, header);
  // Asks for the zones' ids and names without their rules.
  Append(out, "<m:GetServerTimeZones ReturnFullTimeZoneData=\"false\"/>");
  AppendEnvelopeEnd(out);
  return out;
}

EwsCalendarView EwsParseFindCalendarView(std::string body, size_t maxItems) {
  pugi::xml_document doc;
  Load(doc, body);
  pugi::xml_node message = ResponseMessage(doc, "FindItem");
  pugi::xml_node root = EwsChild(message, "RootFolder");
  if (!root) throw EEwsError("EWS answer has no RootFolder", "");
  EwsCalendarView view;
  pugi::xml_attribute last = Attribute(root, "IncludesLastItemInRange");
  if (last) TryParseBool(last.value(), view.IncludesLastItemInRange);
  for (pugi::xml_node c = EwsChild(root, "Items").first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || EwsLocalName(c.name()) != "CalendarItem") continue;
    // Every CalendarItem is counted, but only the first maxItems are read. With a maxItems of 2
    // and three items, Answered is 3 and two items are kept.
    if (++view.Answered > maxItems) continue;
    std::string problem;
    EwsCalendarItem item = CalendarItemOf(c, &problem);
    // An item whose time cannot be read goes to Unreadable with its message instead of failing the
    // whole view.
    if (problem.empty())
      view.Items.push_back(std::move(item));
    else
      view.Unreadable.push_back({std::move(item), std::move(problem)});
  }
  return view;
}

bool EwsParseGetCalendarItem(std::string body, EwsCalendarItem& item) {
  pugi::xml_document doc;
  Load(doc, body);
  bool notFound = false;
  // ErrorItemNotFound answers false; any other error class raises.
  pugi::xml_node message = ResponseMessage(doc, "GetItem", "ErrorItemNotFound", &notFound);
  if (notFound) return false;
  pugi::xml_node found = EwsChild(EwsChild(message, "Items"), "CalendarItem");
  // An answer holding some other item type also answers false. A CalendarItem with an unreadable
  // time raises, since no AProblem is passed.
  if (!found) return false;
  item = CalendarItemOf(found);
  return true;
}

EwsItemId EwsParseCreateItem(std::string body) {
  pugi::xml_document doc;
  Load(doc, body);
  pugi::xml_node message = ResponseMessage(doc, "CreateItem");
  // Takes the first element under Items, whatever its item type.
  pugi::xml_node item = FirstElement(EwsChild(message, "Items"));
  EwsItemId id = ItemIdOf(item);
  if (id.Id.empty()) throw EEwsError("EWS answer has no id of the new item", "");
  return id;
}

EwsItemId EwsParseUpdateItem(std::string body) {
  pugi::xml_document doc;
  Load(doc, body);
  pugi::xml_node message = ResponseMessage(doc, "UpdateItem");
  // Answers the first item's id and change key as given, with no check that they are present.
  return ItemIdOf(FirstElement(EwsChild(message, "Items")));
}

std::vector<std::string> EwsParseGetServerTimeZones(std::string body) {
  pugi::xml_document doc;
  Load(doc, body);
  pugi::xml_node message = ResponseMessage(doc, "GetServerTimeZones");
  std::vector<std::string> ids;
  for (pugi::xml_node c = EwsChild(message, "TimeZoneDefinitions").first_child(); c;
       c = c.next_sibling()) {
    if (c.type() != pugi::node_element || EwsLocalName(c.name()) != "TimeZoneDefinition") continue;
    std::string id = Attribute(c, "Id").value();
    // Definitions without an Id are skipped.
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

void EwsThrowIfSoapFault(std::string_view body) {
  pugi::xml_document doc;
  // Used on HTTP error bodies, which may be anything. Text that is not XML, or a root other than
  // an Envelope, raises nothing here. The buffer is copied, not parsed in place, so the caller's
  // body stays unchanged.
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) return;
  pugi::xml_node envelope = doc.document_element();
  if (EwsLocalName(envelope.name()) != "Envelope") return;
  pugi::xml_node fault = EwsChild(EwsChild(envelope, "Body"), "Fault");
  if (fault) ThrowFault(fault);
}

}  // namespace platform
