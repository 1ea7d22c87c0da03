/*
 * Checks that FormatValue throws EConvertError for malformed specifiers and for arguments of the
 * wrong kind, and that valid formats unescape %%, accept an argument index, pad to a width on
 * either side and render %e with a signed three-digit exponent.
 */
#include "service/config/Sv2W.TextFormat.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Exception.h"

namespace {

TEST(TextFormat, BrokenFormatsRaiseAndNeverReachTheCLibrary) {
  for (const char* format : {"%", "%5", "%.2", "%d %d", "%1:d", "%p", "%99999d", "%*d"})
    EXPECT_THROW(FormatValue(format, int64_t{1}), EConvertError) << format;
  EXPECT_THROW(FormatValue("%s", int64_t{1}), EConvertError);
  EXPECT_THROW(FormatValue("%f", std::string("x")), EConvertError);
  EXPECT_EQ(FormatValue("100%% = %0:d", int64_t{-42}), "100% = -42");
  EXPECT_EQ(FormatValue("[%5d]", int64_t{42}), "[   42]");
  EXPECT_EQ(FormatValue("[%-5d]", int64_t{42}), "[42   ]");
  EXPECT_EQ(FormatValue("%e", 1234.5), "1.23450000000000E+003");
}

}  // namespace
