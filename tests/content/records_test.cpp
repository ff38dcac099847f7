// The exported records: conversions in both directions and their release.
// Run under AddressSanitizer, these also show that every block is freed once.
#include "content/records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "api/trellis.h"

using namespace trellis::content;

namespace {

// Checks the conversions between C records and C++ values in both directions. Incoming arrays are
// copied into vectors, and outgoing records own their texts until the matching release function is
// called. Every result built here is therefore released in the same test.
TEST(Records, HostArraysAreCopiedAndCountsBelowOneAreEmpty) {
  const char* texts[] = {"a", "", "ccc"};
  EXPECT_EQ(vectorFromStringArray(3, texts), (std::vector<std::string>{"a", "", "ccc"}));
  EXPECT_TRUE(vectorFromStringArray(0, nullptr).empty());
  // The address 1 cannot be read, so passing shows that a count below one returns before the array
  // is touched.
  EXPECT_TRUE(vectorFromStringArray(-4, reinterpret_cast<const char**>(0x1)).empty());
  // A null entry becomes an empty text rather than being skipped, so later entries keep their
  // position.
  const char* withNull[] = {"x", nullptr};
  EXPECT_EQ(vectorFromStringArray(2, withNull), (std::vector<std::string>{"x", ""}));

  // The last number needs more than 32 bits and would expose a narrowing on the way.
  const int64_t numbers[] = {-1, 0, int64_t{1} << 40};
  EXPECT_EQ(vectorFromInt64Array(3, numbers), (std::vector<int64_t>{-1, 0, int64_t{1} << 40}));
  EXPECT_TRUE(vectorFromInt64Array(0, reinterpret_cast<const int64_t*>(0x1)).empty());

  char* first[] = {const_cast<char*>("Tag/a"), const_cast<char*>("Folder/B")};
  // The empty list keeps its place in the result, which matters to callers that pair lists by
  // index.
  const StringArray lists[] = {{2, first}, {0, nullptr}};
  EXPECT_EQ(vectorsFromStringArrays(2, lists),
            (std::vector<std::vector<std::string>>{{"Tag/a", "Folder/B"}, {}}));
}

TEST(Records, ResultsAreOwnedCopiesReleasedByTheirFunctions) {
  // Here the extension comes before the name and the time before the size, the reverse of the
  // exported record. The differing values would reveal a swap.
  ContentFileInfo info{"ID", "/r/Inbox/a.txt", "txt", "a.txt", true, -5, 12};
  FileInfo record = toFileInfo(info);
  EXPECT_STREQ(record.id, "ID");
  EXPECT_STREQ(record.path, "/r/Inbox/a.txt");
  EXPECT_STREQ(record.name, "a.txt");
  EXPECT_STREQ(record.extension, "txt");
  EXPECT_TRUE(record.isRemote);
  EXPECT_EQ(record.size, 12);
  EXPECT_EQ(record.ftime, -5);
  releaseFileInfo(record);

  // A default record still gets allocated empty texts, not null pointers.
  FileInfoArray array = toFileInfoArray({info, ContentFileInfo{}});
  ASSERT_EQ(array.count, 2);
  EXPECT_STREQ(array.items[1].id, "");
  EXPECT_FALSE(array.items[1].isRemote);
  releaseFileInfoArray(array.count, array.items);

  StringArray strings = toStringArray({"one", "", "three"});
  ASSERT_EQ(strings.count, 3);
  EXPECT_STREQ(strings.items[2], "three");
  releaseStringArray(strings.count, strings.items);

  // The length of 8 is passed because the text has a zero byte in the middle. Nine bytes are
  // compared to include the terminator after it.
  char* text = toCString(std::string("with\0nul", 8));
  EXPECT_EQ(std::memcmp(text, "with\0nul", 9), 0);
  releaseString(text);
  releaseString(nullptr);
}

TEST(Records, EmptyResultsAreStillAllocated) {
  FileInfoArray files = toFileInfoArray({});
  EXPECT_EQ(files.count, 0);
  // A host can release any result the same way, without a special case for a count of 0.
  EXPECT_NE(files.items, nullptr);
  releaseFileInfoArray(files.count, files.items);

  StringArray strings = emptyStringArray();
  EXPECT_EQ(strings.count, 0);
  EXPECT_NE(strings.items, nullptr);
  releaseStringArray(strings.count, strings.items);

  FileInfo record = emptyFileInfo("X");
  EXPECT_STREQ(record.id, "X");
  EXPECT_STREQ(record.path, "");
  EXPECT_EQ(record.size, 0);
  releaseFileInfo(record);
  releaseFileInfo(FileInfo{});  // a record of null texts is accepted too
}

}  // namespace
