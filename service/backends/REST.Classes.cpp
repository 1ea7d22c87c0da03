/*
 * Implements the HTTP client of the REST interface and the key-to-ids set. TRestClient sets basic
 * credentials and the JSON headers on its HttpClient, keeps the body for the next Post or Put, and
 * sends every verb through Send, which stores the last reply for the body and status-code getters.
 * TKeyArray keeps each key's ids as an ascending vector without repeats.
 */
#include "service/backends/REST.Classes.h"

#include <algorithm>

#include "platform/Text.h"

namespace {
constexpr const char* kJsonMediaType = "application/json";
}

std::shared_ptr<IRestClient> TRestClient::Construct(const std::string& ALogin,
                                                    const std::string& APassword) {
  return std::make_shared<TRestClient>(ALogin, APassword);
}

TRestClient::TRestClient(const std::string& ALogin, const std::string& APassword)
    : FUser(ALogin), FPassword(APassword) {
  Setup();
}

void TRestClient::Setup() {
  FIpwRest.SetCredentials(FUser, FPassword, platform::HttpAuth::Basic);
  FIpwRest.SetHeader("Accept", kJsonMediaType);
  FIpwRest.SetHeader("Content-Type", kJsonMediaType);
}

// Setup runs again, so the credentials and both JSON headers hold after the clear.
void TRestClient::Reset() {
  FPostData.clear();
  FLastReply = {};
  Setup();
}

// The last reply is cleared first, so a failure leaves no earlier body or code behind. On an HTTP
// error the error's response is stored before the exception goes on, so a caller that catches it
// can still read the code and body.
void TRestClient::Send(platform::HttpMethod AMethod, const std::string& AUrl) {
  FLastReply = {};
  // Only Post and Put carry the stored body; Get and Delete send an empty one.
  const bool withBody =
      AMethod == platform::HttpMethod::Post || AMethod == platform::HttpMethod::Put;
  try {
    FLastReply = FIpwRest.Send(AMethod, AUrl, withBody ? std::string_view(FPostData) : "");
  } catch (const platform::EHttpError& e) {
    FLastReply = e.Response();
    throw;
  }
}

void TRestClient::Get(const std::string& AUrl) {
  Send(platform::HttpMethod::Get, AUrl);
}

void TRestClient::Post(const std::string& AUrl) {
  Send(platform::HttpMethod::Post, AUrl);
}

void TRestClient::Put(const std::string& AUrl) {
  Send(platform::HttpMethod::Put, AUrl);
}

void TRestClient::Delete(const std::string& AUrl) {
  Send(platform::HttpMethod::Delete, AUrl);
}

std::string TRestClient::GetTransferredData() const {
  return FLastReply.Body;
}

std::string TRestClient::GetTransferredDataB() const {
  return FLastReply.Body;
}

std::string TRestClient::GetPostDataB() const {
  return FPostData;
}

void TRestClient::SetPostDataB(const std::string& AValue) {
  FPostData = AValue;
}

int TRestClient::GetResultCode() const {
  return ResultCodeFromStatusLine(FLastReply.StatusLine);
}

// Example: "HTTP/1.1 404 Not Found" splits at blanks into four parts and gives 404, while
// "HTTP/1.1" alone gives 0.
int ResultCodeFromStatusLine(const std::string& AStatusLine) {
  if (AStatusLine.empty()) return 0;
  const std::vector<std::string> parts = platform::Split(AStatusLine, ' ');
  int code = 0;
  if (parts.size() < 2 || !platform::TryStrToInt(parts[1], code)) return 0;
  return code;
}

std::vector<int64_t> TKeyArray::GetValues(const std::string& AKey) const {
  auto it = FDictKeys.find(AKey);
  return it == FDictKeys.end() ? std::vector<int64_t>{} : it->second;
}

void TKeyArray::AddValue(const std::string& AKey, int64_t AValue) {
  std::vector<int64_t>& values = FDictKeys[AKey];
  // Binary search finds where the value belongs, so the vector stays ascending. A value already
  // there is not inserted again: adding 5 to {1,5,7} still leaves three values.
  auto pos = std::lower_bound(values.begin(), values.end(), AValue);
  if (pos == values.end() || *pos != AValue) values.insert(pos, AValue);
}

std::vector<std::string> TKeyArray::ListKeys() const {
  std::vector<std::string> keys;
  keys.reserve(FDictKeys.size());
  for (const auto& entry : FDictKeys)
    keys.push_back(entry.first);
  return keys;
}

std::string TKeyArray::ValuesToCommaText(const std::string& AKey) const {
  std::string text;
  for (int64_t value : GetValues(AKey)) {
    if (!text.empty()) text += ',';
    text += std::to_string(value);
  }
  return text;
}
