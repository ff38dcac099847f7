// The content operations the crash harness kills, each with the store it
// starts from.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace crash {

// Every scenario's store lies in root + "/" + kAccount.
constexpr char kAccount[] = "acct";
// The wall clock while a fixture is built, and while the operation and every
// recovery run (three days later, so age rules have something to expire).
constexpr uint32_t kBuildSeconds = 1'700'000'000;
constexpr uint32_t kRunSeconds = kBuildSeconds + 3 * 86'400;

// What trellis_configure is given, in every process of the scenario.
struct StoreRules {
  std::vector<std::string> ageLabels;
  std::vector<int64_t> ageSeconds;
  std::vector<std::string> sizeLabels;
  int64_t maxOverallSize = int64_t{1} << 40;
  int64_t autoDownloadSizeLimit = 10'000;
};

struct Scenario {
  std::string name;
  StoreRules rules;
  // Files the fixture puts into the content folder that no row names
  // (relative to the database directory); they must stay untouched.
  std::set<std::string> dropped;
  // Builds the fixture under the root, on a configured store.
  std::function<void(const std::string& root)> build;
  // Reads what the operation needs from the fixture under the root (before
  // any kill point is armed) and returns the operation.
  std::function<std::function<void()>(const std::string& root)> prepare;
};

std::vector<Scenario> allScenarios();

// trellis_configure of the root with the scenario's rules.
void configureStore(const std::string& root, const StoreRules& rules);

}  // namespace crash
