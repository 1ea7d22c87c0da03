#include "hxPipe.Classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Zlib.h"
#include "support/FakeClock.h"

using platform::EncodeDateTime;

namespace {

std::shared_ptr<testsupport::FakeClock> ClockAt20240305() {
  return std::make_shared<testsupport::FakeClock>(EncodeDateTime(2024, 3, 5, 14, 7, 9, 42));
}

const std::string kGoldenRequest =
    "POST /config/stations?filename=a%26b%20c.png qPipe/1.0\r\n"
    "Date: 2024-03-05T14:07:09.042Z\r\n"
    "Authorization: Basic YWRtaW46czNjcjpldA==\r\n"
    "Accept-Encoding: deflate, gzip\r\n"
    "Cookie: CmdID=POST CONFIG/STATIONS;\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 7\r\n"
    "\r\n"
    "{\"a\":1}";

const std::string kGoldenResponse =
    "qPipe/1.0 201 Created\r\n"
    "Date: 2024-03-05T14:07:09.042Z\r\n"
    "Server: hxPipeServer/1.0.0\r\n"
    "Set-Cookie: CmdID=POST CONFIG/STATIONS\r\n"
    "Set-Cookie: Session=7\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 2\r\n"
    "\r\n"
    "{}";

template <typename HeaderBlock>
struct Received {
  std::shared_ptr<HeaderBlock> Headers;
  std::string Payload;
};
using ReceivedRequest = Received<IhxPipeRequestHeaders>;
using ReceivedResponse = Received<IhxPipeResponseHeaders>;

// A parser that keeps what it announces.
template <typename Parser, typename Message, typename HeaderBlock>
class Sink {
 public:
  Sink() : parser(Parser::Construct()) {
    auto keep = [this](Message&, const std::shared_ptr<HeaderBlock>& headers, std::string payload) {
      received.push_back({headers, std::move(payload)});
    };
    if constexpr (std::is_same_v<Message, IhxPipeRequest>)
      parser->SetOnPipeRequestCompleted(keep);
    else
      parser->SetOnPipeResponseCompleted(keep);
  }
  // Hands one chunk over the way a connection does.
  void Feed(std::string_view chunk) {
    size_t remaining = 0;
    parser->AddBytes(chunk, remaining);
    while (remaining > 0)
      parser->AddBytes(chunk.substr(chunk.size() - remaining), remaining);
  }
  std::shared_ptr<Message> parser;
  std::vector<Received<HeaderBlock>> received;
};
using RequestSink = Sink<ThxPipeRequest, IhxPipeRequest, IhxPipeRequestHeaders>;
using ResponseSink = Sink<ThxPipeResponse, IhxPipeResponse, IhxPipeResponseHeaders>;

std::shared_ptr<IhxPipeRequest> GoldenRequest() {
  auto request = ThxPipeRequest::Construct(ClockAt20240305());
  auto headers = request->GetHeaders();
  headers->SetMethod("post");
  headers->SetUri("config/stations");
  headers->SetQuery("filename", "a&b c.png");
  headers->SetCookie("CmdID", "POST CONFIG/STATIONS");
  headers->SetAcceptEncoding({TAcceptEncodingType::aetGzip, TAcceptEncodingType::aetDeflate});
  headers->SetUser("admin");
  headers->SetPassword(" s3cr:et ");
  dynamic_cast<ThxPipeRequestHeaders&>(*headers).SetContentType("application/json");
  request->SetPayload("{\"a\":1}");
  return request;
}

void ExpectGoldenRequest(const ReceivedRequest& r) {
  EXPECT_EQ(r.Headers->GetMethod(), "POST");
  EXPECT_EQ(r.Headers->GetUri(), "/config/stations");
  EXPECT_EQ(r.Headers->GetQueryString(), "filename=a%26b%20c.png");
  EXPECT_EQ(r.Headers->GetQuery("filename"), "a&b c.png");
  EXPECT_EQ(r.Headers->GetCookie("CmdID"), "POST CONFIG/STATIONS");
  EXPECT_EQ(r.Headers->GetUser(), "admin");
  EXPECT_EQ(r.Headers->GetPassword(), "s3cr:et");
  EXPECT_EQ(r.Headers->AcceptEncodingAsString(), "deflate, gzip");
  EXPECT_EQ(r.Headers->GetContentLength(), 7);
  EXPECT_EQ(dynamic_cast<ThxPipeRequestHeaders&>(*r.Headers).GetContentType(), "application/json");
  EXPECT_EQ(r.Payload, "{\"a\":1}");
}

std::shared_ptr<IhxPipeResponse> ResponseWith(int status, const std::string& encoding,
                                              const std::string& body) {
  auto response = ThxPipeResponse::Construct(ClockAt20240305());
  auto headers = response->GetHeaders();
  headers->SetStatusCode(status);
  headers->SetContentEncoding(encoding);
  headers->SetCookie("CmdID", "GET IMAGE");
  response->SetPayload(body);
  return response;
}

}  // namespace

TEST(PipeRequestTest, BuildsTheGoldenBytes) {
  EXPECT_EQ(GoldenRequest()->ToBytes(), kGoldenRequest);

  // What the configuration program sends for a document: no body, no Content-Length line.
  auto request = ThxPipeRequest::Construct(ClockAt20240305());
  auto headers = request->GetHeaders();
  headers->SetMethod("GET");
  headers->SetUri("CONFIG/BASE");
  headers->SetCookie("CmdID", "GET CONFIG/BASE");
  headers->SetAcceptEncoding({TAcceptEncodingType::aetDeflate});
  EXPECT_EQ(request->ToBytes(),
            "GET /CONFIG/BASE qPipe/1.0\r\n"
            "Date: 2024-03-05T14:07:09.042Z\r\n"
            "Accept-Encoding: deflate\r\n"
            "Cookie: CmdID=GET CONFIG/BASE;\r\n"
            "\r\n");
}

TEST(PipeRequestTest, ParsesTheGoldenBytesSplitAnywhere) {
  // Every split position, the blank line's CR | LF CR LF, CR LF | CR LF and CR LF CR | LF
  // among them, gives the same single request.
  for (size_t split = 1; split < kGoldenRequest.size(); ++split) {
    RequestSink sink;
    sink.Feed(std::string_view(kGoldenRequest).substr(0, split));
    sink.Feed(std::string_view(kGoldenRequest).substr(split));
    ASSERT_EQ(sink.received.size(), 1u) << "split at " << split;
    ExpectGoldenRequest(sink.received[0]);
    EXPECT_EQ(sink.received[0].Headers->GetqPipeVersion(), "1.0");
  }
  RequestSink byteByByte;
  for (char c : kGoldenRequest)
    byteByByte.Feed(std::string_view(&c, 1));
  ASSERT_EQ(byteByByte.received.size(), 1u);
  ExpectGoldenRequest(byteByByte.received[0]);
}

TEST(PipeRequestTest, SeveralRequestsInOneChunkComeOutInOrder) {
  const std::string get = "GET /now qPipe/1.0\r\nDate: x\r\n\r\n";
  RequestSink sink;
  sink.Feed(get + kGoldenRequest + get + kGoldenRequest.substr(0, 40));
  ASSERT_EQ(sink.received.size(), 3u);
  EXPECT_EQ(sink.received[0].Headers->GetUri(), "/now");
  EXPECT_EQ(sink.received[0].Payload, "");
  ExpectGoldenRequest(sink.received[1]);
  EXPECT_EQ(sink.received[2].Headers->GetUri(), "/now");
  sink.Feed(kGoldenRequest.substr(40));
  ASSERT_EQ(sink.received.size(), 4u);
  ExpectGoldenRequest(sink.received[3]);
}

TEST(PipeRequestTest, ALineThatIsNoRequestLineLeavesTheMessageWithoutMethod) {
  RequestSink sink;
  sink.Feed("get /lower qPipe/1.0\r\nContent-Length: 2\r\n\r\nab");
  ASSERT_EQ(sink.received.size(), 1u);
  EXPECT_EQ(sink.received[0].Headers->GetMethod(), "");
  EXPECT_EQ(sink.received[0].Payload, "ab");
  // Without a body the blank line completes it all the same: its receiver answers it at once.
  sink.Feed("PATCH /x qPipe/1.0\r\n\r\n");
  ASSERT_EQ(sink.received.size(), 2u);
  EXPECT_EQ(sink.received[1].Headers->GetMethod(), "");
}

// A read of no bytes, before a request, inside its header block or inside its body, announces
// nothing and changes nothing: the stream means the same however it was cut.
// What a body takes while it arrives, which the body budget counts, never passes its announced
// length, however its chunks fall.
TEST(PipeRequestTest, ABodyArrivingInAnyChunksTakesNoMoreThanItsLength) {
  constexpr size_t kLength = 900u << 10, kKiB = 1u << 10;
  const std::string head = "POST /echo qPipe/1.0\r\nDate: 2024-03-05T14:07:09.042Z\r\n"
                           "Content-Length: " + std::to_string(kLength) + "\r\n\r\n";
  // Chunks before the rest: doubling from 512 KiB, and growing to the length from 600 KiB.
  const std::vector<size_t> chunkings[] = {{64 * kKiB, 64 * kKiB, 128 * kKiB, 256 * kKiB, 1},
                                           {300 * kKiB, 300 * kKiB, 1}};
  for (const auto& chunks : chunkings) {
    RequestSink sink;
    const auto& request = dynamic_cast<const ThxPipeRequest&>(*sink.parser);
    sink.Feed(head);
    size_t fed = 0;
    for (size_t chunk : chunks) {
      sink.Feed(std::string(chunk, 'b'));
      fed += chunk;
      EXPECT_LE(request.BufferedBodyBytes(), kLength) << fed << " bytes in";
    }
    sink.Feed(std::string(kLength - fed, 'b'));
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0].Payload.size(), kLength);
  }
}

TEST(PipeRequestTest, AnEmptyPieceAnnouncesNothing) {
  const std::string head = kGoldenRequest.substr(0, 30);
  const std::string rest = kGoldenRequest.substr(30);
  const std::string bodyStart = kGoldenRequest.substr(0, kGoldenRequest.size() - 3);
  const std::string bodyEnd = kGoldenRequest.substr(kGoldenRequest.size() - 3);
  struct Case {
    std::vector<std::string> Pieces;
    size_t Requests;
  };
  const Case cases[] = {{{""}, 0},
                        {{"", "", kGoldenRequest}, 1},
                        {{head, "", rest}, 1},
                        {{bodyStart, "", bodyEnd, ""}, 1}};
  for (const Case& c : cases) {
    RequestSink sink;
    for (const std::string& piece : c.Pieces)
      sink.Feed(piece);
    ASSERT_EQ(sink.received.size(), c.Requests) << c.Pieces.size() << " pieces";
    if (c.Requests == 1) ExpectGoldenRequest(sink.received[0]);
  }
}

TEST(PipeRequestTest, RefusesOversizedHeadersAndLengthsBeforeKeepingThem) {
  {
    RequestSink sink;
    std::string line = "X-Filler: " + std::string(1000, 'x') + "\r\n";
    std::string head = "GET /a qPipe/1.0\r\n";
    while (head.size() + line.size() <= kMaxPipeRequestHeaderBytes)
      head += line;
    sink.Feed(head);  // just below the limit, no blank line yet
    EXPECT_THROW(sink.Feed(line), EhxPipeMessageRejected);
    EXPECT_LE(sink.parser->GetHeaders()->GetBytesFromEnd(SIZE_MAX).size(),
              kMaxPipeRequestHeaderBytes);
  }
  for (const char* length :
       {"-1", "67108865", "99999999999999999999999", "-99999999999999999999"}) {
    RequestSink sink;
    EXPECT_THROW(
        sink.Feed(std::string("POST /a qPipe/1.0\r\nContent-Length: ") + length + "\r\n\r\nabc"),
        EhxPipeMessageRejected)
        << length;
  }
  RequestSink largest;
  largest.Feed("POST /a qPipe/1.0\r\nContent-Length: 67108864\r\n\r\nabc");
  EXPECT_TRUE(largest.received.empty());
  RequestSink notANumber;
  notANumber.Feed("GET /a qPipe/1.0\r\nContent-Length: many\r\n\r\n");
  ASSERT_EQ(notANumber.received.size(), 1u);
  EXPECT_EQ(notANumber.received[0].Headers->GetContentLength(), 0);
}

TEST(PipeRequestHeadersTest, CookieTextsKeepOnlyNamedPairs) {
  struct Case {
    const char* Raw;
    std::vector<std::pair<std::string, std::string>> Cookies;
    const char* Written;
  } cases[] = {
      {"novalue; =x; a = b ", {{"a ", " b"}}, "a = b;"},
      {"CmdID=GET CONFIG/BASE;", {{"CmdID", "GET CONFIG/BASE"}}, "CmdID=GET CONFIG/BASE;"},
      {";;b=2; a=1=one;", {{"a", "1=one"}, {"b", "2"}}, "a=1=one; b=2;"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    auto headers = ThxPipeRequestHeaders::Construct();
    headers->SetCookie("old", "gone");
    headers->SetCookieRaw(c.Raw);
    for (const auto& [name, value] : c.Cookies)
      EXPECT_EQ(headers->GetCookie(name), value) << c.Raw;
    EXPECT_EQ(headers->GetCookie("old"), "");
    EXPECT_EQ(headers->GetCookieRaw(), c.Written) << c.Raw;
  }
}

TEST(PipeRequestHeadersTest, BasicAuthorizationTable) {
  struct Case {
    const char* Authorization;
    const char* KeptAuthorization;
    const char* User;
    const char* Password;
  } cases[] = {
      {"Basic dXNlcjpwdw==", "Basic dXNlcjpwdw==", "user", "pw"},
      {"bAsIc   dXNlcjpwdw==  ", "bAsIc   dXNlcjpwdw==  ", "user", "pw"},
      {"Basic asO8cmdlbjpww6Rzc3dvcmQ=", "Basic asO8cmdlbjpww6Rzc3dvcmQ=", "jürgen", "pässword"},
      {"Basic dXNlcg==", "", "", ""},  // no colon
      {"Basic OnB3", "", "", ""},      // nothing before the colon
      {"Basic !!!", "", "", ""},       // no Base64
      {"Bearer abc", "Bearer abc", "", ""},
  };
  for (const Case& c : cases) {
    auto headers = ThxPipeRequestHeaders::Construct();
    headers->SetUser("stale");
    headers->SetPassword("stale");
    headers->SetAuthorization(c.Authorization);
    EXPECT_EQ(headers->GetAuthorization(), c.KeptAuthorization) << c.Authorization;
    EXPECT_EQ(headers->GetUser(), c.User) << c.Authorization;
    EXPECT_EQ(headers->GetPassword(), c.Password) << c.Authorization;
  }

  auto headers = ThxPipeRequestHeaders::Construct();
  headers->SetUser(" user ");
  EXPECT_EQ(headers->GetAuthorization(), "");
  headers->SetPassword("pw");
  EXPECT_EQ(headers->GetAuthorization(), "Basic dXNlcjpwdw==");
  headers->SetPassword("   ");
  EXPECT_EQ(headers->GetAuthorization(), "");
}

TEST(PipeRequestHeadersTest, QueryStringsAndQueryValues) {
  auto headers = ThxPipeRequestHeaders::Construct();
  headers->SetQueryString("?c=x=y&a=1&b&&a%20b=%C3%BC+z");
  EXPECT_EQ(headers->GetQueryString(), "c=x=y&a=1&b&&a%20b=%C3%BC+z");
  ASSERT_EQ(headers->QueryCount(), 5);
  std::vector<std::string> names;
  for (int i = 0; i < headers->QueryCount(); ++i)
    names.push_back(headers->QueryName(i));
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "a b", "b", "c"}));
  EXPECT_EQ(headers->GetQuery("c"), "x=y");
  EXPECT_EQ(headers->GetQuery(" a "), "1");
  EXPECT_EQ(headers->GetQuery("a b"), "ü z");
  EXPECT_EQ(headers->GetQuery("missing"), "");
  EXPECT_THROW(headers->QueryName(5), EArgumentOutOfRangeException);

  headers->SetQueryString("");
  headers->SetQuery("stat_id", "12");
  headers->SetQuery("from", "2024-03-05T10:00:00+01:00");
  EXPECT_EQ(headers->GetQueryString(), "from=2024-03-05T10%3A00%3A00%2B01%3A00&stat_id=12");
  EXPECT_EQ(headers->GetQuery("from"), "2024-03-05T10:00:00+01:00");

  // Bytes that are no UTF-8 stay as sent, percent-encoded or raw in the start line.
  RequestSink sink;
  sink.Feed("GET /image?filename=bad%FE.png&raw=bad\xFF.png qPipe/1.0\r\n\r\n");
  ASSERT_EQ(sink.received.size(), 1u);
  EXPECT_EQ(sink.received[0].Headers->GetQuery("filename"), "bad\xFE.png");
  EXPECT_EQ(sink.received[0].Headers->GetQuery("raw"), "bad\xFF.png");
  EXPECT_EQ(TTaskData::Construct(*sink.received[0].Headers, "")->Query("filename"), "bad\xFE.png");
}

TEST(PipeRequestHeadersTest, AssignCopiesACompleteBlockAndUriGetsItsSlash) {
  RequestSink sink;
  sink.Feed(kGoldenRequest);
  ASSERT_EQ(sink.received.size(), 1u);
  auto copy = ThxPipeRequestHeaders::Construct();
  copy->Assign(*sink.received[0].Headers);
  EXPECT_TRUE(copy->IsComplete());
  ExpectGoldenRequest({copy, "{\"a\":1}"});

  auto headers = ThxPipeRequestHeaders::Construct();
  headers->SetUri("x");
  EXPECT_EQ(headers->GetUri(), "/x");
  headers->SetUri("/y");
  EXPECT_EQ(headers->GetUri(), "/y");
  headers->AddBytes("GET /z qPipe/1.0\r\n");
  EXPECT_FALSE(headers->IsComplete());
  EXPECT_EQ(headers->GetBytesFromEnd(4), ".0\r\n");
  headers->Reset();
  EXPECT_EQ(headers->GetBytesFromEnd(100), "");
  EXPECT_EQ(headers->GetqPipeVersion(), "1.0");
}

TEST(PipeResponseTest, BuildsTheGoldenBytesWithStatusTexts) {
  auto response = ThxPipeResponse::Construct(ClockAt20240305());
  auto headers = response->GetHeaders();
  headers->SetServer("hxPipeServer/1.0.0");
  headers->SetStatusCode(201);
  headers->SetCookie("Session", "7");
  headers->SetCookie("CmdID", "POST CONFIG/STATIONS");
  headers->SetContentType("application/json");
  headers->SetCharset("utf-8");
  response->SetPayload("{}");
  EXPECT_EQ(response->ToBytes(), kGoldenResponse);

  struct Case {
    int Code;
    const char* Status;
  } texts[] = {{200, "200 OK"},
               {201, "201 Created"},
               {400, "400 Bad Request"},
               {404, "404 Not Found"},
               {500, "500 Internal Server Error"},
               {441, "441"}};
  for (const Case& c : texts) {
    headers->SetStatusCode(c.Code);
    EXPECT_EQ(headers->GetStatus(), c.Status);
  }

  // An empty body still states its length.
  auto empty = ThxPipeResponse::Construct(ClockAt20240305());
  empty->GetHeaders()->SetStatusCode(404);
  EXPECT_EQ(
      empty->ToBytes(),
      "qPipe/1.0 404 Not Found\r\nDate: 2024-03-05T14:07:09.042Z\r\nContent-Length: 0\r\n\r\n");
}

TEST(PipeResponseTest, ParsesTheGoldenBytesSplitAnywhere) {
  for (size_t split = 1; split < kGoldenResponse.size(); ++split) {
    ResponseSink sink;
    sink.Feed(std::string_view(kGoldenResponse).substr(0, split));
    sink.Feed(std::string_view(kGoldenResponse).substr(split));
    ASSERT_EQ(sink.received.size(), 1u) << "split at " << split;
    const ReceivedResponse& r = sink.received[0];
    EXPECT_EQ(r.Headers->GetQPipeVersion(), "1.0");
    EXPECT_EQ(r.Headers->GetStatusCode(), 201);
    EXPECT_EQ(r.Headers->GetStatus(), "201 Created");
    EXPECT_EQ(r.Headers->GetServer(), "hxPipeServer/1.0.0");
    EXPECT_EQ(r.Headers->GetCookieCount(), 2);
    EXPECT_EQ(r.Headers->GetCookieRaw(0), "POST CONFIG/STATIONS");
    EXPECT_EQ(r.Headers->GetCookie("Session"), "7");
    EXPECT_EQ(r.Headers->GetContentType(), "application/json");
    EXPECT_EQ(r.Headers->GetCharset(), "utf-8");
    // The sender's time survives the copy handed to the event.
    EXPECT_EQ(r.Headers->GetServerDate(), EncodeDateTime(2024, 3, 5, 14, 7, 9, 42));
    EXPECT_EQ(r.Payload, "{}");
  }
}

TEST(PipeResponseTest, OnlyAnExactDateLineIsReadAndItMustBeADate) {
  ResponseSink lower;
  lower.Feed("qPipe/1.0 200 OK\r\ndate: nonsense\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(lower.received.size(), 1u);
  EXPECT_EQ(lower.received[0].Headers->GetServerDate(), TDateTime());

  ResponseSink offset;
  offset.Feed("qPipe/1.0 200 OK\r\nDate: 2024-03-05T15:07:09.042+01:00\r\n\r\n");
  ASSERT_EQ(offset.received.size(), 1u);
  EXPECT_EQ(offset.received[0].Headers->GetServerDate(), EncodeDateTime(2024, 3, 5, 14, 7, 9, 42));

  ResponseSink broken;
  EXPECT_THROW(broken.Feed("qPipe/1.0 200 OK\r\nDate: 2024-13-01T00:00:00Z\r\n\r\n"), Exception);
}

TEST(PipeResponseTest, AnUnreadableDateDropsItsMessageAndTheNextOnesStillParse) {
  const std::string bad =
      "qPipe/1.0 200 OK\r\nDate: 2024-13-01T00:00:00Z\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string good = ResponseWith(200, "", "second")->ToBytes();
  // In one chunk: the bad message raises with the rest still to be handed on.
  {
    auto parser = ThxPipeResponse::Construct();
    std::vector<std::string> payloads;
    parser->SetOnPipeResponseCompleted([&](IhxPipeResponse&,
                                           const std::shared_ptr<IhxPipeResponseHeaders>&,
                                           std::string p) { payloads.push_back(std::move(p)); });
    std::string bytes = bad + good;
    size_t remaining = 0;
    EXPECT_THROW(parser->AddBytes(bytes, remaining), EConvertError);
    ASSERT_EQ(remaining, good.size());
    parser->AddBytes(std::string_view(bytes).substr(bytes.size() - remaining), remaining);
    EXPECT_EQ(payloads, std::vector<std::string>{"second"});
  }
  // Split anywhere and fed as a client does, going on behind an error: the bad message's body
  // is passed over, not read as the next header.
  std::string bytes = bad + good + good;
  for (size_t split = 1; split < bytes.size(); ++split) {
    ResponseSink sink;
    size_t errors = 0;
    for (std::string_view chunk :
         {std::string_view(bytes).substr(0, split), std::string_view(bytes).substr(split)}) {
      size_t remaining = 0;
      while (true) {
        try {
          sink.parser->AddBytes(chunk, remaining);
        } catch (const EConvertError&) {
          ++errors;
        }
        if (remaining == 0) break;
        chunk = chunk.substr(chunk.size() - remaining);
      }
    }
    EXPECT_EQ(errors, 1u) << split;
    ASSERT_EQ(sink.received.size(), 2u) << split;
    EXPECT_EQ(sink.received[1].Payload, "second");
  }
}

TEST(PipeResponseTest, RefusesLengthsAndInflatedBodiesBeyondTheLimit) {
  for (const char* length : {"67108865", "4000000000", "99999999999999999999999", "-1"}) {
    ResponseSink sink;
    EXPECT_THROW(
        sink.Feed(std::string("qPipe/1.0 200 OK\r\nContent-Length: ") + length + "\r\n\r\nabc"),
        EhxPipeMessageRejected)
        << length;
  }
  // A small body that inflates beyond the limit is refused.
  std::string body = platform::ZlibCompress(
      std::string(size_t(kMaxPipeResponseContentLength) + 1, '\0'), platform::ZlibFormat::Gzip);
  ResponseSink sink;
  EXPECT_THROW(sink.Feed("qPipe/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body),
               platform::EZlibError);
  EXPECT_TRUE(sink.received.empty());
}

TEST(PipeResponseTest, TwoResponsesInOneChunkFireTwoEvents) {
  std::string first = ResponseWith(200, "", "[1,2,3]")->ToBytes();
  std::string second = ResponseWith(404, "deflate", "{\"code\":404}")->ToBytes();
  ResponseSink sink;
  sink.Feed(first + second);
  ASSERT_EQ(sink.received.size(), 2u);
  EXPECT_EQ(sink.received[0].Payload, "[1,2,3]");
  EXPECT_EQ(sink.received[1].Headers->GetStatusCode(), 404);
  EXPECT_EQ(sink.received[1].Payload, "{\"code\":404}");
}

// A payload handed back takes a later large body in place; its old bytes never show, whether
// the body arrives in chunks or is read into place, and a buffer far larger than the body is
// left alone so that a small payload does not keep it.
TEST(PipeResponseTest, ARecycledPayloadTakesALaterBodyWithoutItsOldBytes) {
  std::string body(100000, '\0');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + i % 26);
  std::string message = ResponseWith(200, "", body)->ToBytes();
  size_t head = message.size() - body.size();
  struct Case {
    size_t Recycled;
    bool Reused;
  } cases[] = {{150000, true}, {100000, true}, {80000, false}, {400000, false}};
  for (const Case& c : cases) {
    for (bool readInPlace : {false, true}) {
      SCOPED_TRACE(std::to_string(c.Recycled) + (readInPlace ? " read in place" : " in chunks"));
      ResponseSink sink;
      auto& parser = dynamic_cast<ThxPipeResponse&>(*sink.parser);
      std::string old(c.Recycled, 'X');
      const char* oldMemory = old.data();
      parser.RecycleBody(std::move(old));
      sink.Feed(std::string_view(message).substr(0, head + 10));
      if (readInPlace) {
        size_t at = head + 10;
        while (parser.BodyBytesMissing() > 0) {
          parser.ReadBody(30000, [&](char* data, size_t size) {
            // A short read leaves room behind it that the next read fills.
            size_t n = std::min(size, size_t{20000});
            message.copy(data, n, at);
            at += n;
            return n;
          });
        }
      } else {
        for (size_t at = head + 10; at < message.size(); at += 30000)
          sink.Feed(std::string_view(message).substr(at, 30000));
      }
      ASSERT_EQ(sink.received.size(), 1u);
      EXPECT_EQ(sink.received[0].Payload, body);
      EXPECT_EQ(sink.received[0].Payload.data() == oldMemory, c.Reused);
    }
  }
}

TEST(PipeResponseTest, CompressedBodiesTravelCompressedAndArriveInflated) {
  std::string body;
  for (int i = 0; i < 2000; ++i)
    body += "{\"station\":" + std::to_string(i) + "},";
  struct Case {
    const char* Asked;
    const char* Encoding;
    platform::ZlibFormat Format;
  } cases[] = {{"GZIP", "gzip", platform::ZlibFormat::Gzip},
               {"x-deflate", "deflate", platform::ZlibFormat::RawDeflate},
               {"gzip, deflate", "deflate, gzip", platform::ZlibFormat::Gzip}};
  for (const Case& c : cases) {
    auto response = ResponseWith(200, c.Asked, body);
    EXPECT_EQ(response->GetHeaders()->GetContentEncoding(), c.Encoding);
    std::string bytes = response->ToBytes();
    std::string sent = bytes.substr(bytes.find("\r\n\r\n") + 4);
    EXPECT_EQ(response->GetHeaders()->GetContentLength(), static_cast<int64_t>(sent.size()));
    EXPECT_LT(sent.size(), body.size() / 4);
    EXPECT_EQ(platform::ZlibInflate(sent, c.Format), body);
    ResponseSink sink;
    sink.Feed(bytes);
    ASSERT_EQ(sink.received.size(), 1u) << c.Asked;
    EXPECT_EQ(sink.received[0].Payload, body);
    EXPECT_EQ(sink.received[0].Headers->GetContentEncoding(), c.Encoding);
  }
  auto none = ResponseWith(200, "br", body);
  EXPECT_EQ(none->GetHeaders()->GetContentEncoding(), "");
  EXPECT_EQ(none->GetHeaders()->GetContentLength(), static_cast<int64_t>(body.size()));
}

TEST(PipeResponseTest, AStatusWithoutReasonKeepsCodeZeroAndWaitsForMoreBytes) {
  std::string bytes = ResponseWith(441, "", "")->ToBytes();
  EXPECT_EQ(bytes.substr(0, 15), "qPipe/1.0 441\r\n");
  ResponseSink sink;
  sink.Feed(bytes);
  // No code and no body: nothing marks the message complete until bytes follow.
  EXPECT_TRUE(sink.received.empty());
  sink.Feed(ResponseWith(200, "", "{}")->ToBytes());
  ASSERT_EQ(sink.received.size(), 2u);
  EXPECT_EQ(sink.received[0].Headers->GetStatusCode(), 0);
  EXPECT_EQ(sink.received[0].Headers->GetStatus(), "441");
  EXPECT_EQ(sink.received[1].Headers->GetStatusCode(), 200);
}

TEST(PipeResponseTest, ACorruptCompressedBodyRaisesOutOfAddBytes) {
  ResponseSink sink;
  EXPECT_THROW(
      sink.Feed("qPipe/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd"),
      platform::EZlibError);
}

TEST(TaskDataTest, BuiltFromAHeaderBlockItHoldsDecodedTexts) {
  auto headers = ThxPipeRequestHeaders::Construct();
  headers->SetMethod("GET");
  headers->SetUri("/image");
  headers->SetQuery("filename", "logo+1%.png");
  headers->SetQuery("stat_id", "12");
  headers->SetCookie("CmdID", "GET IMAGE");
  headers->SetAcceptEncoding({TAcceptEncodingType::aetDeflate});
  auto task = TTaskData::Construct(*headers, "body");
  EXPECT_EQ(task->Method(), "GET");
  EXPECT_EQ(task->Uri(), "/image");
  EXPECT_EQ(task->QueryString(), "filename=logo+1%.png&stat_id=12");
  EXPECT_EQ(task->CookieRaw(), "CmdID=GET IMAGE;");
  EXPECT_EQ(task->AcceptEncoding(), "deflate");
  EXPECT_EQ(task->Payload(), "body");
  // Names ignore letter case; values come back as they were sent.
  EXPECT_EQ(task->Query("FILENAME"), "logo+1%.png");
  EXPECT_EQ(task->Query("stat_id"), "12");
  EXPECT_EQ(task->Query("look_ahead"), "");
  EXPECT_EQ(TTaskData::Construct(*task)->Query("filename"), "logo+1%.png");
}

TEST(TaskDataTest, BuiltFromTextsItReadsTheQueryStringPairByPair) {
  auto task = TTaskData::Construct("GET", "/stations", "a=1&b=%41&c=x=y&&d=", "", "", "");
  EXPECT_EQ(task->Query("A"), "1");
  EXPECT_EQ(task->Query("b"), "A");
  EXPECT_EQ(task->Query("c"), "");  // three pieces
  EXPECT_EQ(task->Query("d"), "");
  auto copy = TTaskData::Construct(*task);
  EXPECT_EQ(copy->QueryString(), "a=1&b=%41&c=x=y&&d=");
  EXPECT_EQ(copy->Query("b"), "A");
}

TEST(SessionTokenTest, RecordsItsCreationAndExpiresOnce) {
  testsupport::FakeClock clock(EncodeDateTime(2024, 1, 2, 3, 4, 5, 0));
  TSessionToken token(7, clock);
  EXPECT_EQ(token.ConnectionId(), 7);
  EXPECT_EQ(token.CreatedUtc(), clock.UtcNow());
  EXPECT_FALSE(token.Expired());
  token.Expire();
  EXPECT_TRUE(token.Expired());
}
