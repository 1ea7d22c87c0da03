/*
 * Test base for the signage data sync. The constructor gives the FakeSignageServer content
 * kContentId of type kContentTypeId, with one parameter definition per booking field. Section()
 * builds the "sv30rest" config pointing at that server with matching credentials and parameter
 * ids, and Config() turns it into the sync object. Errors and Warnings read back what was logged
 * under "DataSync" through log_.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/SimpleCryptUnit.h"
#include "lib/hxLogging.h"
#include "service/config/Sv2W.DataSyncer.Sections.h"
#include "support/FakeSignageServer.h"
#include "support/LogCapture.h"
#include "support/TimeZone.h"

namespace testsupport {

// A signage product with content 5 of content type 50, whose parameters carry every booking
// field and the body field "host", and the "sv30rest" section that reaches it.
class FakeSignageTest : public BerlinTimeTest {
 protected:
  static constexpr int kContentId = 5;
  static constexpr int kContentTypeId = 50;
  // Parameter ids of content type 50. Each is given a parameter type in the constructor and
  // appears under the matching name in Section's Params.
  static constexpr int kUid = 101, kSubject = 102, kOrganizer = 103, kStart = 104, kEnd = 105,
                       kBody = 106, kLastModified = 107, kHost = 110;
  // Parameter type ids. The server's ParameterValue answers 1 as MemoValue, 23 as DateValue and
  // any other, such as 21, as TextValue.
  static constexpr int kMemo = 1, kText = 21, kDate = 23;

  FakeSignageTest() {
    server_.AddContent(kContentId, kContentTypeId);
    server_.SetContentType(kContentTypeId, {{kUid, kText},
                                            {kSubject, kMemo},
                                            {kOrganizer, kText},
                                            {kStart, kDate},
                                            {kEnd, kDate},
                                            {kBody, kMemo},
                                            {kLastModified, kDate},
                                            {kHost, kText}});
  }

  TJson Section() const {
    return {{"URL", server_.BaseUrl()},
            {"UserName", "svc"},
            {"Password", ScrambleText("geheim", ScrambleKey())},
            {"Content-Id", kContentId},
            {"Params",
             {{"UID", kUid},
              {"Subject", kSubject},
              {"Organizer", kOrganizer},
              {"AppointmentStart", kStart},
              {"AppointmentEnd", kEnd},
              {"Body", kBody},
              {"LastModified", kLastModified},
              {"BodyFields", {{"host", kHost}}}}}};
  }

  std::shared_ptr<ISVCRestSync> Config() const { return CreateRestSync(Section()); }

  std::vector<std::string> Errors() const { return log_.Texts(ltError, "DataSync"); }
  std::vector<std::string> Warnings() const { return log_.Texts(ltWarning, "DataSync"); }

  // Declared before server_, so it is constructed before the server and destroyed after it.
  LogCapture log_;
  FakeSignageServer server_{"svc", "geheim"};
};

}  // namespace testsupport
