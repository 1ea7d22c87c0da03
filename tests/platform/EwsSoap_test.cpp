/*
 * Exercises the EWS SOAP helpers on plain strings: date-time parsing and UTC formatting, fault and
 * error-message detection that raises EEwsError, rebuilding of an item's organizer XML, and
 * request building with escaping and impersonation. Every test runs under the BerlinTimeTest
 * fixture, so local times in the expectations are one hour ahead of UTC in January and two hours
 * ahead in July. Replies are built by wrapping a body in a minimal SOAP envelope. Requests are
 * checked by searching them for exact fragments.
 */
#include "platform/EwsSoap.h"

#include <gtest/gtest.h>

#include "support/TimeZone.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

class EwsSoapTest : public testsupport::BerlinTimeTest {};

// Wraps a body fragment in an envelope and body with the prefix s bound, which is the shape every
// parser here is fed.
std::string Envelope(const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

TEST_F(EwsSoapTest, DateTimesAreUtcOnTheWireAndLocalInside) {
  struct Case {
    const char* text;
    bool ok;
    // Expected local time; it stays empty for cases that must be refused, and it is never compared
    // for them.
    TDateTime local;
  } cases[] = {
      {"2026-01-05T08:00:00Z", true, EncodeDateTime(2026, 1, 5, 9, 0, 0, 0)},
      {"2026-07-05T08:00:00Z", true, EncodeDateTime(2026, 7, 5, 10, 0, 0, 0)},
      {"2026-07-05T08:00:00", true, EncodeDateTime(2026, 7, 5, 10, 0, 0, 0)},
      {"2026-07-05T10:00:00+02:00", true, EncodeDateTime(2026, 7, 5, 10, 0, 0, 0)},
      {"2026-07-05T05:30:00-02:30", true, EncodeDateTime(2026, 7, 5, 10, 0, 0, 0)},
      {"2026-01-05T08:00:00.250Z", true, EncodeDateTime(2026, 1, 5, 9, 0, 0, 250)},
      {"2026-02-30T08:00:00Z", false, {}},
      {"2026-01-05 08:00:00Z", false, {}},
      {"2026-01-05T08:00:00Zx", false, {}},
      {"2026-01-05T08:00:00.Z", false, {}},
      {"2026-01-05T08:00", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    TDateTime local;
    // Text without an offset is read as UTC, and an explicit offset is applied first: 05:30 at
    // -02:30 is 08:00 UTC, which is 10:00 local in July. The refused cases are an impossible date,
    // a space instead of T, trailing characters, a dot with no fraction digits, missing seconds
    // and empty text.
    EXPECT_EQ(EwsTryParseDateTime(c.text, local), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(local, c.local) << c.text << " " << DebugText(local);
    }
  }
  // Formatting goes the other way: on this date 03:30 local is already two hours ahead, giving
  // 01:30Z, while the December case converts with one hour and keeps the seconds.
  EXPECT_EQ(EwsUtcText(EncodeDateTime(2026, 3, 29, 3, 30, 0, 0)), "2026-03-29T01:30:00Z");
  EXPECT_EQ(EwsUtcText(EncodeDateTime(2026, 12, 31, 23, 59, 59, 0)), "2026-12-31T22:59:59Z");
}

TEST_F(EwsSoapTest, FaultsAndErrorMessagesRaiseWithTheirCodeAndBackOff) {
  std::string fault = Envelope(
      "<s:Fault><faultcode xmlns:a=\"x\">a:ErrorServerBusy</faultcode><faultstring>The server "
      "cannot service this request right now.</faultstring><detail><e:ResponseCode xmlns:e=\"e\">"
      "ErrorServerBusy</e:ResponseCode><t:MessageXml xmlns:t=\"t\"><t:Value Name=\"Policy\">x"
      "</t:Value><t:Value Name=\"BackOffMilliseconds\">297749</t:Value></t:MessageXml></detail>"
      "</s:Fault>");
  try {
    // A fault raises even from the parser of an unrelated response. The code comes from the
    // detail's ResponseCode, the back-off from the BackOffMilliseconds value, and the message
    // joins the code with the faultstring.
    EwsParseFindCalendarView(fault);
    ADD_FAILURE();
  } catch (const EEwsError& e) {
    EXPECT_EQ(e.ResponseCode(), "ErrorServerBusy");
    EXPECT_EQ(e.BackOff(), 297749ms);
    EXPECT_STREQ(e.what(),
                 "EWS error ErrorServerBusy: The server cannot service this request right now.");
  }
  // A fault without detail takes the code from faultcode.
  std::string bare = Envelope(
      "<s:Fault><faultcode>a:ErrorSchemaValidation</faultcode><faultstring>bad</faultstring>"
      "</s:Fault>");
  try {
    // The namespace prefix a: is dropped from the faultcode, and with no back-off value the delay
    // is zero.
    EwsThrowIfSoapFault(bare);
    ADD_FAILURE();
  } catch (const EEwsError& e) {
    EXPECT_EQ(e.ResponseCode(), "ErrorSchemaValidation");
    EXPECT_EQ(e.BackOff(), 0ms);
  }
  // Neither unparsable text nor a well-formed reply without a fault counts as a fault here.
  EXPECT_NO_THROW(EwsThrowIfSoapFault("no xml at all"));
  EXPECT_NO_THROW(EwsThrowIfSoapFault(Envelope("<m:FindItemResponse/>")));

  std::string message = Envelope(
      "<m:CreateItemResponse><m:ResponseMessages><m:CreateItemResponseMessage "
      "ResponseClass=\"Error\"><m:MessageText>Time zone unknown</m:MessageText><m:ResponseCode>"
      "ErrorTimeZone</m:ResponseCode></m:CreateItemResponseMessage></m:ResponseMessages>"
      "</m:CreateItemResponse>");
  try {
    // A response message with ResponseClass Error raises too, taking its code and its MessageText
    // from that message element.
    EwsParseCreateItem(message);
    ADD_FAILURE();
  } catch (const EEwsError& e) {
    EXPECT_EQ(e.ResponseCode(), "ErrorTimeZone");
    EXPECT_STREQ(e.what(), "EWS error ErrorTimeZone: Time zone unknown");
  }
  // Empty, non-SOAP, bodiless and response-less inputs all raise EEwsError rather than answering
  // an empty result.
  for (const char* bad : {"", "<x/>", "<s:Envelope/>", "<s:Envelope><s:Body/></s:Envelope>",
                          "<s:Envelope><s:Body><m:FindItemResponse/></s:Body></s:Envelope>"})
    EXPECT_THROW(EwsParseFindCalendarView(bad), EEwsError) << bad;
}

TEST_F(EwsSoapTest, OrganizerKeepsItsContentUnderThePrefixT) {
  struct Case {
    const char* organizer;
    const char* xml;
  } cases[] = {
      {"<a:Organizer xmlns:a=\"urn:t\"><a:Mailbox><a:Name>M&amp;M &lt;Team&gt;</a:Name>"
       "<a:EmailAddress>mm@example.com</a:EmailAddress></a:Mailbox></a:Organizer>",
       "<t:Organizer><t:Mailbox><t:Name>M&amp;M &lt;Team&gt;</t:Name>"
       "<t:EmailAddress>mm@example.com</t:EmailAddress></t:Mailbox></t:Organizer>"},
      // A default namespace instead of a prefix.
      {"<Organizer xmlns=\"urn:t\"><Mailbox><Name>N</Name><RoutingType/></Mailbox></Organizer>",
       "<t:Organizer><t:Mailbox><t:Name>N</t:Name><t:RoutingType/></t:Mailbox></t:Organizer>"},
      {"<t:Organizer><t:Mailbox><t:Name><![CDATA[a<b]]></t:Name></t:Mailbox></t:Organizer>",
       "<t:Organizer><t:Mailbox><t:Name>a&lt;b</t:Name></t:Mailbox></t:Organizer>"},
  };
  for (const auto& c : cases) {
    std::string body = Envelope(
        "<m:GetItemResponse><m:ResponseMessages><m:GetItemResponseMessage "
        "ResponseClass=\"Success\"><m:Items><t:CalendarItem xmlns:t=\"urn:t\"><t:ItemId "
        "Id=\"i\"/>" +
        std::string(c.organizer) +
        "</t:CalendarItem></m:Items></m:GetItemResponseMessage></m:ResponseMessages>"
        "</m:GetItemResponse>");
    EwsCalendarItem item;
    ASSERT_TRUE(EwsParseGetCalendarItem(body, item)) << c.organizer;
    // Whatever prefix or default namespace the organizer used, the stored XML is rebuilt with the
    // prefix t and no namespace declarations. Entities stay escaped, and CDATA content comes out
    // as escaped text, so a<b becomes a&lt;b.
    EXPECT_EQ(item.OrganizerXml, c.xml);
  }
}

TEST_F(EwsSoapTest, RequestsEscapeTextAndCarryImpersonation) {
  EwsRequestHeader header;
  header.ImpersonatedSmtpAddress = "room&1@example.com";
  std::string request =
      EwsBuildFindCalendarView(header, "room&1@example.com", EncodeDateTime(2026, 1, 5, 0, 0, 0, 0),
                               EncodeDateTime(2026, 1, 6, 0, 0, 0, 0), 1000);
  // The impersonated address is escaped inside the header, so & becomes &amp;.
  EXPECT_NE(request.find("<t:ExchangeImpersonation><t:ConnectingSID><t:SmtpAddress>"
                         "room&amp;1@example.com</t:SmtpAddress>"),
            std::string::npos);
  // Local midnight in January is 23:00 UTC on the day before, so the one-day window is written as
  // two UTC instants.
  EXPECT_NE(request.find("<m:CalendarView MaxEntriesReturned=\"1000\" "
                         "StartDate=\"2026-01-04T23:00:00Z\" EndDate=\"2026-01-05T23:00:00Z\"/>"),
            std::string::npos);
  // Markup characters become entities and a carriage return becomes a character reference. Newline
  // and tab pass unchanged, and the control byte 0x01 is dropped.
  EXPECT_EQ(EwsXmlEscape("a<b>&\"c\"'\r\n\t\x01"), "a&lt;b&gt;&amp;&quot;c&quot;&apos;&#13;\n\t");

  std::string plain = EwsBuildGetServerTimeZones({});
  // With a default header no impersonation element is written, but the request still names its
  // server version.
  EXPECT_EQ(plain.find("ExchangeImpersonation"), std::string::npos);
  EXPECT_NE(plain.find("<t:RequestServerVersion Version=\"Exchange2013\"/>"), std::string::npos);
}

}  // namespace
