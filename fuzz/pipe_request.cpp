// The pipe's request framing as the server reads a connection: the stream fed whole and in
// random pieces announces the same requests and stops at the same refusal.
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "lib/hxPipe.Classes.h"
#include "tests/support/FakeClock.h"

namespace {

struct TOutcome {
  std::vector<std::string> Requests;  // each as its texts, joined
  bool Refused = false;

  bool operator==(const TOutcome&) const = default;
};

std::string Describe(const IhxPipeRequestHeaders& headers, std::string payload) {
  auto task = TTaskData::Construct(headers, std::move(payload));
  std::string text = headers.ToBytes();
  for (const std::string& part :
       {task->Method(), task->Uri(), task->QueryString(), task->AcceptEncoding(), task->CookieRaw(),
        task->Payload(), task->Query("id"), headers.GetUser(), headers.GetPassword()})
    text += "\n|" + part;
  return text;
}

// As the server's connection worker feeds its parser.
TOutcome Feed(const std::vector<std::string_view>& pieces) {
  auto clock = std::make_shared<testsupport::FakeClock>();
  auto request = ThxPipeRequest::Construct(clock);
  TOutcome outcome;
  request->SetOnPipeRequestCompleted([&](IhxPipeRequest&,
                                         const std::shared_ptr<IhxPipeRequestHeaders>& headers,
                                         std::string payload) {
    outcome.Requests.push_back(Describe(*headers, std::move(payload)));
  });
  try {
    fuzz::FeedPieces(*request, pieces);
  } catch (const EhxPipeMessageRejected&) {
    outcome.Refused = true;
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckWholeAgainstSplit(data, size, Feed);
  return 0;
}
