/*
 * Tests the six-bit text encoding and the password scrambling built on it: fixed input and output
 * pairs both programs must reproduce, round trips over many lengths and random keys, how decoding
 * treats characters outside its alphabet, and how the scramble key is read from its environment
 * variable or falls back to the default. The encoding turns each group of three bytes into four
 * characters, and a shorter last group into one character more than its bytes, with no padding.
 */
#include "lib/SimpleCryptUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "lib/ScrambleKey.h"
#include "platform/Codec.h"
#include "platform/Exception.h"

namespace {

TEST(SixBitTextTest, EncodesLowestBitsFirstWithoutPadding) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""}, {"a", "hB"}, {"ab", "hJG"}, {"abc", "hJ2Y"}, {"abcd", "hJ2YkB"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeSixBitText(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(DecodeSixBitText(c.text), c.bytes) << c.text;
  }
  // A trailing zero byte still adds its characters, so the length of the text depends only on the
  // byte count.
  EXPECT_EQ(EncodeSixBitText(std::string("\xFF\xFF\xFF\0", 4)), "////AA");
  EXPECT_EQ(EncodeSixBitGroup("ab"), "hJG");
  EXPECT_EQ(DecodeSixBitGroup("hJ2Y"), "abc");
}

TEST(SixBitTextTest, DecodingToleratesForeignText) {
  EXPECT_EQ(DecodeSixBitText("hJ2Yk"), "abc");  // a lone last character gives nothing
  EXPECT_EQ(DecodeSixBitText("h*"), "!");       // '*' counts as 0: 33
  EXPECT_EQ(DecodeSixBitText("****"), std::string(3, '\0'));
}

TEST(ScrambleTest, PinnedVectorsOfTheSharedConstants) {
  // Both programs must produce exactly these; a change here breaks every stored password.
  EXPECT_EQ(ScrambleText("Passw0rd!", kScrambleKeyDefault), "79nAitIGTFm/");
  EXPECT_EQ(ScrambleText("Gr\xC3\xBC\xC3\x9F"
                         "e \xE2\x82\xAC",
                         kScrambleKeyDefault),
            "spKN5E8WGWKz3XL");
  EXPECT_EQ(ScrambleText("Passw0rd!", 0x1234), "CtCIs/Ls25+w");
  EXPECT_EQ(UnscrambleText("79nAitIGTFm/", kScrambleKeyDefault), "Passw0rd!");
  EXPECT_EQ(ScrambleText("", kScrambleKeyDefault), "");
  EXPECT_EQ(UnscrambleText("", kScrambleKeyDefault), "");
}

TEST(ScrambleTest, RoundTripsEveryLengthUpTo65535Bytes) {
  // A fixed seed gives the same keys and bytes on every run, so a failure can be repeated.
  std::mt19937 random(42);
  auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s)
      c = static_cast<char>(random() & 0xFF);
    return s;
  };
  std::vector<size_t> lengths;
  // Lengths 0 to 64 cover each remainder by three many times; 65534 and 65535 reach the largest
  // length the test's name promises.
  for (size_t n = 0; n <= 64; ++n)
    lengths.push_back(n);
  lengths.insert(lengths.end(), {1000, 65534, 65535});
  for (size_t n : lengths) {
    uint16_t key = static_cast<uint16_t>(random());
    std::string bytes = randomBytes(n);
    std::string scrambled = ScrambleBytes(bytes, key);
    // Scrambling keeps the byte count, so the text length checked below follows from n alone.
    ASSERT_EQ(scrambled.size(), n);
    ASSERT_EQ(UnscrambleBytes(scrambled, key), bytes) << n;
    std::string text = EncodeSixBitText(scrambled);
    // Worked: n = 4 gives 4 * 1 + (1 + 1) = 6; n = 65535 divides by three evenly and gives 4 *
    // 21845 = 87380.
    ASSERT_EQ(text.size(), 4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1)) << n;
    ASSERT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
        std::string::npos);
    ASSERT_EQ(DecodeSixBitText(text), scrambled) << n;
  }
  // Texts with non-ASCII characters, the longest that fits 65535 UTF-8 bytes.
  std::string umlauts;
  // Two-byte characters are added while one more still fits, stopping at 32767 of them (65534
  // bytes); the one-byte x then makes exactly 65535.
  while (umlauts.size() + 2 <= 65535)
    umlauts += "\xC3\xA4";
  umlauts += "x";
  ASSERT_EQ(umlauts.size(), 65535u);
  for (const std::string& text :
       {std::string("p\xC3\xA4ss w\xE2\x82\xAC rd \xF0\x9F\x94\x91"), umlauts}) {
    EXPECT_EQ(UnscrambleText(ScrambleText(text, kScrambleKeyDefault), kScrambleKeyDefault), text);
  }
}

TEST(ScrambleTest, SharedPrefixesScrambleAlikeUpToTheirGroup) {
  std::string a = ScrambleText("secretA-1", kScrambleKeyDefault);
  std::string b = ScrambleText("secretB-1", kScrambleKeyDefault);
  // The first difference is byte 6, in the third group of three: two groups agree.
  EXPECT_EQ(a.substr(0, 8), b.substr(0, 8));
  // The third group, bytes 6 to 8, maps to characters 8 to 11, and there the two results part.
  EXPECT_NE(a.substr(8, 4), b.substr(8, 4));
  // Different keys scramble the same text differently.
  EXPECT_NE(ScrambleText("secret", 1), ScrambleText("secret", 2));
}

TEST(ScrambleTest, AWrongKeyGivesValidText) {
  std::string scrambled = ScrambleText("\xC3\xA4\xC3\xB6\xC3\xBC-password", 1);
  std::string garbled = UnscrambleText(scrambled, 2);
  EXPECT_NE(garbled, "\xC3\xA4\xC3\xB6\xC3\xBC-password");
  // Unscrambling with the wrong key, or text that was never scrambled, still returns valid UTF-8.
  EXPECT_TRUE(platform::IsValidUtf8(garbled));
  EXPECT_TRUE(platform::IsValidUtf8(UnscrambleText("not scrambled at all \xC3\xA4!", 7)));
}

TEST(ScrambleKeyTest, ComesFromTheEnvironmentOrTheDefault) {
  struct Case {
    const char* value;
    int key;  // -1: raises
  } cases[] = {{nullptr, kScrambleKeyDefault},
               {"", kScrambleKeyDefault},
               {"  ", kScrambleKeyDefault},
               {"0", 0},
               {"4660", 4660},
               {" 65535 ", 65535},
               {"0x1234", 0x1234},
               {"0XfFfF", 0xFFFF},
               {"65536", -1},
               {"0x10000", -1},
               {"-1", -1},
               {"+5", -1},
               {"12ab", -1},
               {"0x", -1},
               {"0x-1", -1},
               {"key", -1}};
  for (const auto& c : cases) {
    const char* label = c.value ? c.value : "(unset)";
    if (c.key < 0)
      EXPECT_THROW(ScrambleKeyFromText(c.value), EArgumentException) << label;
    else
      EXPECT_EQ(ScrambleKeyFromText(c.value), c.key) << label;
  }

  // The variable is saved and restored so later tests see the environment as it was; when it was
  // unset, the unsetenv above already leaves it that way.
  const char* old = std::getenv(kScrambleKeyVariable);
  std::string saved = old ? old : "";
  ::setenv(kScrambleKeyVariable, "0x1234", 1);
  EXPECT_EQ(ScrambleKey(), 0x1234);
  ::unsetenv(kScrambleKeyVariable);
  EXPECT_EQ(ScrambleKey(), kScrambleKeyDefault);
  if (old) ::setenv(kScrambleKeyVariable, saved.c_str(), 1);
}

}  // namespace
