/*
 * Runs FileHandle against real files in a temporary directory. The tests open, write, seek and
 * read through the handle, then look at the descriptor with fcntl or read the file back by path to
 * confirm the effect. A failed open shows as an empty handle and one log line, while a bad seek
 * origin throws. The last two tests cover ownership: after a close or a move, one handle at most
 * may close a given descriptor.
 */
#include "foundation/file_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace trellis::foundation;

namespace {

TEST(FileHandle, MissingFileLogsOneLineAndYieldsAnEmptyHandle) {
  TempDir tmp;
  LogCapture log;
  const std::string missing = tmp / "missing";
  FileHandle handle = FileHandle::openRead(missing);
  EXPECT_FALSE(handle.isOpen());
  EXPECT_EQ(handle.fd(), -1);
  EXPECT_EQ(handle.path(), "");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The line carries the path, the system's text and the errno value; ENOENT is 2.
  EXPECT_EQ(lines[0].text, "Error during open (" + missing + "): No such file or directory (2)");
  char byte;
  // Reading from an empty handle reports an error and does not crash.
  EXPECT_LT(handle.read(&byte, 1), 0);
}

TEST(FileHandle, WriteSeekReadAndExclusiveCreate) {
  TempDir tmp;
  const std::string path = tmp / "f";
  {
    FileHandle out = FileHandle::openReadWrite(path, true, true, 0600);
    ASSERT_TRUE(out.isOpen());
    EXPECT_EQ(out.write("hello world", 11), 11);
    // Offset 6 is the "w" of "hello world", which leaves 5 of its 11 bytes to read.
    ASSERT_TRUE(out.seek(6, SeekOrigin::Begin));
    char buffer[16] = {0};
    EXPECT_EQ(out.read(buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "world");
    // Zero means end of file, as opposed to the negative result of a failed read.
    EXPECT_EQ(out.read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(out.fsync());
    EXPECT_THROW(out.seek(0, static_cast<SeekOrigin>(3)), std::invalid_argument);
    EXPECT_EQ(out.read(buffer, 1), 0);  // the bad origin did not move the position
  }
  LogCapture log;
  // The file exists by now, so the same exclusive create has to fail.
  FileHandle again = FileHandle::openReadWrite(path, true, true, 0600);
  EXPECT_FALSE(again.isOpen());
  EXPECT_EQ(log.errors("Error during open"), 1u);

  FileHandle append = FileHandle::openWrite(path, false, false, true, 0);
  ASSERT_TRUE(append.isOpen());
  EXPECT_EQ(append.write("!", 1), 1);
  append.close();
  // Had the append handle started at offset 0, the "!" would have replaced the "h".
  EXPECT_EQ(readWholeFile(path), "hello world!");
  // Descriptors are not inherited by child processes.
  FileHandle read = FileHandle::openRead(path);
  EXPECT_TRUE(::fcntl(read.fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(FileHandle, CloseThenReopenThenDestroyLeavesTheNewDescriptorAlone) {
  TempDir tmp;
  const std::string a = tmp.write("a", "aaa");
  const std::string b = tmp.write("b", "bbb");
  auto first = std::make_unique<FileHandle>(FileHandle::openRead(a));
  ASSERT_TRUE(first->close());
  EXPECT_FALSE(first->isOpen());
  // The system hands out the lowest free number: very likely the one just freed.
  FileHandle second = FileHandle::openRead(b);
  // If the destructor closed its old number again, it would close the file that second has just
  // opened, and the read below would fail.
  first.reset();
  char buffer[4] = {0};
  EXPECT_EQ(second.read(buffer, 3), 3);
  EXPECT_STREQ(buffer, "bbb");
}

TEST(FileHandle, MoveAssignmentClosesTheTargetAndEmptiesTheSource) {
  TempDir tmp;
  const std::string a = tmp.write("a", "aaa");
  const std::string b = tmp.write("b", "bbb");
  FileHandle target = FileHandle::openRead(a);
  // Noted before the move, since the target has another descriptor afterwards.
  const int oldFd = target.fd();
  FileHandle source = FileHandle::openRead(b);
  target = std::move(source);
  EXPECT_EQ(::fcntl(oldFd, F_GETFD), -1);  // closed
  EXPECT_EQ(target.path(), b);
  EXPECT_FALSE(source.isOpen());
  EXPECT_EQ(source.path(), "");
  char buffer[4] = {0};
  EXPECT_EQ(target.read(buffer, 3), 3);
  EXPECT_STREQ(buffer, "bbb");
}

}  // namespace
