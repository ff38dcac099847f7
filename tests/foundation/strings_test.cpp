/*
 * Checks the text helpers on inputs chosen around their limits: printf-style formatting, UTF-8 and
 * UTF-16 conversion, system error texts, hexadecimal digits, word splitting and upper-casing. The
 * functions are called directly and share no state, so the tests can run in any order. Failed
 * conversions give a fixed error text in place of the result and do not throw.
 */
#include "foundation/strings.h"

#include <gtest/gtest.h>

#include "foundation/words.h"

using namespace trellis::foundation;

namespace {

TEST(FormatString, ProducesExactlyTheFormattedCharactersAtAnyLength) {
  // 1023 characters and their terminator take 1024 bytes; the lengths on either side find an error
  // of one at that limit.
  for (size_t length : {0u, 1u, 1023u, 1024u, 1025u, 5000u, 100000u}) {
    const std::string expected(length, 'x');
    const std::string result = formatString("%s", expected.c_str());
    EXPECT_EQ(result.size(), length);
    EXPECT_EQ(result, expected) << "length " << length;
  }
  EXPECT_EQ(formatString("%s: %s (%d)", "a", "b", -3), "a: b (-3)");
  // A prefix before a long argument crosses the stack buffer's end.
  const std::string tail(1020, 'y');
  // 5 + 1020 = 1025 characters.
  EXPECT_EQ(formatString("abcde%s", tail.c_str()), "abcde" + tail);
}

TEST(Utf, RoundTripAndErrorTexts) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
  const std::u16string wide = utf8ToUtf16(text);
  // One unit each for the first three characters and a surrogate pair for the emoji, which makes
  // 5.
  ASSERT_EQ(wide.size(), 5u);
  EXPECT_EQ(wide[1], 0x00E9);
  EXPECT_EQ(wide[2], 0x20AC);
  // U+1F600 less 0x10000 is 0xF600; its top ten bits, 0x3D, added to 0xD800 give the high
  // surrogate.
  EXPECT_EQ(wide[3], 0xD83D);
  EXPECT_EQ(utf16ToUtf8(wide.c_str()), text);

  // A lead byte with nothing after it.
  EXPECT_EQ(utf8ToUtf16("\xC3"), u"(error utf8->utf16)");
  EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"(error utf8->utf16)");  // overlong "/"
  const char16_t lone[] = {u'a', 0xDC00, 0};
  // One unpaired surrogate replaces the whole result; the valid "a" before it is not kept.
  EXPECT_EQ(utf16ToUtf8(lone), "(error utf16->utf8)");
}

TEST(ErrorText, KnownAndUnknownCodes) {
  EXPECT_EQ(systemErrorText(2), "No such file or directory");
  EXPECT_FALSE(systemErrorText(999999).empty());
}

TEST(HexDigitValue, DigitsOfEitherCaseAndNothingBesideThem) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (size_t i = 0; i < digits.size(); ++i) {
    // Positions 16 to 21 are "A" to "F", and taking off 6 gives 10 to 15.
    EXPECT_EQ(hexDigitValue(digits[i]), i < 16 ? static_cast<int>(i) : static_cast<int>(i) - 6)
        << digits[i];
  }
  // Mostly the direct neighbours of the three digit ranges. The length of 10 keeps the null byte
  // and the 0xFF behind it.
  for (const char c : std::string("/:@G`g %\0\xFF", 10)) EXPECT_EQ(hexDigitValue(c), -1) << c;
  EXPECT_EQ(std::string(kUpperHexDigits), "0123456789ABCDEF");
}

TEST(SplitWords, RunsOfBlanksSeparateAndQuotesKeepThemWhenAsked) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* line;
    Words plain;
    Words quoted;
  };
  // With Keep, quotes group and are then removed: an empty pair gives an empty word, quotes inside
  // a word join its parts, and an unclosed quote runs to the end with its blanks. Without it they
  // are ordinary characters.
  const Case cases[] = {
      {"", {}, {}},
      {" \t\r\n\v\f", {}, {}},
      {"  a \t b\n", {"a", "b"}, {"a", "b"}},
      {"6 0.52 0.58 1/389 12\n",
       {"6", "0.52", "0.58", "1/389", "12"},
       {"6", "0.52", "0.58", "1/389", "12"}},
      {"add \"a b\" c", {"add", "\"a", "b\"", "c"}, {"add", "a b", "c"}},
      {"x \"\" y", {"x", "\"\"", "y"}, {"x", "", "y"}},
      {"a\"b c\"d", {"a\"b", "c\"d"}, {"ab cd"}},
      {"say \"open  end", {"say", "\"open", "end"}, {"say", "open  end"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitWords(c.line), c.plain) << c.line;
    EXPECT_EQ(splitWords(c.line, WordQuotes::Keep), c.quoted) << c.line;
  }
}

TEST(AsciiUpper, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(asciiUpper("abz AZ 09 \xC3\xA9"), "ABZ AZ 09 \xC3\xA9");
}

}  // namespace
