#pragma once

// The room displays (stations) and station groups as the program edits them: read from the
// service's stations document, posted back whole.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/hxJson.h"

// The address proposed when no better one is found.
inline constexpr const char* kFirstDisplayAddress = "10.0.0.0";
// The group every display belongs to.
inline constexpr const char* kDefaultGroupKey = "Default";

class TEPItem {
 public:
  struct TData {
    std::string stat_name;
    std::string stat_classification1;  // logo file name
    std::string stat_classification2;  // the four colours joined by ";"
    std::string stat_classification3;
    std::string stat_memo_class1;
  };

  TEPItem(int mapId, std::string ip, std::string key, std::string groupKey, TData data,
          bool enabled);

  const std::string& Ip() const { return ip_; }
  const std::string& FullCaption() const { return ip_; }
  const std::string& Key() const { return key_; }
  const std::string& GroupKey() const { return groupKey_; }
  int MapId() const { return mapId_; }
  bool Enabled() const { return enabled_; }
  const TData& Data() const { return data_; }
  TData& Data() { return data_; }

  void SetIp(const std::string& value) { ip_ = value; }
  void SetKey(const std::string& value) { key_ = value; }
  void SetGroupKey(const std::string& value) { groupKey_ = value; }
  void SetMapId(int value) { mapId_ = value; }
  void SetEnabled(bool value) { enabled_ = value; }

 private:
  std::string ip_, key_, groupKey_;
  int mapId_;
  bool enabled_;
  TData data_;
};

// Why the service would not take a display of the posted document.
enum class TEpDropReason : uint8_t {
  drEmptyAddress,
  drEmptyKey,
  drNoStationId,
  drDuplicateAddress,
  drDuplicateKey
};

struct TEpDrop {
  int Index;
  TEpDropReason Reason;
  bool operator==(const TEpDrop&) const = default;
};

class TEpList {
 public:
  TEpList() = default;
  TEpList(const TEpList&) = delete;
  TEpList& operator=(const TEpList&) = delete;

  // A blank address is replaced by a proposal made unique; a given one is taken as it is.
  TEPItem& AddItem(const std::string& ip, const std::string& key, const std::string& groupKey,
                   const std::string& statName, const std::string& statClassification1,
                   const std::string& statClassification2, const std::string& statClassification3,
                   const std::string& statMemoClass1, bool enabled, int mapId);
  int Count() const { return static_cast<int>(items_.size()); }
  TEPItem& Items(int index) const { return *items_.at(static_cast<size_t>(index)); }
  void Delete(int index);
  void Clear() { items_.clear(); }

  // First display whose address equals the text ignoring case.
  bool TryGetByIp(const std::string& ip, TEPItem*& item) const;
  bool TryGetByMapId(int mapId, TEPItem*& item) const;
  int IndexOfMapId(int mapId) const;
  int GetMappedCount() const;
  int GetMapIdCount(int mapId) const;
  int GetMaxMapId() const;
  std::vector<std::string> KeysToArray() const;

  // The next address after the highest dotted one (natural order); false when there is no
  // display or the last number would pass 255.
  bool TryGetNextIp(std::string& ip) const;
  std::string MakeUniqueIp(const std::string& ip) const;

  std::string GetMostUsedColorValues() const;
  std::string GetMostUsedImageLogo() const;
  void SetColors(const std::string& color1, const std::string& color2, const std::string& color3,
                 const std::string& color4);
  void SetColors(const std::string& colorValues);
  void SetImageLogo(const std::string& fileName);

  // Raises on text that is not JSON, before anything changes.
  void FromPipeData(const std::string& jsonText);
  void FromPipeJson(const TJson& document);
  TJson ToPipeJson() const;
  int32_t GetChecksum() const;

  // What the service would leave out of a posted document, in list order.
  std::vector<TEpDrop> ListServiceDrops() const;

 private:
  std::vector<std::unique_ptr<TEPItem>> items_;
};

class TEpGroupItem {
 public:
  TEpGroupItem(std::string key, std::vector<std::string> stationKeys)
      : key_(std::move(key)), stationKeys_(std::move(stationKeys)) {}
  const std::string& Key() const { return key_; }
  const std::vector<std::string>& StationKeys() const { return stationKeys_; }

 private:
  friend class TEpGroups;

  std::string key_;
  std::vector<std::string> stationKeys_;
};

class TEpGroups {
 public:
  TEpGroups() = default;
  TEpGroups(const TEpGroups&) = delete;
  TEpGroups& operator=(const TEpGroups&) = delete;

  // Replaces every group of that key (compared exactly) by one new group at the end.
  void AddItem(const std::string& groupKey, std::vector<std::string> stationKeys);
  void AddAllEpItems(const std::string& groupKey, const TEpList& epList);
  // A display's key changed: every group listing the old key (case ignored) lists the new one
  // in its place, or beside it while another display still carries the old key.
  void RenameStationKey(const std::string& oldKey, const std::string& newKey, bool keepOld);
  int Count() const { return static_cast<int>(items_.size()); }
  const TEpGroupItem& Items(int index) const { return *items_.at(static_cast<size_t>(index)); }
  void Clear() { items_.clear(); }

  void FromPipeData(const std::string& jsonText);
  void FromPipeJson(const TJson& document);
  TJson ToPipeJson() const;
  int32_t GetChecksum() const;

 private:
  std::vector<std::unique_ptr<TEpGroupItem>> items_;
};

// The most frequent non-blank value (trimmed, compared ignoring case as file names are, first
// spelling kept); of equally frequent values the first met; "" when there is none.
std::string GetMostUsedFromItems(const std::vector<std::string>& values);
