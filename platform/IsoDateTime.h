#pragma once

#include <string>

#include "platform/DateTime.h"

namespace platform {

// Reads an ISO 8601 text: fields missing at the end keep 1 January, 00:00:00.000 of the default
// year; an offset ("+0100", "+01:00", "+01") or "Z" gives UTC, a text without either is returned
// as written. Raises EArgumentOutOfRangeException for a misplaced separator and EConvertError
// for an empty or impossible field.
TDateTime IsoToDateTime(const std::string& AText, int ADefaultYear);

}  // namespace platform
