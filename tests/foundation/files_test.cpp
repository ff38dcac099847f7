/*
 * Checks the path helpers on plain strings and the file operations on a temporary directory.
 * Results are confirmed by reading contents back or asking for the status, so a true return alone
 * does not pass. Much of the file is about refusals: an existing target, a missing source, a
 * directory where a file is expected, or a special file that would block or never end.
 */
#include "foundation/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

using namespace trellis::foundation;

namespace {

TEST(Paths, ParentDirectoryAndAppend) {
  struct Case {
    const char* path;
    const char* parent;
  };
  // A forward slash decides where there is one: "x\a/b\c" is cut at the slash although a backslash
  // follows it. The backslash separates only in a path without slashes. A file directly under the
  // root gives an empty parent, not "/".
  const Case cases[] = {
      {"x\\a/b\\c", "x\\a"}, {"dir/file", "dir"}, {"a\\b", "a"}, {"file", ""}, {"/top", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parentDirectory(c.path), c.parent) << c.path;

  std::string base = "dir/";
  appendPathComponent(base, "x");
  EXPECT_EQ(base, "dir/x");
  base = "dir";
  appendPathComponent(base, "x");
  EXPECT_EQ(base, "dir/x");
  base = "";
  appendPathComponent(base, "x");
  // An empty base gets no separator, which would turn a relative path into an absolute one.
  EXPECT_EQ(base, "x");
}

TEST(Files, CreateDirectoriesMakesParentsAndAcceptsExistingThings) {
  TempDir tmp;
  EXPECT_TRUE(createDirectories(tmp / "a/b/c"));
  FileStatus st{};
  ASSERT_TRUE(getFileStatus(tmp / "a/b/c", st));
  EXPECT_EQ(st.isDirectory, 1);
  const std::string file = tmp.write("plain", "x");
  EXPECT_TRUE(createDirectories(file));  // something is there: nothing is created
  ASSERT_TRUE(getFileStatus(file, st));
  EXPECT_EQ(st.isDirectory, 0);
  // A regular file cannot be the parent of a directory.
  EXPECT_FALSE(createDirectories(file + "/below"));
}

TEST(Files, MoveNeverReplacesButMoveReplacingDoes) {
  TempDir tmp;
  const std::string a = tmp.write("a", "first");
  const std::string b = tmp.write("b", "second");
  EXPECT_FALSE(moveFile(a, b));
  EXPECT_EQ(readWholeFile(a), "first");
  EXPECT_EQ(readWholeFile(b), "second");

  EXPECT_TRUE(moveFile(a, tmp / "new/dir/a"));  // creates the parent
  EXPECT_EQ(readWholeFile(tmp / "new/dir/a"), "first");
  EXPECT_TRUE(moveFileReplacing(tmp / "new/dir/a", b));
  EXPECT_EQ(readWholeFile(b), "first");
  // The replacing move creates a missing parent too: "other" does not exist before this line.
  EXPECT_TRUE(moveFileReplacing(b, tmp / "other/b"));
  EXPECT_FALSE(moveFile(tmp / "missing", tmp / "c"));
}

TEST(Files, DeleteRemovesFilesOnly) {
  TempDir tmp;
  const std::string a = tmp.write("a", "x");
  EXPECT_TRUE(deleteFile(a));
  EXPECT_FALSE(deleteFile(a));
  ASSERT_TRUE(createDirectories(tmp / "d"));
  EXPECT_FALSE(deleteFile(tmp / "d"));
}

TEST(Files, StatusOfLargeSparseFileAndTimesPast2038) {
  TempDir tmp;
  const std::string path = tmp.write("big", "");
  // 5 << 30 is 5368709120 bytes, which cut to 32 bits would read as 1 GiB. Truncating upwards
  // leaves a hole, so the file takes hardly any disk space.
  ASSERT_EQ(::truncate(path.c_str(), int64_t{5} << 30), 0);
  // The access time is left alone; the modification time becomes 2147483648 + 12345 = 2147495993,
  // which is negative as a signed 32-bit number.
  const timespec times[2] = {{0, UTIME_OMIT}, {int64_t{1} << 31 | 12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  FileStatus st{};
  ASSERT_TRUE(getFileStatus(path, st));
  EXPECT_EQ(st.size, int64_t{5} << 30);
  EXPECT_EQ(st.mtime, (1u << 31) | 12345u);
  // Widened before the multiplication, since the product in milliseconds does not fit in 32 bits.
  EXPECT_EQ(int64_t{st.mtime} * 1000, (int64_t{1} << 31 | 12345) * 1000);

  // Marker values: a failed call must leave the caller's structure as it was.
  FileStatus untouched{7, 8, 9};
  EXPECT_FALSE(getFileStatus(tmp / "missing", untouched));
  EXPECT_EQ(untouched.isDirectory, 7);
  EXPECT_EQ(untouched.size, 8);
  EXPECT_EQ(untouched.mtime, 9u);
  EXPECT_TRUE(isRegularFile(path));
  EXPECT_FALSE(isRegularFile(tmp.path()));
  ASSERT_EQ(::symlink(path.c_str(), (tmp / "link").c_str()), 0);
  // The link is judged itself, not the regular file it points to.
  EXPECT_FALSE(isRegularFile(tmp / "link"));
}

TEST(Files, ContainsTextLineByLine) {
  TempDir tmp;
  struct Case {
    std::string contents, needle;
    bool found;
  };
  const Case cases[] = {
      {"say hello\n", "HELLO", true},
      {"first\r\nsay hello\r\n", "HELLO", true},
      {"line one\r\n", "ONE\r", false},    // the carriage return is dropped
      {"no newline at end", "END", true},  // the last line counts
      {"hel\nlo\n", "HELLO", false},       // never across lines
      {"caf\xC3\xA9 ol\xC3\xA9", "CAF\xC3\xA9", true},
      {"caf\xC3\xA9", "CAF\xC3\x89", false},  // only a-z are upper-cased
      {"anything", "", true},
      {"", "", false},
      {"ab\ncd\n", "CD", true},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.write("t.txt", c.contents);
    EXPECT_EQ(fileContainsText(path, c.needle), c.found) << c.contents << " / " << c.needle;
  }
  // An empty needle matches as soon as there is one line, so false here comes from the file not
  // being readable.
  EXPECT_FALSE(fileContainsText(tmp / "missing.txt", ""));
  // A FIFO with no writer would block a plain open; a device never ends.
  ASSERT_EQ(::mkfifo((tmp / "fifo.txt").c_str(), 0600), 0);
  EXPECT_FALSE(fileContainsText(tmp / "fifo.txt", ""));
  EXPECT_FALSE(fileContainsText("/dev/zero", "X"));
}

}  // namespace
