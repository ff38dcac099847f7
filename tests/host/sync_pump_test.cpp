// The host's sync thread ends with the pump, whether or not it was stopped.

#include "tools/host/sync_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace trellishost {
namespace {

TEST(SyncPump, DestroyedRunningOrStoppedOrNeverStartedEndsCleanly) {
  std::mutex library;
  {
    SyncPump never(library, [](const StringArray&) {});
  }
  {
    SyncPump stopped(library, [](const StringArray&) {});
    stopped.start();
    stopped.stop();
  }
  {
    SyncPump running(library, [](const StringArray&) {});
    running.start();
  }
}

TEST(SyncPump, DestroyingLetsTheCallInProgressFinish) {
  std::mutex library;
  std::atomic<bool> entered{false}, finished{false};
  auto pump = std::make_unique<SyncPump>(library, [&](const StringArray&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  pump->start();
  pump->recordQueued();
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pump.reset();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace trellishost
