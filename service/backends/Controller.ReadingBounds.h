#pragma once

#include <cstddef>
#include <string>

// Bounds of one reading of a room's calendar, whatever the calendar server answers. A reading
// that passes one fails with one error naming the room, and the room keeps its table.

// Bookings of one room in one reading. A room rarely holds more than a few hundred within the
// look-ahead; a table this large would slow every display's request and the dumps.
inline constexpr int kMaxReadingRows = 20000;
// Bytes of all answers of one paged reading together; one answer alone is bounded by the HTTP
// client to the same size, so a paged reading costs no more than one full answer.
inline constexpr size_t kMaxReadingBytes = size_t{32} * 1024 * 1024;
// Entries checked between two looks at the stop in long conversions.
inline constexpr int kReadingStopCheckEvery = 1000;

// The error texts, after "<class>.DoRetrieveData(<room>) - "; AUnread names what is not read.
inline std::string TooManyRowsText(size_t ARows, const std::string& AUnread = "the room") {
  return std::to_string(ARows) + " bookings, more than the " + std::to_string(kMaxReadingRows) +
         " a room may hold; " + AUnread + " is not read";
}
inline std::string TooManyBytesText(const std::string& AUnread = "the room") {
  return "the answers pass " + std::to_string(kMaxReadingBytes) + " bytes together; " + AUnread +
         " is not read";
}
inline std::string OverfullPageText(size_t AEntries, size_t AAsked,
                                    const std::string& AUnread = "the room") {
  return "a page holds " + std::to_string(AEntries) + " entries where " + std::to_string(AAsked) +
         " were asked for; " + AUnread + " is not read";
}
// An answer that the server marks as cut: it holds fewer entries than the range has.
inline std::string CutViewText(size_t AAsked, const std::string& AUnread = "the room") {
  return "the server holds more than the " + std::to_string(AAsked) + " entries asked for; " +
         AUnread + " is not read";
}
