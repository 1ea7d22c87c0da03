/*
 * Checks that FoldCase gives one form for both cases of ASCII, Latin and Cyrillic letters, keeps
 * different letters apart, and folds empty to empty.
 */
#include <gtest/gtest.h>

#include "platform/Text.h"

using platform::FoldCase;

TEST(FoldCaseTest, FoldsBeyondAscii) {
  EXPECT_EQ(FoldCase("Room A"), FoldCase("ROOM a"));
  EXPECT_EQ(FoldCase("\xC3\x84rger"), FoldCase("\xC3\xA4RGER"));                // Ärger
  EXPECT_EQ(FoldCase("\xD0\x9C\xD0\x98\xD0\xA0"), "\xD0\xBC\xD0\xB8\xD1\x80");  // МИР
  EXPECT_NE(FoldCase("a"), FoldCase("b"));
  EXPECT_EQ(FoldCase(""), "");
  EXPECT_EQ(FoldCase("a\xFF"), "a\xEF\xBF\xBD");
}
