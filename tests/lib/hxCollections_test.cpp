/*
 * Tests the lookup3 hash against its published vectors and for dependence on the last byte, and
 * the list class: its duplicate rule and comparer, ForEach with its stop flag and result, comma
 * text, checked index access, sorting with binary search, and the notifications for added and
 * removed items.
 */
#include "hxCollections.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace {

// The test vectors published with lookup3.c.
struct HashCase {
  const char* Key;
  uint32_t InitVal;
  uint32_t Expected;
};

// Lets gtest name a failing parameter by its key and initial value.
void PrintTo(const HashCase& c, std::ostream* os) {
  *os << '"' << c.Key << "\" " << c.InitVal;
}

class HashLittleTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashLittleTest, MatchesPublishedVectors) {
  const HashCase& c = GetParam();
  EXPECT_EQ(hashlittle(c.Key, std::strlen(c.Key), c.InitVal), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lookup3, HashLittleTest,
    ::testing::Values(HashCase{"", 0, 0xdeadbeef}, HashCase{"", 0xdeadbeef, 0xbd5b7dde},
                      HashCase{"Four score and seven years ago", 0, 0x17770551},
                      HashCase{"Four score and seven years ago", 1, 0xcd628161}));

// Every tail length of the last block takes its own path; the hash must see every byte.
TEST(HashLittleTest, EveryLengthDependsOnItsLastByte) {
  std::string key(40, 'x');
  // Lengths 1 to 40 span several 12-byte blocks and reach every tail length from 1 to 12.
  for (size_t n = 1; n <= key.size(); ++n) {
    std::string other = key.substr(0, n);
    other.back() = 'y';
    EXPECT_NE(hashlittle(key.data(), n, 7), hashlittle(other.data(), n, 7)) << n;
  }
}

TEST(ThxListTest, IgnoreDuplicatesRulesAdd) {
  // The second argument turns the duplicate rule on; a refused Add returns -1 and adds nothing.
  ThxList<std::string> on(64, true);
  EXPECT_EQ(on.Add("a"), 0);
  EXPECT_EQ(on.Add("b"), 1);
  EXPECT_EQ(on.Add("a"), -1);
  EXPECT_EQ(on.Count(), 2);
  EXPECT_EQ(on.Add("A"), 2);  // exact comparison without a comparer

  ThxList<std::string> off(64, false);
  off.AddRange({"a", "b", "a"});
  EXPECT_EQ(off.Count(), 3);

  // Insert is not bound by the rule, and switching the rule does not check held items.
  on.Insert(0, "b");
  EXPECT_EQ(on.ToCommaText(), "b,a,b,A");
}

TEST(ThxListTest, ComparerDecidesEquality) {
  ThxList<std::string> list(
      [](const std::string& a, const std::string& b) { return platform::CompareText(a, b); }, 4,
      true);
  list.Add("Room1");
  // The comparer treats the text with changed case as equal, so Add refuses it, and IndexOf and
  // Remove find the first item; Remove returns the index it removed.
  EXPECT_EQ(list.Add("ROOM1"), -1);
  EXPECT_EQ(list.IndexOf("room1"), 0);
  EXPECT_EQ(list.Remove("rOOm1"), 0);
  EXPECT_EQ(list.Count(), 0);
}

TEST(ThxListTest, FromArrayKeepsFirstAppearances) {
  auto list = ThxList<int>::FromArray({5, 5, 7, 5});
  // Repeated 5s after the first are dropped, and the list keeps the duplicate rule on.
  EXPECT_EQ(list->ToArray(), (std::vector<int>{5, 7}));
  EXPECT_TRUE(list->GetIgnoreDuplicates());
}

TEST(ThxListTest, ForEachStopsAndReportsTheIndex) {
  auto list = ThxList<int>::FromArray({10, 11, 12, 13});
  int calls = 0;
  // Starts at index 0 and stops once the callback sets stop on 12: three calls, and the result is
  // the index of 12, which is 2.
  EXPECT_EQ(list->ForEach(0,
                          [&](IhxList<int>&, int item, bool& stop) {
                            ++calls;
                            stop = item == 12;
                          }),
            2);
  EXPECT_EQ(calls, 3);
  calls = 0;
  auto count = [&](IhxList<int>&, int, bool&) { ++calls; };
  // Starting at Count calls nothing and returns -1; starting at 1 runs 11, 12 and 13 to the end,
  // again -1, so calls ends at 3.
  EXPECT_EQ(list->ForEach(list->Count(), count), -1);
  EXPECT_EQ(list->ForEach(1, count), -1);
  EXPECT_EQ(calls, 3);
  // A negative start raises, while a start equal to Count, even 0 on an empty list, is allowed.
  EXPECT_THROW(list->ForEach(-1, count), EArgumentOutOfRangeException);
  EXPECT_EQ(ThxList<int>(0, false).ForEach(0, count), -1);
}

TEST(ThxListTest, ToCommaText) {
  EXPECT_EQ(ThxList<std::string>(0, false).ToCommaText(), "");
  ThxList<std::string> texts(0, false);
  texts.AddRange({"x", ""});
  // An empty item still gets its separator, which leaves a trailing comma.
  EXPECT_EQ(texts.ToCommaText(), "x,");
  ThxList<int> numbers(0, false);
  numbers.AddRange({3, -1, 2});
  EXPECT_EQ(numbers.ToCommaText(), "3,-1,2");
}

TEST(ThxListTest, CheckedAccessRaisesAndChangesNothing) {
  ThxList<int> list(0, false);
  EXPECT_THROW(list.Last(), EArgumentOutOfRangeException);
  list.Add(1);
  EXPECT_THROW(list.GetItems(1), EArgumentOutOfRangeException);
  EXPECT_THROW(list.Delete(-1), EArgumentOutOfRangeException);
  EXPECT_THROW(list.Insert(2, 5), EArgumentOutOfRangeException);
  EXPECT_EQ(list.ToArray(), std::vector<int>{1});
  // Insert accepts indices 0 to Count, and Count appends.
  list.Insert(1, 2);  // at the end is allowed
  EXPECT_EQ(list.Last(), 2);
}

TEST(ThxListTest, SortAndBinarySearch) {
  ThxList<int> list(0, false);
  list.AddRange({9, 3, 7});
  list.Sort();
  int index = -1;
  EXPECT_TRUE(list.BinarySearch(7, index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.BinarySearch(8, index));
  // A miss still sets index, to where 8 would be inserted: after 7, at index 2.
  EXPECT_EQ(index, 2);
  auto descending = [](const int& a, const int& b) { return b - a; };
  list.Sort(descending);
  EXPECT_EQ(list.ToArray(), (std::vector<int>{9, 7, 3}));
  // Searching a descending list needs the same comparer it was sorted with.
  EXPECT_TRUE(list.BinarySearch(3, index, descending));
  EXPECT_EQ(index, 2);
}

TEST(ThxListTest, NotifiesAddsAndRemovals) {
  ThxList<std::string> list(0, false);
  std::vector<std::string> events;
  list.SetOnNotify([&](const void* sender, const std::string& item, TCollectionNotification a) {
    EXPECT_EQ(sender, &list);
    events.push_back((a == TCollectionNotification::cnAdded ? "+" : "-") + item);
  });
  list.Add("a");
  list.Insert(0, "b");
  list.Remove("a");
  // Clear reports each item it still held as removed.
  list.Clear();
  EXPECT_EQ(events, (std::vector<std::string>{"+a", "+b", "-a", "-b"}));
}

}  // namespace
