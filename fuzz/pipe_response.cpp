// The pipe's response framing as the configuration program reads the service's answers: the
// stream fed whole and in random pieces announces the same responses and stops at the same
// error.
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "lib/hxPipe.Classes.h"
#include "tests/support/FakeClock.h"

namespace {

struct TOutcome {
  std::vector<std::string> Responses;  // each as its texts, joined
  std::string Error;                   // the text of the error that stopped the stream

  bool operator==(const TOutcome&) const = default;
};

std::string Describe(const IhxPipeResponseHeaders& headers, const std::string& payload) {
  std::string text = headers.ToBytes();
  for (int i = 0; i < headers.GetCookieCount(); ++i)
    text += "\n|" + headers.GetCookieRaw(i);
  text += "\n|" + std::to_string(headers.GetServerDate().Value);
  return text + "\n|" + payload;
}

// As the configuration program's client feeds its parser.
TOutcome Feed(const std::vector<std::string_view>& pieces) {
  auto clock = std::make_shared<testsupport::FakeClock>();
  auto response = ThxPipeResponse::Construct(clock);
  TOutcome outcome;
  response->SetOnPipeResponseCompleted(
      [&](IhxPipeResponse&, const std::shared_ptr<IhxPipeResponseHeaders>& headers,
          std::string payload) { outcome.Responses.push_back(Describe(*headers, payload)); });
  try {
    fuzz::FeedPieces(*response, pieces);
  } catch (const Exception& e) {
    outcome.Error = e.what();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckWholeAgainstSplit(data, size, Feed);
  return 0;
}
