#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/config/JsonHelpers.h"
#include "service/config/TD.Configuration.Service.h"

// One mapped room.
struct TMappingItem {
  bool EMailReminder = true;
  int64_t SvStatId = 0;
  std::string ExKey;
  std::string PrRoomName;
  std::string UserName;
  std::string Password;  // unscrambled
};

// The rooms of the primary system and the station ids of their displays; each id and each room
// once. Room names are compared exactly. Immutable, read by every thread without a lock.
class ISVCMapping {
 public:
  virtual ~ISVCMapping() = default;
  virtual int Count() const = 0;
  // False for an unknown room.
  virtual bool EMailReminderActive(const std::string& ARoomName) const = 0;
  // The room's account key; raises for an unknown room.
  virtual std::string GetSystemKey(const std::string& ARoomName) const = 0;
  virtual std::vector<int64_t> ListSvStatIds() const = 0;
  virtual std::vector<std::string> ListPrimaryNames() const = 0;
  // The rooms of an account key, compared without regard to letter case; "" means "default".
  virtual std::vector<std::string> ListPrimaryNames(const std::string& ASystemKey) const = 0;
  // "" for an unknown id.
  virtual std::string PrStatNameByStatId(int32_t AStatId) const = 0;
  virtual bool TryGetSvId(const std::string& ARoomName, int64_t& AStatId) const = 0;
  // True only for a known room with both a user name and a password; the outs are "" otherwise.
  virtual bool TryGetLoginData(const std::string& ARoomName, std::string& AUserName,
                               std::string& APassword) const = 0;
  virtual bool TryGetPrName(std::string& ARoomName, int64_t AStatId) const = 0;
};

class TSVCMapping : public ISVCMapping {
 public:
  // From the rows of "mapping"; the room name is read by the primary system type (pstNone
  // raises). Later rows of a known id or room are logged and dropped.
  TSVCMapping(const TJson& AMapping, TPrimarySystemType APrimarySystemType);

  int Count() const override { return static_cast<int>(FItems.size()); }
  bool EMailReminderActive(const std::string& ARoomName) const override;
  std::string GetSystemKey(const std::string& ARoomName) const override;
  std::vector<int64_t> ListSvStatIds() const override;
  std::vector<std::string> ListPrimaryNames() const override;
  std::vector<std::string> ListPrimaryNames(const std::string& ASystemKey) const override;
  std::string PrStatNameByStatId(int32_t AStatId) const override;
  bool TryGetSvId(const std::string& ARoomName, int64_t& AStatId) const override;
  bool TryGetLoginData(const std::string& ARoomName, std::string& AUserName,
                       std::string& APassword) const override;
  bool TryGetPrName(std::string& ARoomName, int64_t AStatId) const override;

 private:
  const TMappingItem* Find(const std::string& ARoomName) const;

  std::vector<TMappingItem> FItems;  // in file order
  std::unordered_map<int64_t, size_t> FByStatId;
  std::unordered_map<std::string, size_t> FByRoom;
};
