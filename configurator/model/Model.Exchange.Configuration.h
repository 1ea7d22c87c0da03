#pragma once

// The Exchange access as the program edits it: read from the service's primary-system document,
// posted back as its "exchange" object.

#include <cstdint>
#include <memory>
#include <string>

#include "lib/hxJson.h"

// The EWS endpoint of Exchange Online, the default when the service has no Exchange account.
inline constexpr const char* kExchangeOnlineServiceUrl =
    "https://outlook.office365.com/EWS/Exchange.asmx";
// Posted when no positive number of days was set.
inline constexpr int kDefaultDaysAhead = 3;

class IExchangeModernAuth {
 public:
  virtual ~IExchangeModernAuth() = default;
  virtual std::string ClientSecretDecrypted() const = 0;
  // The settings as received, with a typed client secret scrambled in place of the stored one.
  virtual TJson CloneJsonObject() const = 0;
  virtual int32_t GetChecksum() const = 0;
  // "Enabled" false and every text null.
  virtual void Reset() = 0;
  // From the "ModernAuth" object of an account; Reset when it has none.
  virtual void Update(const TJson& account) = 0;

  virtual void SetAppID(const std::string& value) = 0;
  virtual void SetAuthEndpoint(const std::string& value) = 0;
  virtual void SetClientSecretNew(const std::string& value) = 0;
  virtual void SetEnabled(bool value) = 0;
  virtual void SetRedirectURI(const std::string& value) = 0;
  virtual void SetScope(const std::string& value) = 0;
  virtual void SetTokenEndpoint(const std::string& value) = 0;

  virtual std::string GetAppID() const = 0;
  virtual std::string GetAuthEndpoint() const = 0;
  // Scrambled, as stored.
  virtual std::string GetClientSecret() const = 0;
  virtual std::string GetClientSecretNew() const = 0;
  virtual bool GetEnabled() const = 0;
  virtual std::string GetRedirectURI() const = 0;
  virtual std::string GetScope() const = 0;
  virtual std::string GetTokenEndpoint() const = 0;
};

class TExchangeModernAuth : public IExchangeModernAuth {
 public:
  TExchangeModernAuth();

  std::string ClientSecretDecrypted() const override;
  TJson CloneJsonObject() const override;
  int32_t GetChecksum() const override;
  void Reset() override;
  void Update(const TJson& account) override;

  void SetAppID(const std::string& value) override { json_["AppID"] = value; }
  void SetAuthEndpoint(const std::string& value) override { json_["AuthEndpoint"] = value; }
  void SetClientSecretNew(const std::string& value) override { clientSecretNew_ = value; }
  void SetEnabled(bool value) override { json_["Enabled"] = value; }
  void SetRedirectURI(const std::string& value) override { json_["RedirectURI"] = value; }
  void SetScope(const std::string& value) override { json_["Scope"] = value; }
  void SetTokenEndpoint(const std::string& value) override { json_["TokenEndpoint"] = value; }

  std::string GetAppID() const override { return Text("AppID"); }
  std::string GetAuthEndpoint() const override { return Text("AuthEndpoint"); }
  std::string GetClientSecret() const override { return Text("ClientSecret"); }
  std::string GetClientSecretNew() const override { return clientSecretNew_; }
  bool GetEnabled() const override { return JsonGetBool(json_, "Enabled"); }
  std::string GetRedirectURI() const override { return Text("RedirectURI"); }
  std::string GetScope() const override { return Text("Scope"); }
  std::string GetTokenEndpoint() const override { return Text("TokenEndpoint"); }

 private:
  std::string Text(const char* name) const { return JsonGetString(json_, name); }

  TJson json_;
  std::string clientSecretNew_;
};

class TExchangeConfig {
 public:
  // Only the editing screen's state; never read from or written to the service.
  enum class TAccessType : uint8_t { atURL, atAutodiscover };

  TExchangeConfig();

  // Empty when no password is stored.
  std::string DecryptedPw() const;

  // Reads the first Exchange account of the document; raises on text that is not JSON and on
  // an empty account array, before anything changes.
  void FromPipeData(const std::string& jsonText);
  void FromPipeJson(const TJson& document);
  // {"exchange": ...} as compact text, and the "exchange" object alone.
  std::string ToPipeData() const;
  TJson ToPipeJson() const;
  int32_t GetChecksum() const;

  const std::string& ServiceURL() const { return serviceURL_; }
  const std::string& AutodiscoverEmail() const { return autodiscoverEmail_; }
  const std::string& UserName() const { return userName_; }
  const std::string& Password() const { return password_; }
  const std::string& PasswordNew() const { return passwordNew_; }
  int DaysAhead() const { return daysAhead_; }
  // What a save writes, and so what the screen shows: a number below 1 means the default.
  int PostedDaysAhead() const { return daysAhead_ > 0 ? daysAhead_ : kDefaultDaysAhead; }
  TAccessType AccessType() const { return accessType_; }
  IExchangeModernAuth& ModernAuth() const { return *modernAuth_; }

  void SetServiceURL(const std::string& value);
  void SetAutodiscoverEmail(const std::string& value);
  void SetUserName(const std::string& value);
  void SetPassword(const std::string& value);
  void SetPasswordNew(const std::string& value);
  void SetDaysAhead(int value) { daysAhead_ = value; }
  void SetAccessType(TAccessType value) { accessType_ = value; }

 private:
  std::string serviceURL_, autodiscoverEmail_, userName_;
  std::string password_, passwordNew_;
  int daysAhead_ = -1;
  TAccessType accessType_ = TAccessType::atURL;
  std::shared_ptr<IExchangeModernAuth> modernAuth_;
  // The texts as the service holds them: one cleared since must reach the service as "",
  // which it stores as null, while it ignores null.
  std::string loadedServiceURL_, loadedAutodiscoverEmail_, loadedUserName_;
};
