// Where passwords and keys live: memory from sodium_malloc, handed over
// whole by a move, wiped on release; ordinary memory with one warning when
// that allocation fails.
#include "foundation/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/log_capture.h"

using namespace trellis::foundation;

namespace {

TEST(SecretBytes, AMoveHandsTheOneBufferOverAndLeavesNothingBehind) {
  // A short text: a std::string would keep it in its own small buffer and
  // leave a copy there when moved.
  SecretBytes first = SecretBytes::fromText("pw");
  ASSERT_EQ(first.view(), "pw");
  EXPECT_TRUE(first.isGuarded());
  const uint8_t* buffer = first.data();
  SecretBytes second = std::move(first);
  EXPECT_EQ(second.data(), buffer);
  EXPECT_EQ(second.view(), "pw");
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): what a move leaves
  EXPECT_EQ(first.data(), nullptr);
  SecretBytes third;
  third = std::move(second);
  EXPECT_EQ(third.data(), buffer);
  SecretBytes copy = third.copy();
  EXPECT_NE(copy.data(), third.data());
  EXPECT_EQ(copy.view(), "pw");
  third.clear();
  EXPECT_TRUE(third.empty());
  EXPECT_TRUE(SecretBytes::fromText(nullptr).empty());
  EXPECT_TRUE(SecretBytes::fromText("").empty());
}

TEST(SecretBytes, WithoutSecureMemoryOrdinaryMemoryIsUsedAndOneWarningLogged) {
  LogCapture log;
  SecretBytes::failGuardedAllocationsForTesting(2);
  SecretBytes a = SecretBytes::fromText("password one");
  SecretBytes b = SecretBytes::fromText("password two");
  EXPECT_FALSE(a.isGuarded());
  EXPECT_FALSE(b.isGuarded());
  EXPECT_EQ(a.view(), "password one");
  EXPECT_EQ(b.view(), "password two");
  EXPECT_EQ(log.errors("Secure memory not available"), 1u);
  SecretBytes c = SecretBytes::fromText("password three");
  EXPECT_TRUE(c.isGuarded());
  EXPECT_EQ(log.errors(), 1u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("password"), std::string::npos);
}

TEST(SecretKey, StartsZeroHoldsAKeyAndIsWiped) {
  SecretKey key;
  EXPECT_TRUE(key.isZero());
  EXPECT_TRUE(key.isGuarded());
  Key value{};
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i + 1);
  key.set(value);
  EXPECT_FALSE(key.isZero());
  EXPECT_EQ(key.get(), value);
  key.wipe();
  EXPECT_TRUE(key.isZero());
}

}  // namespace
