/*
 * Tests three parts of the REST back end: the status-line parser, the REST client talking to a
 * fake HTTP server, and the key array that collects 64-bit values per key. The fixture makes the
 * server require basic authentication with the same user and password the client is built with, so
 * every request is checked for those credentials. Each test registers replies per method and path
 * before the client calls them. The server records each request in call order, so a test can
 * inspect bodies and headers afterwards.
 */
#include "service/backends/REST.Classes.h"

#include <gtest/gtest.h>

#include "support/FakeHttpServer.h"

using testsupport::FakeHttpServer;
using testsupport::FakeRequest;

// The code is the second space-separated field read as a whole number. A missing field or a
// non-number gives 0, and so does a doubled space, which leaves the second field empty. A bare
// code with no reason phrase, as in the 204 case, still counts.
TEST(RestClientResultCode, ComesFromTheStatusLinesSecondPart) {
  struct Case {
    const char* statusLine;
    int code;
  };
  for (Case c : {Case{"", 0}, Case{"HTTP/1.1 200 OK", 200}, Case{"HTTP/1.1 404 Not Found", 404},
                 Case{"HTTP/1.1 204", 204}, Case{"HTTP/1.1", 0}, Case{"HTTP/1.1 OK", 0},
                 Case{"HTTP/1.1  200 OK", 0}}) {
    // The loop would otherwise give no hint which status line failed.
    SCOPED_TRACE(c.statusLine);
    EXPECT_EQ(ResultCodeFromStatusLine(c.statusLine), c.code);
  }
}

class RestClientTest : public ::testing::Test {
 protected:
  // Set in the constructor, so the server expects these credentials on every request of every
  // test.
  RestClientTest() { server_.RequireBasic("svc", "0123ABCD"); }

  // Every request must carry the basic credentials and declare JSON both ways, whatever its method
  // or body.
  static void ExpectJsonRequestWithCredentials(const FakeRequest& r) {
    EXPECT_EQ(r.Header("Authorization"), "Basic c3ZjOjAxMjNBQkNE");  // svc:0123ABCD
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }

  FakeHttpServer server_;
  // Built with the same user and password the server requires.
  std::shared_ptr<IRestClient> client_ = TRestClient::Construct("svc", "0123ABCD");
};

TEST_F(RestClientTest, KeepsTheLastReplyAlsoOfAnErrorStatus) {
  // A fresh client has no reply yet, so its code reads 0.
  EXPECT_EQ(client_->GetResultCode(), 0);
  server_.Reply("GET", "/a", 200, "[1]");
  client_->Get(server_.Url("/a"));
  EXPECT_EQ(client_->GetResultCode(), 200);
  EXPECT_EQ(client_->GetTransferredData(), "[1]");
  // The text and byte views hold the same reply here.
  EXPECT_EQ(client_->GetTransferredDataB(), "[1]");

  server_.Reply("GET", "/missing", 404, "{\"error\":1}");
  // A 404 makes Get throw, yet that reply's code and body stay readable afterwards.
  EXPECT_THROW(client_->Get(server_.Url("/missing")), platform::EHttpError);
  EXPECT_EQ(client_->GetResultCode(), 404);
  EXPECT_EQ(client_->GetTransferredData(), "{\"error\":1}");
}

TEST_F(RestClientTest, SendsTheBodyBytesUnchangedAndResetKeepsCredentialsAndHeaders) {
  // The length 11 is given explicitly so the embedded zero byte and the byte after it stay in the
  // string. A constructor taking a plain C string would stop at the zero.
  const std::string bytes("{\"a\":\"\xE4\"}\0x", 11);
  server_.Reply("POST", "/items", 200, "{\"ID\":3}");
  server_.Reply("PUT", "/items/3", 200);
  server_.Reply("DELETE", "/items/3", 204);
  server_.Reply("GET", "/items/3", 200, "[]");

  // Post and Put both send this body, so it must survive the first request unchanged.
  client_->SetPostDataB(bytes);
  EXPECT_EQ(client_->GetPostDataB(), bytes);
  client_->Post(server_.Url("/items"));
  client_->Put(server_.Url("/items/3"));
  // Reset clears the result code, the reply and the post data. The requests sent after it must
  // still pass the credential and header checks below.
  client_->Reset();
  EXPECT_EQ(client_->GetResultCode(), 0);
  EXPECT_EQ(client_->GetTransferredData(), "");
  EXPECT_EQ(client_->GetPostDataB(), "");
  client_->Delete(server_.Url("/items/3"));
  client_->Get(server_.Url("/items/3"));

  const std::vector<FakeRequest> requests = server_.Requests();
  // One recorded request per call, in call order: POST, PUT, DELETE, GET.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Body, bytes);
  EXPECT_EQ(requests[1].Body, bytes);
  EXPECT_EQ(requests[2].Method, "DELETE");
  // After Reset the DELETE carries no body.
  EXPECT_EQ(requests[2].Body, "");
  for (const FakeRequest& r : requests)
    ExpectJsonRequestWithCredentials(r);
  // The code is the last reply's, the GET's 200, not the DELETE's 204.
  EXPECT_EQ(client_->GetResultCode(), 200);
}

// Each key's values form an ascending set without duplicates. Keys are case-sensitive, so "uid"
// and "UID" stay apart.
TEST(KeyArray, KeepsEachValueOnceInAscendingOrder) {
  TKeyArray keys;
  keys.AddValue("uid", 5);
  keys.AddValue("uid", 5);
  EXPECT_EQ(keys.GetValues("uid"), std::vector<int64_t>{5});
  keys.AddValue("uid", 7);
  keys.AddValue("uid", 1);
  keys.AddValue("UID", 3);
  EXPECT_EQ(keys.ValuesToCommaText("uid"), "1,5,7");
  // Playlist item ids are 64-bit: no value is cut.
  keys.AddValue("big", 4294967297);
  // 2147483648 is one past the largest signed 32-bit value, and 4294967297 is past the unsigned
  // 32-bit range. Both print in full and in ascending order.
  keys.AddValue("big", 2147483648);
  EXPECT_EQ(keys.ValuesToCommaText("big"), "2147483648,4294967297");
  EXPECT_EQ(keys.ValuesToCommaText("UID"), "3");
  std::vector<std::string> listed = keys.ListKeys();
  // The test does not rely on any order from ListKeys, so it sorts before comparing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"UID", "big", "uid"}));
  // An unknown key reads as empty instead of failing.
  EXPECT_TRUE(keys.GetValues("other").empty());
  EXPECT_EQ(keys.ValuesToCommaText("other"), "");
}
