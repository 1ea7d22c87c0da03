#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/hxRowset.h"
#include "platform/DateTime.h"

// Gets one booking table of all stations with a "stat-id" column.
using TGroupAppointmentsContinuation = std::function<void(const IhxRowset& ARowset)>;

// A back end that reads the calendars of several stations on a thread of its own and hands the
// joined table to a continuation (the Exchange back end). It joins that thread before it goes.
class IGroupAppointmentsSource {
 public:
  virtual ~IGroupAppointmentsSource() = default;
  virtual void AsyncRetrieveAppointments(const std::vector<int64_t>& AStatIdArray, TDateTime AFrom,
                                         TDateTime AUntil,
                                         TGroupAppointmentsContinuation AContinuation) = 0;
};
