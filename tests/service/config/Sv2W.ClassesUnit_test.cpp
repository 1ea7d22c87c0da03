/*
 * Tests the two list types. TKeyValueList keeps insertion order and repeated keys, returns each
 * new entry's index and sorts by key ignoring case. TTextList refuses empty texts and texts that
 * are equal ignoring case, including non-ASCII letters: a refused add returns -1 for an empty text
 * or the index of the existing equal entry.
 */
#include "service/config/Sv2W.ClassesUnit.h"

#include <gtest/gtest.h>

#include "platform/Exception.h"

namespace {

std::string Keys(const IKeyValueList& list) {
  std::string keys;
  for (const auto& pair : list)
    keys += pair.Key + "=" + pair.Value + " ";
  return keys;
}

TEST(KeyValueListTest, KeepsOrderAndRepeatsAndSortsIgnoringCase) {
  TKeyValueList list;
  EXPECT_EQ(list.Add("b", "1"), 0);
  EXPECT_EQ(list.Add("A", "2"), 1);
  EXPECT_EQ(list.Add("B", "3"), 2);
  EXPECT_EQ(list.Add("a", "4"), 3);
  EXPECT_EQ(Keys(list), "b=1 A=2 B=3 a=4 ");
  list.Sort();
  // Keys that are equal ignoring case keep their insertion order in both directions ("A" before
  // "a", "b" before "B"), so the sort is stable.
  EXPECT_EQ(Keys(list), "A=2 a=4 b=1 B=3 ");
  list.SortDesc();
  EXPECT_EQ(Keys(list), "b=1 B=3 A=2 a=4 ");
}

TEST(TextListTest, AddSkipsEmptyAndEqualTextsIgnoringCase) {
  std::shared_ptr<ITextList> list = TTextList::Construct();
  EXPECT_EQ(list->Add("Line"), 0);
  // An empty text returns -1. A duplicate returns the index of the entry it matches, 0 for "LINE".
  EXPECT_EQ(list->Add(""), -1);
  EXPECT_EQ(list->Add("LINE"), 0);
  EXPECT_EQ(list->Add("\xC3\x84nderung"), 1);  // Änderung
  EXPECT_EQ(list->Add("\xC3\xA4NDERUNG"), 1);
  list->AddRange({"x", "", "X", "it's"});
  EXPECT_EQ(list->Count(), 4);
  EXPECT_EQ(list->GetItem(0), "Line");
  EXPECT_EQ(list->ToArray(), (std::vector<std::string>{"Line", "\xC3\x84nderung", "x", "it's"}));
  // Each item is wrapped in single quotes, and a quote inside an item is doubled.
  EXPECT_EQ(list->ToCommaText(), "'Line','\xC3\x84nderung','x','it''s'");
  EXPECT_THROW(list->GetItem(4), EArgumentOutOfRangeException);
  EXPECT_THROW(list->GetItem(-1), EArgumentOutOfRangeException);
  int seen = 0;
  for (const std::string& item : *list)
    seen += item.empty() ? 0 : 1;
  EXPECT_EQ(seen, 4);

  list->Clear();
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(list->ToCommaText(), "");
  EXPECT_EQ(list->Add("line"), 0);
}

}  // namespace
