#pragma once

// Small generic collections of the in-house library, and the hash the keyed ones use.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Exception.h"

// Bob Jenkins' lookup3 hashlittle over a byte range with an initial value; the published
// function, so that its published test vectors hold.
uint32_t hashlittle(const void* key, size_t length, uint32_t initval);

enum class TCollectionNotification { cnAdded, cnRemoved };

// (Sender, Item, Action): called after an item was added or before it is removed.
template <class T>
using TCollectionNotifyEvent =
    std::function<void(const void* sender, const T& item, TCollectionNotification action)>;

// Order of two items: below 0, 0 or above 0.
template <class T>
using ThxComparer = std::function<int(const T& left, const T& right)>;

template <class T>
class IhxList;

// (List, Item, Stop): setting Stop ends the walk at this item.
template <class T>
using ThxGetListItemProc = std::function<void(IhxList<T>& list, T item, bool& stop)>;

template <class T>
class IhxList {
 public:
  virtual ~IhxList() = default;
  // -1 when duplicates are ignored and an equal item is present; else the new index.
  virtual int Add(const T& value) = 0;
  virtual void AddRange(const std::vector<T>& values) = 0;
  // On a sorted list; foundIndex is the item's index, or where it would be inserted.
  virtual bool BinarySearch(const T& item, int& foundIndex) const = 0;
  virtual bool BinarySearch(const T& item, int& foundIndex,
                            const ThxComparer<T>& comparer) const = 0;
  virtual void Clear() = 0;
  virtual int Count() const = 0;
  virtual bool Contains(const T& value) const = 0;
  virtual void Delete(int index) = 0;
  // Walks from index to the end; the index where the callback stopped, else -1.
  virtual int ForEach(int index, const ThxGetListItemProc<T>& callback) = 0;
  virtual bool GetIgnoreDuplicates() const = 0;
  // Bounds-checked.
  virtual T GetItems(int index) const = 0;
  // Unchecked: the caller keeps the index within the list.
  virtual const T& GetList(int index) const = 0;
  virtual TCollectionNotifyEvent<T> GetOnNotify() const = 0;
  virtual int IndexOf(const T& value) const = 0;
  // The duplicate rule does not apply.
  virtual void Insert(int index, const T& value) = 0;
  virtual T Last() const = 0;
  virtual int Remove(const T& value) = 0;
  // Rules only later calls of Add.
  virtual void SetIgnoreDuplicates(bool value) = 0;
  virtual void SetOnNotify(TCollectionNotifyEvent<T> value) = 0;
  virtual void Sort() = 0;
  virtual void Sort(const ThxComparer<T>& comparer) = 0;
  virtual std::vector<T> ToArray() const = 0;
  // Items joined with "," (texts as they are, integers in decimal).
  virtual std::string ToCommaText() const = 0;

  typename std::vector<T>::const_iterator begin() const { return Items().begin(); }
  typename std::vector<T>::const_iterator end() const { return Items().end(); }

 protected:
  virtual const std::vector<T>& Items() const = 0;
};

// A list in the order of adding, optionally ignoring duplicates on Add. Equality and order come
// from the comparer given at creation, else they are the item type's own (texts compared
// exactly). One thread at a time.
template <class T>
class ThxList : public IhxList<T> {
 public:
  ThxList(int capacity, bool ignoreDuplicates) : ThxList(nullptr, capacity, ignoreDuplicates) {}
  ThxList(ThxComparer<T> comparer, int capacity, bool ignoreDuplicates)
      : comparer_(comparer ? std::move(comparer) : DefaultComparer()),
        ignoreDuplicates_(ignoreDuplicates) {
    if (capacity > 0) items_.reserve(static_cast<size_t>(capacity));
  }

  static std::shared_ptr<IhxList<T>> Construct(int capacity, bool ignoreDuplicates) {
    return std::make_shared<ThxList<T>>(capacity, ignoreDuplicates);
  }
  // Each distinct value once, in the order of first appearance.
  static std::shared_ptr<IhxList<T>> FromArray(const std::vector<T>& values) {
    auto list = Construct(static_cast<int>(values.size()), true);
    for (const T& v : values)
      list->Add(v);
    return list;
  }

  int Add(const T& value) override {
    if (ignoreDuplicates_ && Contains(value)) return -1;
    items_.push_back(value);
    Notify(items_.back(), TCollectionNotification::cnAdded);
    return static_cast<int>(items_.size()) - 1;
  }
  void AddRange(const std::vector<T>& values) override {
    for (const T& v : values)
      Add(v);
  }
  bool BinarySearch(const T& item, int& foundIndex) const override {
    return BinarySearch(item, foundIndex, comparer_);
  }
  bool BinarySearch(const T& item, int& foundIndex, const ThxComparer<T>& comparer) const override {
    auto it = std::lower_bound(items_.begin(), items_.end(), item,
                               [&](const T& a, const T& b) { return comparer(a, b) < 0; });
    foundIndex = static_cast<int>(it - items_.begin());
    return it != items_.end() && comparer(*it, item) == 0;
  }
  void Clear() override {
    while (!items_.empty())
      Delete(static_cast<int>(items_.size()) - 1);
  }
  int Count() const override { return static_cast<int>(items_.size()); }
  bool Contains(const T& value) const override { return IndexOf(value) >= 0; }
  void Delete(int index) override {
    CheckIndex(index, Count());
    T item = std::move(items_[static_cast<size_t>(index)]);
    items_.erase(items_.begin() + index);
    Notify(item, TCollectionNotification::cnRemoved);
  }
  int ForEach(int index, const ThxGetListItemProc<T>& callback) override {
    if (index > Count() - 1) return -1;
    CheckIndex(index, Count());
    ThxGetListItemProc<T> held = callback;  // kept for the walk, also if the caller drops it
    for (int i = index; i < Count(); ++i) {
      bool stop = false;
      held(*this, GetItems(i), stop);
      if (stop) return i;
    }
    return -1;
  }
  bool GetIgnoreDuplicates() const override { return ignoreDuplicates_; }
  T GetItems(int index) const override {
    CheckIndex(index, Count());
    return items_[static_cast<size_t>(index)];
  }
  const T& GetList(int index) const override { return items_[static_cast<size_t>(index)]; }
  TCollectionNotifyEvent<T> GetOnNotify() const override { return onNotify_; }
  int IndexOf(const T& value) const override {
    for (size_t i = 0; i < items_.size(); ++i)
      if (comparer_(items_[i], value) == 0) return static_cast<int>(i);
    return -1;
  }
  void Insert(int index, const T& value) override {
    CheckIndex(index, Count() + 1);
    items_.insert(items_.begin() + index, value);
    Notify(items_[static_cast<size_t>(index)], TCollectionNotification::cnAdded);
  }
  T Last() const override { return GetItems(Count() - 1); }
  int Remove(const T& value) override {
    int index = IndexOf(value);
    if (index >= 0) Delete(index);
    return index;
  }
  void SetIgnoreDuplicates(bool value) override { ignoreDuplicates_ = value; }
  void SetOnNotify(TCollectionNotifyEvent<T> value) override { onNotify_ = std::move(value); }
  void Sort() override { Sort(comparer_); }
  void Sort(const ThxComparer<T>& comparer) override {
    std::stable_sort(items_.begin(), items_.end(),
                     [&](const T& a, const T& b) { return comparer(a, b) < 0; });
  }
  std::vector<T> ToArray() const override { return items_; }
  std::string ToCommaText() const override {
    std::string text;
    for (const T& item : items_) {
      if constexpr (std::is_convertible_v<const T&, std::string>)
        text += item;
      else
        text += std::to_string(item);
      text += ',';
    }
    if (!text.empty()) text.pop_back();
    return text;
  }

 protected:
  const std::vector<T>& Items() const override { return items_; }

 private:
  static ThxComparer<T> DefaultComparer() {
    return [](const T& a, const T& b) {
      auto order = a <=> b;
      return order < 0 ? -1 : (order > 0 ? 1 : 0);
    };
  }
  static void CheckIndex(int index, int limit) {
    if (index < 0 || index >= limit)
      throw EArgumentOutOfRangeException("Argument out of range: index " + std::to_string(index));
  }
  void Notify(const T& item, TCollectionNotification action) {
    if (onNotify_) onNotify_(this, item, action);
  }

  std::vector<T> items_;
  ThxComparer<T> comparer_;
  bool ignoreDuplicates_;
  TCollectionNotifyEvent<T> onNotify_;
};
