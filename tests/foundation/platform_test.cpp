// The platform seam: overrides replace what they override, hand the rest to
// the platform they replaced, and put it back when they end.
#include "foundation/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/files.h"
#include "support/platform_override.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::pair<FileSystemChange, std::string>>& seen() {
  static std::vector<std::pair<FileSystemChange, std::string>> changes;
  return changes;
}

TEST(Platform, OverridesNestAndEndInReverseOrder) {
  Platform& system = platform();
  TempDir dir;
  const std::string made = dir.path() + "/made";
  seen().clear();
  {
    FileChangeWatch watch([](FileSystemChange change, const std::string& path) {
      seen().emplace_back(change, path);
    });
    {
      ClockOverride clock([] { return 1234u; }, nullptr);
      RefusingResolver resolver;
      // The clock and the resolver are replaced; the watch below them still
      // sees the change, and the monotonic clock is the system's.
      EXPECT_EQ(currentUnixTime(), 1234u);
      EXPECT_GT(nowNanoseconds(), 0);
      std::vector<uint32_t> addresses;
      EXPECT_EQ(platform().resolveHost("localhost", addresses), DnsResolutionState::HostNotFound);
      EXPECT_TRUE(addresses.empty());
      ASSERT_TRUE(createDirectories(made));
    }
    // The clock is back, the watch stays.
    EXPECT_GT(currentUnixTime(), 1700000000u);
    ASSERT_TRUE(syncDirectory(made));
    EXPECT_NE(&platform(), &system);
  }
  EXPECT_EQ(&platform(), &system);
  ASSERT_TRUE(createDirectories(made + "/unwatched"));
  const std::vector<std::pair<FileSystemChange, std::string>> expected = {
      {FileSystemChange::MakeDirectory, made}, {FileSystemChange::SyncDirectory, made}};
  EXPECT_EQ(seen(), expected);
}

TEST(Platform, ReplacingReturnsWhatWasInUseAndNullGivesTheSystemBack) {
  Platform& system = platform();
  ClockOverride clock([] { return 7u; }, nullptr);
  EXPECT_EQ(replacePlatformForTesting(nullptr), &clock);
  EXPECT_EQ(&platform(), &system);
  EXPECT_EQ(replacePlatformForTesting(&clock), &system);
  EXPECT_EQ(currentUnixTime(), 7u);
}

}  // namespace
