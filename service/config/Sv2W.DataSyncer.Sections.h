#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/config/JsonHelpers.h"

// Read-only views of the sections of the primary-system file. Each view answers from its own
// copy of its section, taken when it was created.

enum TBodyFieldsModel { bfmNone, bfmTag };

// The booking fields that the signage product's parameter ids stand for.
enum TExchangeParam {
  epUID,
  epSubject,
  epOrganizer,
  epAppointmentStart,
  epAppointmentEnd,
  epBody,
  epBodyField,
  epLastModified
};

// "bfmNone" or "bfmTag".
std::string BodyFieldsModelName(TBodyFieldsModel AModel);

// Which bookings a back end ignores and which words it removes from subjects.
class ISVCPrimaryItemFilter {
 public:
  virtual ~ISVCPrimaryItemFilter() = default;
  virtual std::vector<std::string> AppointmentIgnore() const = 0;
  virtual bool CaseSensitive() const = 0;
  virtual std::vector<std::string> WordRemove() const = 0;
};

class ISVCExchangeModernAuth {
 public:
  virtual ~ISVCExchangeModernAuth() = default;
  virtual bool Enabled() const = 0;
  virtual std::string AppID() const = 0;
  // Unscrambled.
  virtual std::string ClientSecret() const = 0;
  virtual std::string Scope() const = 0;
  virtual std::string AuthEndpoint() const = 0;
  virtual std::string TokenEndpoint() const = 0;
  virtual std::string RedirectURI() const = 0;
};

class ISVCExchangeBodyFields {
 public:
  virtual ~ISVCExchangeBodyFields() = default;
  virtual TBodyFieldsModel Model() const = 0;
  virtual int Count() const = 0;
  virtual std::vector<std::string> Keys() const = 0;
  // "Model: ...\r\nCount: ...\r\nKeys: 'a','b'\r\n".
  virtual std::string ToString() const = 0;
};

// One Exchange account.
class ISVCExchangeItem {
 public:
  virtual ~ISVCExchangeItem() = default;
  virtual std::string AutodiscoverEMail() const = 0;
  virtual bool CheckOverlap() const = 0;
  virtual int DaysAhead() const = 0;
  virtual std::shared_ptr<ISVCExchangeBodyFields> GetBodyFields() const = 0;
  virtual std::shared_ptr<ISVCPrimaryItemFilter> GetFilter() const = 0;
  virtual std::shared_ptr<ISVCExchangeModernAuth> GetModernAuth() const = 0;
  // The trimmed text of "Localization.<AKey>"; "" when it is no text.
  virtual std::string GetLocalization(const std::string& AKey) const = 0;
  // The account key, lower-cased; "default" when empty.
  virtual std::string Key() const = 0;
  // Unscrambled.
  virtual std::string Password() const = 0;
  virtual std::string ServiceURL() const = 0;
  virtual std::string UserName() const = 0;
  // Header lines of the "DataSync" log; secrets only as "[set]" or "[not set]".
  virtual std::vector<std::string> Print() const = 0;
  virtual std::string TimeZoneId() const = 0;
};

// The Exchange accounts, each key once.
class ISVCExchange {
 public:
  virtual ~ISVCExchange() = default;
  virtual int Count() const = 0;
  // Raises when there is no account.
  virtual std::shared_ptr<ISVCExchangeItem> First() const = 0;
  // The account key (trimmed, lower-cased) of an index; raises outside the list.
  virtual std::string Key(int AIndex) const = 0;
  // The account of a key, compared lower-cased; raises when there is none.
  virtual std::shared_ptr<ISVCExchangeItem> GetItem(const std::string& ASystemKey) const = 0;
};

class ISVCDomino {
 public:
  virtual ~ISVCDomino() = default;
  virtual std::string Protocol() const = 0;
  virtual std::string Server() const = 0;
  virtual std::string UserName() const = 0;
  virtual std::string Password() const = 0;
  virtual std::string AppointmentView() const = 0;
  virtual int AppointmentViewExpireTimeout() const = 0;
  virtual int DaysAhead() const = 0;
  virtual std::string MailDB() const = 0;
  virtual std::string ConfirmationView() const = 0;
  virtual int MaxWaitTimeForConfirmation() const = 0;
  virtual std::vector<std::string> Print() const = 0;
};

class ISVCGoogle {
 public:
  virtual ~ISVCGoogle() = default;
  virtual std::string GetAccessToken() const = 0;
  virtual std::string GetRefreshToken() const = 0;
  // A changed token is written back into the primary-system file.
  virtual void SetAccessToken(const std::string& Value) = 0;
  virtual void SetRefreshToken(const std::string& Value) = 0;
  virtual std::shared_ptr<ISVCPrimaryItemFilter> GetFilter() const = 0;
  virtual std::string ClientID() const = 0;
  virtual std::string ClientSecret() const = 0;
  virtual std::string CalendarURL() const = 0;
  virtual int DaysAhead() const = 0;
  // The trimmed text of "Localization.<AKey>"; "" when it is no text.
  virtual std::string GetLocalization(const std::string& AKey) const = 0;
  virtual std::string Scope() const = 0;
  virtual std::vector<std::string> Print() const = 0;
};

class ISVCCustom {
 public:
  virtual ~ISVCCustom() = default;
  virtual std::shared_ptr<ISVCPrimaryItemFilter> GetFilter() const = 0;
  virtual int DaysAhead() const = 0;
  virtual std::string Password() const = 0;
  virtual std::string ServiceURL() const = 0;
  virtual std::string UserName() const = 0;
  virtual std::vector<std::string> Print() const = 0;
};

class ISVCLocalFile {
 public:
  virtual ~ISVCLocalFile() = default;
  virtual std::string DataPath() const = 0;
};

// The REST access of the signage product.
class ISVCRestSync {
 public:
  virtual ~ISVCRestSync() = default;
  // The names of "Params.BodyFields" in file order.
  virtual std::string BodyField(int AIndex) const = 0;
  virtual int BodyFieldCount() const = 0;
  virtual std::vector<std::string> BodyFieldKeys() const = 0;
  virtual int ContentId() const = 0;
  // The parameter id of a booking field; 0 when unknown. Raises for a value outside the enum.
  virtual int ParamId(TExchangeParam AExchangeParam, const std::string& ABodyField = "") const = 0;
  // The MD5 digest of the password (Windows-1252 bytes), 32 upper-case hexadecimal digits.
  virtual std::string Password() const = 0;
  virtual bool TryGetParam(int AParamId, TExchangeParam& AExchangeParam,
                           std::string& ABodyField) const = 0;
  virtual std::string URL() const = 0;
  virtual std::string UserName() const = 0;
};

class ISVCSignavue : public ISVCRestSync {
 public:
  virtual std::shared_ptr<ISVCPrimaryItemFilter> GetFilter() const = 0;
  virtual int DaysAhead() const = 0;
  virtual std::vector<std::string> Print() const = 0;
};

// Writes both Google tokens into the primary-system file; false when that failed.
using TGoogleTokenWriter =
    std::function<bool(const std::string& AAccessToken, const std::string& ARefreshToken)>;

// The views over a copy of their section (an object; anything else reads as an empty one).
std::shared_ptr<ISVCExchangeItem> CreateExchangeItem(const TJson& AAccount);
std::shared_ptr<ISVCExchange> CreateExchange(const TJson& AExchange);
std::shared_ptr<ISVCDomino> CreateDomino(const TJson& ASection);
std::shared_ptr<ISVCGoogle> CreateGoogle(const TJson& ASection, TGoogleTokenWriter AWriter);
std::shared_ptr<ISVCCustom> CreateCustom(const TJson& ASection);
std::shared_ptr<ISVCLocalFile> CreateLocalFile(const TJson& ASection);
std::shared_ptr<ISVCRestSync> CreateRestSync(const TJson& ASection);
std::shared_ptr<ISVCSignavue> CreateSignavue(const TJson& ASection);
std::shared_ptr<ISVCPrimaryItemFilter> CreateFilter(const TJson& AFilter);

// The MD5 digest of the bytes as 32 upper-case hexadecimal digits.
std::string Md5Hex(std::string_view ABytes);
