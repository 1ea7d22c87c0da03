/*
 * Checks that platform::NaturalCompare orders strings as a reader would: digit runs compare by
 * numeric value, letters compare without regard to case, and the sign of the result flips when the
 * two arguments swap. A table of pairs drives one parameterized test, and a second test uses the
 * function as a std::sort comparator.
 */
#include "platform/NaturalCompare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct OrderCase {
  const char* Left;
  const char* Right;
  int Sign;
};

// Lets GoogleTest print a failing pair as its two quoted strings.
void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << '"' << c.Left << "\" \"" << c.Right << '"';
}

class NaturalCompareTest : public ::testing::TestWithParam<OrderCase> {};

// NaturalCompare may return any magnitude, so each result is reduced to -1, 0 or 1 before it is
// compared.
int Sign(int v) {
  return (v > 0) - (v < 0);
}

TEST_P(NaturalCompareTest, OrdersAndMirrors) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(Sign(platform::NaturalCompare(c.Left, c.Right)), c.Sign);
  // Both argument orders are checked, so each pair appears only once in the table.
  EXPECT_EQ(Sign(platform::NaturalCompare(c.Right, c.Left)), -c.Sign);
}

// The pair of numbers past 64 bits shows that digit runs are compared without overflow. "a007b"
// sorting before "a7c" shows that leading zeros only break a tie when everything after them is
// equal.
INSTANTIATE_TEST_SUITE_P(
    Table, NaturalCompareTest,
    ::testing::Values(OrderCase{"10.0.0.9", "10.0.0.10", -1}, OrderCase{"a2", "a10", -1},
                      OrderCase{"Room", "room", 0}, OrderCase{"ROOM2", "room10", -1},
                      OrderCase{"\xC3\x84rger", "\xC3\xA4rger", 0},  // beyond ASCII
                      OrderCase{"abc", "abcd", -1}, OrderCase{"", "", 0}, OrderCase{"", "0", -1},
                      OrderCase{"x99999999999999999999", "x100000000000000000000", -1},
                      OrderCase{"a007", "a7", 1},  // equal numbers: leading zeros last
                      OrderCase{"a007b", "a7c", -1}, OrderCase{"1", "a", -1}));

TEST(NaturalCompareSortTest, SortsAddressesAsPeopleRead) {
  std::vector<std::string> v{"10.0.0.10", "abc", "10.0.0.2", "10.0.0.9", "2.0.0.1"};
  std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
    return platform::NaturalCompare(a, b) < 0;
  });
  EXPECT_EQ(v, (std::vector<std::string>{"2.0.0.1", "10.0.0.2", "10.0.0.9", "10.0.0.10", "abc"}));
}

}  // namespace
