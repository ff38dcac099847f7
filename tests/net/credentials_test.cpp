// The e-mail normalisation, the credential text and the LAN key derivation.
#include "net/auth/credentials.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/random.h"
#include "foundation/settings.h"
#include "net/net_service.h"

using namespace trellis::foundation;

namespace {

using trellisnet::makeCredential;
using trellisnet::NetService;
using trellisnet::normalizeEmail;
using trellisnet::parseCredential;

Key keyOfBytes(uint8_t first, uint8_t step) {
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i * step);
  return key;
}

TEST(NormalizeEmail, TrimsTheSixBlanksAndLowersAsciiCapitalsOnly) {
  const struct {
    std::string given;
    std::string expected;
  } cases[] = {
      {"user@example.com", "user@example.com"},
      {"  User@Example.COM\t\n", "user@example.com"},
      {"\f\r\v x@y.z \v\r\f", "x@y.z"},
      // Blanks inside are kept; so are other control characters at the ends.
      {" a b@c.d ", "a b@c.d"},
      {"\x01"
       "A@B.C\x1f",
       "\x01"
       "a@b.c\x1f"},
      // Non-breaking space (U+00A0) is not one of the six; capital A-umlaut
      // (U+00C4, bytes C3 84) is not ASCII and stays as it is.
      {"\xC2\xA0J\xC3\x84RGEN@X.DE\xC2\xA0", "\xC2\xA0j\xC3\x84rgen@x.de\xC2\xA0"},
      {"@[\\]^_`{|}~ AZ az 09", "@[\\]^_`{|}~ az az 09"},
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeEmail(c.given), c.expected) << c.given;
}

TEST(Credential, IsTheAccountKeyThenTheLanKeyInUppercaseHexadecimal) {
  const Key account = keyOfBytes(0x00, 1);
  const Key lan = keyOfBytes(0xA0, 3);
  const std::string credential = makeCredential(account, lan);
  ASSERT_EQ(credential.size(), trellisnet::kCredentialLength);
  EXPECT_EQ(credential.substr(0, 64), keyToHexString(account));
  EXPECT_EQ(credential.substr(64), keyToHexString(lan));
  EXPECT_EQ(credential.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(credential.substr(0, 8), "00010203");

  std::string lower = credential;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Key readAccount{}, readLan{};
  ASSERT_TRUE(parseCredential(lower, readAccount, readLan));
  EXPECT_EQ(readAccount, account);
  EXPECT_EQ(readLan, lan);
}

TEST(Credential, ParseRefusesAnythingButExactly128HexDigitsAndLeavesTheKeys) {
  const std::string good = makeCredential(keyOfBytes(1, 1), keyOfBytes(2, 1));
  std::string badInLanHalf = good;
  badInLanHalf.replace(100, 2, "gg");
  std::string badInAccountHalf = good;
  badInAccountHalf.replace(0, 2, "gg");
  std::string withBlank = good;
  withBlank[64] = ' ';
  const std::string cases[] = {good.substr(0, 127),  good + "0", badInLanHalf,
                               badInAccountHalf,     withBlank,  "",
                               std::string(128, 'g')};
  for (const std::string& text : cases) {
    Key account = keyOfBytes(9, 0), lan = keyOfBytes(7, 0);
    EXPECT_FALSE(parseCredential(text, account, lan)) << text;
    EXPECT_EQ(account, keyOfBytes(9, 0)) << text;
    EXPECT_EQ(lan, keyOfBytes(7, 0)) << text;
  }
  // An all-zero half still parses: refusing it is the background sign-in's.
  Key account{}, lan = keyOfBytes(1, 1);
  EXPECT_TRUE(parseCredential(makeCredential(keyOfBytes(3, 1), Key{}), account, lan));
  EXPECT_EQ(lan, Key{});
}

// Expected keys computed independently with Python:
//   hashlib.pbkdf2_hmac("sha256", hashlib.sha256(password).digest(),
//                       lan_salt + email + b"\0" + material, 20000, 32)
TEST(LanKey, MatchesAnIndependentDerivation) {
  if (std::string(settings::lanSalt()) != "trellis-lan-key-salt-v01") {
    GTEST_SKIP() << "the expected keys were computed with the default LAN salt";
  }
  Key ascending{};
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<uint8_t>(i);
  Key ones{};
  ones.fill(0xFF);
  Key fives{};
  fives.fill(0x5A);
  const struct {
    std::string email;
    std::string password;
    Key material;
    const char* expected;
  } cases[] = {
      {"user@example.com", "correct horse battery staple", ascending,
       "89D1ADAA773AE4B8F7B744D839961587711CAA11D3E3C2275FE89F1EEBCDE4D6"},
      // Given with blanks and capitals: the salt holds the normalised form.
      {"  User@Example.COM ", "correct horse battery staple", ascending,
       "89D1ADAA773AE4B8F7B744D839961587711CAA11D3E3C2275FE89F1EEBCDE4D6"},
      {"j\xC3\xBCrgen@example.de", "p\xC3\xA4ssw\xC3\xB6rd", ones,
       "41E61964732455B1E81179F232B5EED7E8937B1BA9CCD46ACA94E7788233DBB0"},
      {"a@b.c", "", fives, "7FF47BA1C8FF46EE62FACC19F531A007F7D4513C26AA2284D0D7C9757A5B6CD4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyToHexString(NetService::deriveLanKey(c.email, c.password, c.material)), c.expected)
        << c.email;
  }
  // The password is used exactly as given.
  EXPECT_NE(NetService::deriveLanKey("a@b.c", " ", fives),
            NetService::deriveLanKey("a@b.c", "", fives));
}

}  // namespace
