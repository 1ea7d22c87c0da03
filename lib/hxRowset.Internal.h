#pragma once

#include <cmath>

#include "platform/DateTime.h"

// Helpers shared by the hxRowset sources.
namespace hxrowset_detail {

inline constexpr double kOneMillisecond = 1.0 / static_cast<double>(platform::kMSecsPerDay);

// Date-times less than one millisecond apart are the same.
inline bool SameDateTime(double a, double b) {
  return std::fabs(a - b) < kOneMillisecond;
}

inline int CompareDateTime(double a, double b) {
  if (SameDateTime(a, b)) return 0;
  return a < b ? -1 : 1;
}

}  // namespace hxrowset_detail
