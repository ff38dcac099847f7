// WriteBehind: chunks written in order by the worker, what finish() and
// cancel() leave, and a failed write.
#include "net/write_behind.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace trellisnet {
namespace {

// Bytes that differ from position to position, so a chunk out of order or
// written twice shows.
std::string pattern(size_t size, size_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) % 251);
  return bytes;
}

FileHandle openNew(const std::string& path) {
  return FileHandle::openWrite(path, true, true, false, 0600);
}

// Appends `bytes` in pieces of `piece` bytes.
bool appendInPieces(WriteBehind& writer, const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (!writer.append(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n)) return false;
  }
  return true;
}

TEST(WriteBehindTest, FilesOfManyChunksArriveWholeAndInOrder) {
  TempDir dir;
  WriteBehind writer;
  // More chunks than the queue holds, in pieces that straddle chunk ends;
  // then a second file through the same writer, and one that fits a chunk.
  const size_t sizes[] = {WriteBehind::kChunkBytes * (WriteBehind::kDepth + 3) + 12345,
                          3 * WriteBehind::kChunkBytes, 10};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string path = dir / ("file" + std::to_string(i));
    FileHandle file = openNew(path);
    ASSERT_TRUE(file.isOpen());
    writer.start(file);
    EXPECT_TRUE(writer.active());
    const std::string bytes = pattern(sizes[i], i);
    ASSERT_TRUE(appendInPieces(writer, bytes, 64996));
    EXPECT_EQ(writer.finish(), std::nullopt);
    EXPECT_FALSE(writer.active());
    file.close();
    EXPECT_TRUE(readWholeFile(path) == bytes) << sizes[i];
  }
}

TEST(WriteBehindTest, CancelWritesNothingMoreAndTheWriterCanStartAgain) {
  TempDir dir;
  WriteBehind writer;
  FileHandle dropped = openNew(dir / "dropped");
  writer.start(dropped);
  ASSERT_TRUE(appendInPieces(writer, pattern(5 * WriteBehind::kChunkBytes + 7, 1), 65000));
  writer.cancel();
  EXPECT_FALSE(writer.active());
  const size_t size = readWholeFile(dir / "dropped").size();
  // Only whole chunks handed over before the cancel can have been written.
  EXPECT_EQ(size % WriteBehind::kChunkBytes, 0u);
  EXPECT_LE(size, 5 * WriteBehind::kChunkBytes);

  FileHandle next = openNew(dir / "next");
  writer.start(next);
  const std::string bytes = pattern(2 * WriteBehind::kChunkBytes + 1, 2);
  ASSERT_TRUE(appendInPieces(writer, bytes, 4096));
  EXPECT_EQ(writer.finish(), std::nullopt);
  next.close();
  EXPECT_TRUE(readWholeFile(dir / "next") == bytes);
}

// Writes past the file size limit fail with EFBIG (the signal is ignored):
// finish() tells how many bytes were written, and once the failure is seen
// appends are refused.
TEST(WriteBehindTest, AFailedWriteStopsTheFileAndTellsWhere) {
  TempDir dir;
  LogCapture log;
  WriteBehind writer;
  FileHandle file = openNew(dir / "limited");
  const size_t limit = 2 * WriteBehind::kChunkBytes + 100;
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = limit;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  writer.start(file);
  bool refused = false;
  for (size_t i = 0; i < 40 && !refused; ++i) {
    refused = !appendInPieces(writer, pattern(WriteBehind::kChunkBytes, i), 65000);
  }
  const std::optional<int64_t> failedAt = writer.finish();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_TRUE(refused);  // 40 chunks are more than the queue holds
  ASSERT_TRUE(failedAt.has_value());
  EXPECT_EQ(*failedAt, static_cast<int64_t>(limit));
  EXPECT_EQ(log.errors("Error during write"), 1u);
  EXPECT_FALSE(writer.active());
}

}  // namespace
}  // namespace trellisnet
