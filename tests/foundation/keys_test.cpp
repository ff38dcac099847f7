/*
 * Covers the hexadecimal text of ids and keys, the random source behind them and the big-endian
 * helpers. Valid values go to text and back, and malformed key texts must throw with a message
 * that tells a wrong length from a wrong character. Random output cannot be compared with fixed
 * values, so those tests look at form, at distinctness and at whether the whole buffer is written.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "foundation/bytes.h"
#include "foundation/random.h"

using namespace trellis::foundation;

namespace {

TEST(Id128, HexTextIsUppercaseInByteOrder) {
  Id128 id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(toHexString(id), "000102030405060708090A0B0C0D0E0F");
  id.fill(0xAB);
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "AB";
  EXPECT_EQ(toHexString(id), expected);
}

TEST(Random, IdsAreFreshAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newRandomId();
    // Two digits for each of 16 bytes.
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    seen.insert(id);
  }
  // Among 100 random 128-bit values a repeat is so unlikely that one means a broken source.
  EXPECT_EQ(seen.size(), 100u);
  // Odd lengths are filled completely too.
  uint8_t buffer[7] = {0};
  bool anyNonZero = false;
  // The last byte is rightly zero once in 256 fills, so one zero proves nothing; eight in a row
  // have a chance of 1 in 2^64.
  for (int tries = 0; tries < 8 && !anyNonZero; ++tries) {
    fillRandomBytes(buffer, 7);
    anyNonZero = buffer[6] != 0;
  }
  EXPECT_TRUE(anyNonZero);
}

TEST(KeyText, RoundTripsInEitherCase) {
  Key zero{};
  EXPECT_EQ(keyToHexString(zero), std::string(64, '0'));
  const Key key = randomBytes32();
  const std::string text = keyToHexString(key);
  EXPECT_EQ(keyFromHexString(text.c_str()), key);
  std::string lower = text;
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(keyFromHexString(lower.c_str()), key);
}

TEST(KeyText, RejectsMalformedTexts) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::string good(64, 'a');
  // The texts of wrong length hold valid digits, and those with wrong characters are exactly 64
  // long, so each case can fail one check only.
  const Case cases[] = {
      {std::string(63, '0'), "Unexpected string length"},
      {std::string(65, '0'), "Unexpected string length"},
      {"", "Unexpected string length"},
      {"gg" + good.substr(2), "Unexpected string value"},
      {good.substr(0, 62) + "0g", "Unexpected string value"},
      {" 1" + good.substr(2), "Unexpected string value"},  // sscanf would skip the blank
      {"+1" + good.substr(2), "Unexpected string value"},  // or take a sign
      {"0x" + good.substr(2), "Unexpected string value"},
  };
  for (const Case& c : cases) {
    try {
      keyFromHexString(c.text.c_str());
      // Reached only when nothing was thrown.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(BigEndian, ReadsAndWrites) {
  const uint8_t bytes[] = {0x00, 0x00, 0x07, 0xD2};
  // 0x07D2 is 7 * 256 + 210 = 2002.
  EXPECT_EQ(readBigEndian32(bytes), 2002u);
  uint8_t out[8];
  writeBigEndian64(out, 0x0102030405060708ull);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[7], 8);
  EXPECT_EQ(readBigEndian64(out), 0x0102030405060708ull);
}

}  // namespace
