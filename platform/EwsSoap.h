#pragma once

// The SOAP messages of Exchange Web Services that the calendar back end uses, built and parsed
// on buffers so that tests, benchmarks and fuzzers drive them without sockets. The transport,
// authentication and retries live in EwsSession.h.
//
// Times: the EWS wire carries UTC ("...Z"); the structures here carry local times of the
// process's time zone (TZ), as the booking tables hold them.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Exception.h"

namespace platform {

inline constexpr const char* kEwsTypesNamespace =
    "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr const char* kEwsMessagesNamespace =
    "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr const char* kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// An EWS error: a SOAP fault or a response message of the class "Error". The message holds the
// response code and the server's text, never request content.
class EEwsError : public Exception {
 public:
  EEwsError(const std::string& message, std::string responseCode,
            std::chrono::milliseconds backOff = std::chrono::milliseconds(0));
  // "ErrorItemNotFound", "ErrorServerBusy", ...; empty for a malformed answer.
  const std::string& ResponseCode() const { return responseCode_; }
  // The server's BackOffMilliseconds hint of ErrorServerBusy; zero when none was given.
  std::chrono::milliseconds BackOff() const { return backOff_; }

 private:
  std::string responseCode_;
  std::chrono::milliseconds backOff_;
};

enum class EwsSensitivity { Normal, Personal, Private, Confidential };
enum class EwsBodyType { Text, Html };

// "Normal", "Personal", "Private", "Confidential".
const char* EwsSensitivityName(EwsSensitivity value);

struct EwsItemId {
  std::string Id;
  // Optional in requests; an empty change key lets the server take the current version.
  std::string ChangeKey;
};

// A calendar item as a calendar view or a GetItem delivers it. Body and BodyType are filled by
// GetItem only.
struct EwsCalendarItem {
  EwsItemId ItemId;
  std::string Subject;
  TDateTime Start;  // local
  TDateTime End;    // local
  // The instants the server sent: across the autumn change a local time may stand for two.
  TDateTime StartUtc;
  TDateTime EndUtc;
  bool IsAllDayEvent = false;
  // "Single", "Occurrence", "Exception" or "RecurringMaster".
  std::string CalendarItemType;
  TDateTime LastModified;  // local
  EwsSensitivity Sensitivity = EwsSensitivity::Normal;
  // The outer XML of the organizer element, every element written with the prefix "t:" and no
  // namespace declaration, whatever the server used:
  // <t:Organizer><t:Mailbox><t:Name>..</t:Name><t:EmailAddress>..</t:EmailAddress>...
  // Empty when the item has no organizer.
  std::string OrganizerXml;
  std::string Body;
  EwsBodyType BodyType = EwsBodyType::Text;
};

// A calendar item to create: no reminder, a plain-text body, no invitations sent.
struct EwsNewCalendarItem {
  std::string Subject;
  std::string Location;
  TDateTime Start;  // local
  TDateTime End;    // local
  // The Windows time-zone id the item is kept in ("W. Europe Standard Time"); empty: none sent.
  std::string TimeZoneId;
  bool IsAllDayEvent = false;
  std::string Body;
};

// What every request carries in its SOAP header.
struct EwsRequestHeader {
  // RequestServerVersion.
  std::string ServerVersion = "Exchange2013";
  // The SMTP address impersonated (ExchangeImpersonation); empty: no impersonation.
  std::string ImpersonatedSmtpAddress;
};

// The properties a calendar view asks for.
extern const std::vector<std::string> kEwsCalendarViewProperties;

// Requests. `mailbox` is the SMTP address whose calendar is meant (DistinguishedFolderId
// "calendar" with that mailbox); empty: the authenticated user's own calendar.
std::string EwsBuildFindCalendarView(const EwsRequestHeader& header, std::string_view mailbox,
                                     TDateTime startLocal, TDateTime endLocal, int maxEntries);
std::string EwsBuildGetItem(const EwsRequestHeader& header, const EwsItemId& id);
std::string EwsBuildCreateCalendarItem(const EwsRequestHeader& header, std::string_view mailbox,
                                       const EwsNewCalendarItem& item);
// New start and end (instants); conflicts resolved automatically, nobody notified.
std::string EwsBuildUpdateCalendarTimes(const EwsRequestHeader& header, const EwsItemId& id,
                                        const TUtcRange& instants);
std::string EwsBuildGetServerTimeZones(const EwsRequestHeader& header);

// Answers. Each raises EEwsError for a SOAP fault, an error response message or a malformed
// answer. A SOAP fault may come with any HTTP status, so the body of a 500 goes here too.
// The body is taken by value because it is parsed in place.
struct EwsCalendarView {
  std::vector<EwsCalendarItem> Items;
  // Items of the answer whose times cannot be read, with what is wrong; not in Items.
  std::vector<std::pair<EwsCalendarItem, std::string>> Unreadable;
  bool IncludesLastItemInRange = true;
  // Calendar items the answer holds, read or not.
  size_t Answered = 0;
};
// Items past the first maxItems are counted in Answered only, so that an answer far larger
// than asked for costs no conversions.
EwsCalendarView EwsParseFindCalendarView(std::string body,
                                         size_t maxItems = static_cast<size_t>(-1));
// False when the server does not know the id, or the item is no calendar item.
bool EwsParseGetCalendarItem(std::string body, EwsCalendarItem& item);
EwsItemId EwsParseCreateItem(std::string body);
EwsItemId EwsParseUpdateItem(std::string body);
std::vector<std::string> EwsParseGetServerTimeZones(std::string body);
// Raises when the body is a SOAP fault; does nothing for any other text (also no XML).
void EwsThrowIfSoapFault(std::string_view body);

// "2026-12-14T08:00:00Z" for a local time; parsing takes "Z", an offset "+01:00" or no zone
// (read as UTC) and optional fractions of a second, and answers the local time, or the instant.
std::string EwsUtcText(TDateTime local);
bool EwsTryParseDateTime(std::string_view text, TDateTime& local);
bool EwsTryParseInstant(std::string_view text, TDateTime& utc);

// Text escaped for XML content and attribute values; characters XML cannot hold are dropped.
std::string EwsXmlEscape(std::string_view text);

}  // namespace platform
