#pragma once

// Queries the model's owning lists share.

#include <algorithm>
#include <memory>
#include <vector>

// The index of the first item with the map id, else -1.
template <class T>
int IndexOfMapIdIn(const std::vector<std::unique_ptr<T>>& items, int mapId) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i]->MapId() == mapId) return static_cast<int>(i);
  return -1;
}

// The largest map id, at least 0.
template <class T>
int MaxMapIdIn(const std::vector<std::unique_ptr<T>>& items) {
  int max = 0;
  for (const auto& item : items)
    max = std::max(max, item->MapId());
  return max;
}

// The items in a stable order of their own, for checksums that ignore the list's order.
template <class T, class Less>
std::vector<const T*> SortedItems(const std::vector<std::unique_ptr<T>>& items, Less less) {
  std::vector<const T*> sorted;
  sorted.reserve(items.size());
  for (const auto& item : items)
    sorted.push_back(item.get());
  std::stable_sort(sorted.begin(), sorted.end(), less);
  return sorted;
}
