#pragma once

// The room mailboxes of the Exchange account, each mapped to a display by its map id. Every
// received mapping row is kept and posted back with only the model's members rewritten; rows
// without a mailbox address (those of another primary system) are no mailboxes: they are
// neither listed nor changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/hxJson.h"

class TSmtpList;

enum class TWarning : uint8_t { waAddressMultiple, waMapIdMultiple, waDisabled };

// A set of TWarning.
class TWarnings {
 public:
  bool Contains(TWarning w) const { return (bits_ & Bit(w)) != 0; }
  void Include(TWarning w) { bits_ |= Bit(w); }
  void Exclude(TWarning w) { bits_ &= static_cast<uint8_t>(~Bit(w)); }
  bool Empty() const { return bits_ == 0; }
  bool operator==(const TWarnings&) const = default;

 private:
  static uint8_t Bit(TWarning w) { return static_cast<uint8_t>(1u << static_cast<int>(w)); }
  uint8_t bits_ = 0;
};

class TSmtpItem {
 public:
  TSmtpItem(TSmtpList* owner, std::string address, int mapId, bool enabled);

  const std::string& Address() const { return address_; }
  int MapId() const { return mapId_; }
  bool Enabled() const { return enabled_; }
  const TWarnings& Warnings() const { return warnings_; }
  // The received mapping row, or null for a mailbox added here.
  const TJson* Row() const { return row_ ? &*row_ : nullptr; }

  void SetAddress(const std::string& value);
  void SetMapId(int value);
  void SetEnabled(bool value);

 private:
  friend class TSmtpList;

  TSmtpList* owner_;
  std::string address_;
  int mapId_;
  bool enabled_;
  TWarnings warnings_;
  std::optional<TJson> row_;
};

class TSmtpList {
 public:
  TSmtpList() = default;
  TSmtpList(const TSmtpList&) = delete;
  TSmtpList& operator=(const TSmtpList&) = delete;

  // The address is made unique first (ignoring case).
  TSmtpItem& AddItem(const std::string& address, int mapId, bool enabled);
  int Count() const { return static_cast<int>(items_.size()); }
  TSmtpItem& Items(int index) const { return *items_.at(static_cast<size_t>(index)); }
  void Delete(int index);
  void Clear();

  // First item whose address equals the text ignoring case, else -1.
  int IndexOfAddress(const std::string& address) const;
  int IndexOfMapId(int mapId) const;
  bool TryGetByMapId(int mapId, TSmtpItem*& item) const;
  // The largest map id, at least 0.
  int GetMaxMapId() const;

  // "Room1" -> "Room1 (1)" -> "Room1 (2)" while the candidate is taken.
  std::string MakeUniqueAddress(const std::string& address) const;

  // Every row of "mapping"; raises on text that is not JSON, before anything changes.
  void FromPipeData(const std::string& jsonText);
  void FromPipeJson(const TJson& document);
  // {"mapping": [...]} as compact text, and the array alone.
  std::string ToPipeData() const;
  TJson ToPipeJson() const;
  int32_t GetChecksum() const;

  // Indexes of the enabled mailboxes whose address an earlier enabled one has (case ignored):
  // the service maps only the first of them.
  std::vector<int> ListServiceDrops() const;

  // Marks repeated addresses and map ids.
  void UpdateWarnings();

 private:
  void Normalize();

  std::vector<std::unique_ptr<TSmtpItem>> items_;
  // Received rows that name no mailbox, posted back after the mailboxes as they came.
  std::vector<TJson> otherRows_;
  bool loading_ = false;
};

// The text of a bracketed counter at the end ("Room (9)" -> "Room (10)"), or the text and
// " (1)"; for names made unique.
std::string NextUniqueCandidate(const std::string& candidate);
