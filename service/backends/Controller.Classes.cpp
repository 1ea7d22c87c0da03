/*
 * An ordered list of distinct strings. Add searches linearly for an exact match before appending,
 * so an index, once handed out, keeps naming the same text; GetList checks the index against
 * Count.
 */
#include "service/backends/Controller.Classes.h"

#include <algorithm>

#include "platform/Exception.h"

std::shared_ptr<ISv2WList> TSv2WList::Construct() {
  return std::make_shared<TSv2WList>();
}

int TSv2WList::Add(const std::string& AValue) {
  auto it = std::find(FList.begin(), FList.end(), AValue);
  if (it != FList.end()) return static_cast<int>(it - FList.begin());
  FList.push_back(AValue);
  return static_cast<int>(FList.size()) - 1;
}

const std::string& TSv2WList::GetList(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count())
    throw EArgumentOutOfRangeException("List index out of bounds (" + std::to_string(AIndex) + ")");
  return FList[static_cast<size_t>(AIndex)];
}
