#include "foundation/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace trellis::foundation;

namespace {

std::string hex(const Key& key) { return keyToHexString(key); }

TEST(Crypto, LibsodiumIsInitialisedWhileTheLibraryLoads) {
  // 1: already initialised (0 would mean this call did it).
  EXPECT_EQ(sodium_init(), 1);
}

TEST(Nonce, LayoutAndAccessors) {
  uint8_t id[16];
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  const Nonce nonce = makeNonce(id, 1);
  for (int i = 16; i < 23; ++i) EXPECT_EQ(nonce[i], 0);
  EXPECT_EQ(nonce[23], 1);
  EXPECT_EQ(nonceCounter(nonce.data()), 1u);
  const auto back = nonceId(nonce.data());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), id));
  EXPECT_EQ(nonceCounter(makeNonce(id, 0xFFFFFFFFFFFFFFFFull).data()), 0xFFFFFFFFFFFFFFFFull);
}

// Expected keys: standard PBKDF2-HMAC-SHA-256 (32-byte output) applied to the
// SHA-256 digest of the password, computed independently with Python's hashlib.
TEST(Pbkdf2, MatchesPbkdf2OverThePasswordDigest) {
  struct Case {
    std::string password, salt;
    int32_t iterations;
    const char* expected;
  };
  const Case cases[] = {
      {"password", "salt", 1, "E6E9359BC10B112509270BDAD066FAD7EA139322D67C1C3BA88C343D5194A634"},
      {"password", "salt", 2, "E4F4BF81E194BE902DD2AADB2112B24599DAC7FA9D3D051B7FA5B380D5A8E5B3"},
      {"password", "salt", 4096,
       "C82E2BCC1D562491E9CAFE01CDDD4671224D1DB28F02C4D53234246C0508AAD8"},
      {"", "trellis-lan-key-salt-v01", 1000,
       "5061D15A7D110368A24F3CE78423CA2B767459D1468BA8FCE681B60AC57860B3"},
      {std::string("p\0w", 3), "", 3,
       "DB6D5359BF2AF7CAAB438ACEE90B7EBD2344AC681432A870CECAF268E18D681A"},
      // Zero or negative counts give the first block alone.
      {"password", "salt", 0, "E6E9359BC10B112509270BDAD066FAD7EA139322D67C1C3BA88C343D5194A634"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(pbkdf2HmacSha256({c.password, c.salt, c.iterations})), c.expected)
        << c.iterations;
  }
}

TEST(Pbkdf2, DiffersFromStandardPbkdf2OverTheRawPassword) {
  // PBKDF2-HMAC-SHA-256("password", "salt", 1, 32) of RFC 7914's vectors.
  EXPECT_NE(hex(pbkdf2HmacSha256({"password", "salt", 1})),
            "120FB6CFFCF8B32C43E7225256C4F837A86548C92CCC35480805987CB70BE17B");
}

}  // namespace
