#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/HttpClient.h"

// A JSON REST client of the signage product: basic authentication, "application/json" for
// Accept and Content-Type, a raw byte body. Transport failures and error statuses (400 and
// above) raise platform::EHttpError; the reply of an error status is still kept as the last
// reply. Used by one thread at a time.
class IRestClient {
 public:
  virtual ~IRestClient() = default;
  virtual void Delete(const std::string& AUrl) = 0;
  // The body of the last reply; the two forms hold the same bytes.
  virtual std::string GetTransferredData() const = 0;
  virtual std::string GetTransferredDataB() const = 0;
  virtual void Get(const std::string& AUrl) = 0;
  virtual std::string GetPostDataB() const = 0;
  // The code of the last reply's status line; 0 without one.
  virtual int GetResultCode() const = 0;
  // The bytes become the body of the next Post or Put, unchanged.
  virtual void SetPostDataB(const std::string& AValue) = 0;
  virtual void Post(const std::string& AUrl) = 0;
  virtual void Put(const std::string& AUrl) = 0;
  // Forgets the last reply and the body; credentials and the JSON headers stay.
  virtual void Reset() = 0;
};

class TRestClient final : public IRestClient {
 public:
  static std::shared_ptr<IRestClient> Construct(const std::string& ALogin,
                                                const std::string& APassword);

  TRestClient(const std::string& ALogin, const std::string& APassword);

  void Delete(const std::string& AUrl) override;
  std::string GetTransferredData() const override;
  std::string GetTransferredDataB() const override;
  void Get(const std::string& AUrl) override;
  std::string GetPostDataB() const override;
  int GetResultCode() const override;
  void SetPostDataB(const std::string& AValue) override;
  void Post(const std::string& AUrl) override;
  void Put(const std::string& AUrl) override;
  void Reset() override;

 private:
  void Setup();
  void Send(platform::HttpMethod AMethod, const std::string& AUrl);

  platform::HttpClient FIpwRest;
  std::string FUser;
  std::string FPassword;
  std::string FPostData;
  platform::HttpResponse FLastReply;
};

// The code in a status line: its second blank-separated part as an integer; 0 for an empty
// line, a line without blank or a part that is no number.
int ResultCodeFromStatusLine(const std::string& AStatusLine);

// A key with a sorted set of 64-bit integers (playlist item ids), each value once. Keys compare
// exactly.
class IKeyArray {
 public:
  virtual ~IKeyArray() = default;
  // Empty for a key never added.
  virtual std::vector<int64_t> GetValues(const std::string& AKey) const = 0;
  virtual void AddValue(const std::string& AKey, int64_t AValue) = 0;
  // In no promised order.
  virtual std::vector<std::string> ListKeys() const = 0;
  // "1,5,7"; empty for a key never added.
  virtual std::string ValuesToCommaText(const std::string& AKey) const = 0;
};

class TKeyArray final : public IKeyArray {
 public:
  std::vector<int64_t> GetValues(const std::string& AKey) const override;
  void AddValue(const std::string& AKey, int64_t AValue) override;
  std::vector<std::string> ListKeys() const override;
  std::string ValuesToCommaText(const std::string& AKey) const override;

 private:
  std::map<std::string, std::vector<int64_t>> FDictKeys;
};
