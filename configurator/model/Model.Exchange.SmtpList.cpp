/*
 * Keeps the mailboxes mapped to stations by "SvStatId", read from and posted back as the service's
 * "mapping" array. Each TSmtpItem points back to its list, so changing an address or a map id
 * reruns UpdateWarnings, which flags repeated addresses (case ignored) and repeated map ids on
 * every item involved. Loading reads every row aside, makes the addresses unique with enabled rows
 * going first, replaces the list, and then lets Normalize drop repeats and renumber clashing map
 * ids. Rows without a usable address are held apart and appended unchanged on posting. Each loaded
 * row keeps its original JSON, so fields this code never reads are posted back too.
 */
#include "configurator/model/Model.Exchange.SmtpList.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "configurator/model/Model.Checksum.h"
#include "configurator/model/Model.ListHelpers.h"
#include "platform/Text.h"

namespace {

using TCaseInsensitiveSet =
    std::unordered_set<std::string, platform::CaseInsensitiveHash, platform::CaseInsensitiveEqual>;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal text plus one, at any length.
std::string Increment(std::string digits) {
  // Works from the last digit, turning each 9 into 0 and carrying left: "199" gives "200", and
  // "99" gives "00" and then "100" below.
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

std::string MakeUnique(const std::string& address,
                       const std::function<bool(const std::string&)>& taken) {
  std::string candidate = address;
  while (taken(candidate))
    candidate = NextUniqueCandidate(candidate);
  return candidate;
}

}  // namespace

std::string NextUniqueCandidate(const std::string& candidate) {
  // "(digits)" at the very end.
  if (candidate.size() >= 3 && candidate.back() == ')') {
    size_t end = candidate.size() - 1;
    size_t start = end;
    while (start > 0 && IsDigit(candidate[start - 1]))
      --start;
    if (start < end && start > 0 && candidate[start - 1] == '(')
      return candidate.substr(0, start) + Increment(candidate.substr(start, end - start)) + ")";
  }
  return candidate + " (1)";
}

// ---- TSmtpItem --------------------------------------------------------------------------------

TSmtpItem::TSmtpItem(TSmtpList* owner, std::string address, int mapId, bool enabled)
    : owner_(owner), address_(std::move(address)), mapId_(mapId), enabled_(enabled) {
  // Set here because SetEnabled acts only on a change, and an item created disabled never passes
  // through it.
  if (!enabled_) warnings_.Include(TWarning::waDisabled);
}

void TSmtpItem::SetAddress(const std::string& value) {
  if (value == address_) return;
  address_ = value;
  // Without an owner the duplicate flags are not refreshed.
  if (owner_) owner_->UpdateWarnings();
}

void TSmtpItem::SetMapId(int value) {
  if (value == mapId_) return;
  mapId_ = value;
  if (owner_) owner_->UpdateWarnings();
}

void TSmtpItem::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  // Enabled state takes no part in the duplicate checks, so no list-wide pass is run here.
  if (enabled_)
    warnings_.Exclude(TWarning::waDisabled);
  else
    warnings_.Include(TWarning::waDisabled);
}

// ---- TSmtpList --------------------------------------------------------------------------------

std::string TSmtpList::MakeUniqueAddress(const std::string& address) const {
  // IndexOfAddress ignores case, so "A@x" counts as taken when "a@x" exists.
  return MakeUnique(address, [this](const std::string& c) { return IndexOfAddress(c) >= 0; });
}

TSmtpItem& TSmtpList::AddItem(const std::string& address, int mapId, bool enabled) {
  items_.push_back(std::make_unique<TSmtpItem>(this, MakeUniqueAddress(address), mapId, enabled));
  // Skipped while loading_ is set.
  if (!loading_) UpdateWarnings();
  return *items_.back();
}

void TSmtpList::Delete(int index) {
  Items(index);  // raises for an index outside the list
  items_.erase(items_.begin() + index);
  UpdateWarnings();
}

void TSmtpList::Clear() {
  items_.clear();
  // The address-less rows go too, so a later post no longer carries them; the warnings are not
  // touched.
  otherRows_.clear();
}

int TSmtpList::IndexOfAddress(const std::string& address) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (platform::SameText(items_[i]->address_, address)) return static_cast<int>(i);
  return -1;
}

int TSmtpList::IndexOfMapId(int mapId) const {
  return IndexOfMapIdIn(items_, mapId);
}

bool TSmtpList::TryGetByMapId(int mapId, TSmtpItem*& item) const {
  int index = IndexOfMapId(mapId);
  item = index >= 0 ? items_[static_cast<size_t>(index)].get() : nullptr;
  return item != nullptr;
}

int TSmtpList::GetMaxMapId() const {
  return MaxMapIdIn(items_);
}

void TSmtpList::FromPipeData(const std::string& jsonText) {
  FromPipeJson(JsonParseObject(jsonText));
}

void TSmtpList::FromPipeJson(const TJson& document) {
  const TJson* mapping = JsonFind(document, "mapping");
  struct TRow {
    const TJson* Json;
    std::string Address;
    int MapId;
    bool Enabled;
  };
  // Read everything before the list changes: a row that cannot be read leaves the list as it
  // was.
  std::vector<TRow> rows;
  std::vector<TJson> otherRows;
  if (mapping != nullptr && mapping->is_array()) {
    rows.reserve(mapping->size());
    for (const TJson& row : *mapping) {
      // A row that is not an object is neither kept nor posted again.
      if (!row.is_object()) continue;
      const TJson* address = JsonFind(row, "ExSmtpAddress");
      // A missing, non-string or blank address sends the whole row, unchanged, to the rows held
      // apart.
      if (address == nullptr || !address->is_string() ||
          platform::Trim(address->get<std::string>()).empty()) {
        otherRows.push_back(row);
        continue;
      }
      // The service reads a row without "Enabled" as enabled.
      const TJson* enabled = JsonFind(row, "Enabled");
      rows.push_back({&row, JsonGetString(row, "ExSmtpAddress"), JsonGetInt(row, "SvStatId"),
                      enabled == nullptr || enabled->is_null() || JsonAsBool(*enabled)});
    }
  }
  // Addresses are made unique as AddItem would, but enabled rows claim their addresses before
  // disabled ones: a disabled row never renames the mailbox that the service maps.
  TCaseInsensitiveSet taken;
  taken.reserve(rows.size() * 2);
  auto isTaken = [&](const std::string& c) { return taken.contains(c); };
  std::vector<std::string> addresses(rows.size());
  // Pass 0 handles enabled rows and pass 1 disabled ones. Example: a disabled "A@x" listed before
  // an enabled "a@x" gives the enabled row "a@x" and the disabled one "A@x (1)".
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].Enabled == (pass == 0)) {
        addresses[i] = MakeUnique(rows[i].Address, isTaken);
        taken.insert(addresses[i]);
      }

  // Only from here on does the list change.
  otherRows_ = std::move(otherRows);
  items_.clear();
  items_.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    items_.push_back(
        std::make_unique<TSmtpItem>(this, std::move(addresses[i]), rows[i].MapId, rows[i].Enabled));
    // Kept for ToPipeJson, which overwrites just the edited fields of this copy.
    items_.back()->row_ = *rows[i].Json;
  }
  Normalize();
  UpdateWarnings();
}

void TSmtpList::Normalize() {
  // Of equal addresses one stays: the first enabled one, else the first.
  std::unordered_map<std::string, size_t> kept;
  // try_emplace keeps the first index for each address, and enabled items are looked at first.
  // Addresses are compared exactly here.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i]->enabled_ == (pass == 0)) kept.try_emplace(items_[i]->address_, i);
  std::vector<std::unique_ptr<TSmtpItem>> unique;
  unique.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i)
    if (kept.at(items_[i]->address_) == i) unique.push_back(std::move(items_[i]));
  items_ = std::move(unique);

  // From the last item to the first, a positive map id is kept by the first item that shows it;
  // enabled items go first, so that a disabled row never takes the id of a mapped mailbox.
  std::unordered_set<int> seen;
  size_t keptCount = 0;
  // Walking backwards, the last item of the same enabled state that shows an id keeps it. Example:
  // enabled ids [5, 5, 0] become [-100, 5, -100], and the two cleared items then get new numbers.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = items_.size(); i-- > 0;) {
      TSmtpItem& item = *items_[i];
      if (item.enabled_ != (pass == 0)) continue;
      if (item.mapId_ > 0 && seen.insert(item.mapId_).second)
        ++keptCount;
      else
        item.mapId_ = -100;
    }
  // When every item kept a positive, unrepeated id, nothing is renumbered.
  if (keptCount == items_.size()) return;
  int max = GetMaxMapId();
  // Items are renumbered in list order counting up from GetMaxMapId(): if that is 5, the first
  // cleared item gets 6 and the next gets 7.
  for (auto& item : items_)
    if (item->mapId_ < 1) item->mapId_ = ++max;
}

void TSmtpList::UpdateWarnings() {
  std::unordered_map<std::string, size_t, platform::CaseInsensitiveHash,
                     platform::CaseInsensitiveEqual>
      addresses;
  std::unordered_map<int, size_t> mapIds;
  // The first item of a value keeps the index; a later one marks both.
  auto mark = [this](auto& seen, const auto& value, size_t i, TWarning warning) {
    auto [first, added] = seen.try_emplace(value, i);
    if (added) {
      items_[i]->warnings_.Exclude(warning);
    } else {
      items_[i]->warnings_.Include(warning);
      items_[first->second]->warnings_.Include(warning);
    }
  };
  for (size_t i = 0; i < items_.size(); ++i) {
    mark(addresses, items_[i]->address_, i, TWarning::waAddressMultiple);
    mark(mapIds, items_[i]->mapId_, i, TWarning::waMapIdMultiple);
  }
}

std::vector<int> TSmtpList::ListServiceDrops() const {
  std::vector<int> drops;
  // Only enabled items count: the first of an address (case ignored) is kept, and each later
  // enabled item with that address is reported.
  TCaseInsensitiveSet seen;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->enabled_ && !seen.insert(items_[i]->address_).second)
      drops.push_back(static_cast<int>(i));
  return drops;
}

TJson TSmtpList::ToPipeJson() const {
  TJson mapping = TJson::array();
  for (const auto& item : items_) {
    if (!item->row_) {
      // An item added by the user has no stored row, so a full row is written for it, with
      // EmailReminder false.
      TJson row = TJson::object();
      row["Enabled"] = item->enabled_;
      row["EmailReminder"] = false;
      row["SvStatId"] = item->mapId_;
      row["ExSmtpAddress"] = item->address_;
      mapping.push_back(std::move(row));
      continue;
    }
    TJson row = *item->row_;
    row["ExSmtpAddress"] = item->address_;
    row["SvStatId"] = item->mapId_;
    // A row without "Enabled" is enabled for the service; it stays as it came.
    if (JsonHasValue(row, "Enabled") || !item->enabled_) row["Enabled"] = item->enabled_;
    mapping.push_back(std::move(row));
  }
  // Rows held apart always come after all mapped rows, whatever their place in the loaded array.
  for (const TJson& row : otherRows_)
    mapping.push_back(row);
  return mapping;
}

std::string TSmtpList::ToPipeData() const {
  TJson document = TJson::object();
  document["mapping"] = ToPipeJson();
  return JsonToText(document);
}

int32_t TSmtpList::GetChecksum() const {
  // Sorting makes the checksum independent of list order; equal map ids are ordered by address,
  // ignoring case.
  auto byMapIdAndAddress = [](const TSmtpItem* a, const TSmtpItem* b) {
    if (a->MapId() != b->MapId()) return a->MapId() < b->MapId();
    return platform::CompareText(a->Address(), b->Address()) < 0;
  };
  int32_t result = 0;
  for (const TSmtpItem* item : SortedItems(items_, byMapIdAndAddress)) {
    int32_t h = ChecksumText(item->Address(), 0);
    h = ChecksumInt(item->MapId(), h);
    h = ChecksumInt(item->Enabled() ? 1 : 0, h);
    // Each item's own hash is folded into the running result in sorted order.
    result = ChecksumInt(h, result);
  }
  return result;
}
