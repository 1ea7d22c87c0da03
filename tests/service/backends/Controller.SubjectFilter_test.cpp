/*
 * Checks RemoveAllOccurrences against a table of cases, then that TSubjectFilter ignores a subject
 * holding any of its words and cuts its removal words in the order given.
 */
#include "service/backends/Controller.SubjectFilter.h"

#include <gtest/gtest.h>

namespace {

struct RemoveCase {
  const char* text;
  const char* word;
  bool ignoreCase;
  const char* expected;
};

class RemoveAllOccurrencesTest : public testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveAllOccurrencesTest, CutsEveryOccurrence) {
  const auto& c = GetParam();
  EXPECT_EQ(RemoveAllOccurrences(c.text, c.word, c.ignoreCase), c.expected);
}

// Matches are cut left to right without overlap: "aaaa" minus "aa" leaves "", and "aaa" leaves
// "a". An empty word leaves the text as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoveAllOccurrencesTest,
    testing::Values(RemoveCase{"[Ext] Board [ext]", "[ext]", true, " Board "},
                    RemoveCase{"[Ext] Board [ext]", "[ext]", false, "[Ext] Board "},
                    RemoveCase{"aaaa", "aa", true, ""}, RemoveCase{"aaa", "aa", true, "a"},
                    RemoveCase{"Übung ÜBUNG übung", "übung", true, "  "},
                    RemoveCase{"Straße", "SSE", true, "Straße"},  // no folding across lengths
                    RemoveCase{"no match", "xyz", true, "no match"},
                    RemoveCase{"abc", "", true, "abc"},
                    RemoveCase{"a\xff"
                               "b\xffz",
                               "\xff"
                               "B",
                               true, "a\xffz"}));

TEST(SubjectFilter, IgnoresOnAnyWordAndRespectsCase) {
  // The empty word must not match every subject, so "Board" stays.
  const TSubjectFilter loose({"cancel", ""}, {}, false);
  EXPECT_TRUE(loose.Ignores("CANCELLED: Board"));
  EXPECT_FALSE(loose.Ignores("Board"));
  // With the third argument true, case counts: "CANCELLED" no longer holds "cancel".
  const TSubjectFilter strict({"cancel"}, {}, true);
  EXPECT_FALSE(strict.Ignores("CANCELLED: Board"));
  EXPECT_TRUE(strict.Ignores("cancelled"));
  EXPECT_TRUE(TSubjectFilter().Empty());
}

TEST(SubjectFilter, RemovesWordsInOrder) {
  // The second word only appears once the first has been cut out.
  const TSubjectFilter f({}, {"x", "ab"}, false);
  // Cutting "x" from "aXb Team" ignores case and leaves "ab Team", and "ab" then leaves " Team".
  EXPECT_EQ(f.RemoveWords("aXb Team"), " Team");
  EXPECT_EQ(f.RemoveWords("x"), "");
}

}  // namespace
