#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/config/JsonHelpers.h"

// The kind of calendar system the service reads bookings from ("PrimarySystem.Type").
enum TPrimarySystemType {
  pstNone,
  pstExchange,
  pstGoogle,
  pstDomino,
  pstFile,
  pstSignavue,
  pstCustom
};

// How a mail connection starts TLS ("SSLStartMode").
enum TSSLStartMode { smAutomatic, smImplicit, smExplicit, smNone };

// "Exchange", "Google", ... "None": the enumeration name without its prefix.
std::string PrimarySystemTypeName(TPrimarySystemType AType);

// Settings of the e-mail reminders: the keys "EmailReminder.*", the switch and minutes under
// "ScheduleMonitoring" and the template folder of the service file.
class IEmailReminderConfig {
 public:
  virtual ~IEmailReminderConfig() = default;
  virtual std::string GetEmailServer() const = 0;
  virtual int GetEmailPort() const = 0;
  virtual std::string GetEmailFrom() const = 0;
  virtual std::string GetEmailUser() const = 0;
  // The unscrambled password; "" when none is stored or it cannot be unscrambled.
  virtual std::string GetEmailPassword() const = 0;
  virtual std::string GetEmailDontSendTo() const = 0;
  virtual std::string GetEmailAddCC() const = 0;
  virtual std::string GetEmailAddBCC() const = 0;
  virtual int GetEmailReminderAfterMinutes() const = 0;
  virtual bool GetEmailReminderEnabled() const = 0;
  virtual bool GetIgnoreCertificateErrors() const = 0;
  virtual TSSLStartMode GetSSLStartMode() const = 0;
  virtual std::string GetTemplatesPath() const = 0;
  // In memory only.
  virtual void SetEmailReminderEnabled(bool Value) = 0;
};

// Settings of the mails that displays request: the object "SendMail" of the service file.
class ISendMailConfig {
 public:
  virtual ~ISendMailConfig() = default;
  virtual std::string GetEmailFrom() const = 0;
  virtual std::string GetEmailPassword() const = 0;
  virtual int GetEmailPort() const = 0;
  virtual std::string GetEmailSendTo() const = 0;
  virtual std::string GetEmailSendToCC() const = 0;
  virtual std::string GetEmailSendToBCC() const = 0;
  virtual std::string GetEmailServer() const = 0;
  virtual std::string GetEmailSubject() const = 0;
  virtual std::string GetEmailUser() const = 0;
  virtual int GetEmailWaitingPeriod() const = 0;
  virtual bool GetIgnoreCertificateErrors() const = 0;
  virtual TSSLStartMode GetSSLStartMode() const = 0;
  // Server, sender, subject and recipient are all set.
  virtual bool IsValid() const = 0;
};

// The service's own settings from "TandemiaService.json" in the data root, with defaults and
// corrections applied. Getters read the settings at the time of the call. Folders end in "/".
class IServiceConfig {
 public:
  virtual ~IServiceConfig() = default;
  // The settings as compact JSON.
  virtual std::string AsJson() const = 0;
  virtual int GetAutoShorteningAfterMinutes() const = 0;
  virtual std::string GetConfigArchivePath() const = 0;
  virtual std::string GetCurrentDataPath() const = 0;
  virtual std::string GetDataRoot() const = 0;
  virtual std::shared_ptr<IEmailReminderConfig> GetEmailReminder() const = 0;
  // The configuration errors in the order found; the service runs its main work only without.
  virtual std::vector<std::string> GetErrors() const = 0;
  virtual bool GetLogDebug() const = 0;
  virtual std::string GetLogPath() const = 0;
  virtual int GetLogRetention() const = 0;
  virtual bool GetPrimarySystemSyncEnabled() const = 0;
  virtual TPrimarySystemType GetPrimarySystemType() const = 0;
  // The full name of the primary-system file.
  virtual std::string GetPrimarySystemConfigFile() const = 0;
  virtual std::string GetResourcesPath() const = 0;
  virtual std::shared_ptr<ISendMailConfig> GetSendMail() const = 0;
  virtual std::string GetTemplatesPath() const = 0;
  virtual bool GetTimeShorteningEnabled() const = 0;
  virtual int GetWSKeepAliveTime() const = 0;
  virtual std::string GetWSLocalAddr() const = 0;
  virtual std::string GetWSLocalPort() const = 0;
  // In memory only.
  virtual void SetPrimarySystemSyncEnabled(bool Value) = 0;
  virtual void SetPrimarySystemType(TPrimarySystemType Value) = 0;
  // The settings as the lines that start every log file; passwords only as "[set]".
  virtual std::vector<std::string> Print() const = 0;
  // Writes the websocket settings of a posted document into the file (archived first); the
  // running service keeps its settings. False, with the reason in the error list, on failure.
  virtual bool TryUpdateFromPipe(const std::string& AJsonstring) = 0;
};

inline constexpr const char* kDataRootVariable = "TANDEMIA_DATA_ROOT";
inline constexpr const char* kDefaultDataRoot = "/var/lib/Quillfern Orv/TandemiaService/";
inline constexpr const char* kServiceFileName = "TandemiaService.json";

// The data root, with a trailing "/": the command line's folder when given, else the value of
// the environment variable when set and not blank, else the default.
std::string FindDataRoot(const std::string& ACommandLineRoot, const char* AEnvironmentValue);
// The same with the process's environment.
std::string FindDataRoot(const std::string& ACommandLineRoot = "");

// Shared by the configuration and its two mail views.
struct TServiceConfigState {
  mutable std::mutex Lock;
  TJson Json = TJson::object();
};

class TServiceConfig : public IServiceConfig {
 public:
  // Reads the service file of the data root and applies its rules; problems go to the error
  // list, nothing raises for them.
  explicit TServiceConfig(const std::string& ADataRoot);
  // With the data root of FindDataRoot.
  static std::shared_ptr<IServiceConfig> Create(const std::string& ACommandLineRoot = "");

  std::string AsJson() const override;
  int GetAutoShorteningAfterMinutes() const override;
  std::string GetConfigArchivePath() const override { return FConfigArchivePath; }
  std::string GetCurrentDataPath() const override;
  std::string GetDataRoot() const override { return FDataRoot; }
  std::shared_ptr<IEmailReminderConfig> GetEmailReminder() const override {
    return FEmailReminderConfig;
  }
  std::vector<std::string> GetErrors() const override;
  bool GetLogDebug() const override;
  std::string GetLogPath() const override;
  int GetLogRetention() const override;
  bool GetPrimarySystemSyncEnabled() const override;
  TPrimarySystemType GetPrimarySystemType() const override;
  std::string GetPrimarySystemConfigFile() const override;
  std::string GetResourcesPath() const override;
  std::shared_ptr<ISendMailConfig> GetSendMail() const override { return FSendMailConfig; }
  std::string GetTemplatesPath() const override;
  bool GetTimeShorteningEnabled() const override;
  int GetWSKeepAliveTime() const override;
  std::string GetWSLocalAddr() const override;
  std::string GetWSLocalPort() const override;
  void SetPrimarySystemSyncEnabled(bool Value) override;
  void SetPrimarySystemType(TPrimarySystemType Value) override;
  std::vector<std::string> Print() const override;
  bool TryUpdateFromPipe(const std::string& AJsonstring) override;

  std::string ServiceFileName() const { return FServiceFileName; }

 private:
  void ReadFromJsonFile();
  void UpdateJsonData();
  void ApplyFolder(const char* APath, const char* ADefaultName);
  bool CryptPassword(const std::string& APath);
  void AddError(const std::string& AText);
  void AddError(const std::string& AText, const std::exception& e);
  std::string Text(const char* APath) const;
  int Int(const char* APath) const;
  bool Bool(const char* APath) const;

  std::string FDataRoot;
  std::string FServiceFileName;
  std::string FConfigArchivePath;
  std::shared_ptr<TServiceConfigState> FState;
  std::vector<std::string> FErrors;                 // guarded by FState->Lock
  TPrimarySystemType FPrimarySystemType = pstNone;  // guarded by FState->Lock
  std::shared_ptr<IEmailReminderConfig> FEmailReminderConfig;
  std::shared_ptr<ISendMailConfig> FSendMailConfig;
};
