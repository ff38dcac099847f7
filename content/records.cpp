/*
 * Copies host arguments into strings and vectors, and internal records into malloc blocks for the
 * host. The array builders call the single-item ones and raise count only after an item is
 * complete, so a catch block can pass a half-built array to the matching free function. The
 * noexcept builders at the end run the same conversions on empty input and fall back to null
 * pointers.
 */
#include "content/records.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace trellis::content {

// The records' layout on x86-64, which hosts rely on.
static_assert(sizeof(void*) == 8, "the exported records are laid out for 64-bit hosts");
// Four pointers fill bytes 0 to 31 and isRemote takes byte 32; 7 bytes of padding then bring size
// to 40, and ftime at 48 ends the record at 56. Moving a field stops the build here instead of
// making hosts read wrong bytes.
static_assert(offsetof(FileInfo, id) == 0);
static_assert(offsetof(FileInfo, path) == 8);
static_assert(offsetof(FileInfo, name) == 16);
static_assert(offsetof(FileInfo, extension) == 24);
static_assert(offsetof(FileInfo, isRemote) == 32);
static_assert(offsetof(FileInfo, size) == 40);
static_assert(offsetof(FileInfo, ftime) == 48);
static_assert(sizeof(FileInfo) == 56);
static_assert(offsetof(FileInfoArray, count) == 0);
static_assert(offsetof(FileInfoArray, items) == 8);
static_assert(sizeof(FileInfoArray) == 16);
static_assert(offsetof(StringArray, count) == 0);
static_assert(offsetof(StringArray, items) == 8);
static_assert(sizeof(StringArray) == 16);
static_assert(sizeof(bool) == 1);

namespace {

// malloc that never returns null for a successful request, also for 0 bytes.
void* allocate(size_t bytes) {
  // malloc(0) may return null, which the next line would take for exhausted memory; asking for 1
  // byte keeps empty arrays apart from failures.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

std::string stringFromText(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

std::vector<std::string> vectorFromStringArray(int32_t count, const char* const* items) {
  std::vector<std::string> result;
  // A negative count must stop here: cast to size_t for reserve, it would become a huge number.
  if (count < 1 || items == nullptr) return result;
  result.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) result.push_back(stringFromText(items[i]));
  return result;
}

std::vector<int64_t> vectorFromInt64Array(int32_t count, const int64_t* items) {
  if (count < 1 || items == nullptr) return {};
  return std::vector<int64_t>(items, items + count);
}

std::vector<std::vector<std::string>> vectorsFromStringArrays(int32_t count,
                                                              const StringArray* arrays) {
  std::vector<std::vector<std::string>> result;
  if (count < 1 || arrays == nullptr) return result;
  result.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    // An inner array that is null or has no items still adds an empty vector, so result[i] always
    // belongs to arrays[i].
    result.push_back(vectorFromStringArray(arrays[i].count, arrays[i].items));
  }
  return result;
}

char* toCString(const std::string& text) {
  // One byte more than the text for the terminator: "abc" takes 4 bytes, with the NUL at index 3.
  char* copy = static_cast<char*>(allocate(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

StringArray toStringArray(const std::vector<std::string>& strings) {
  StringArray array{0, static_cast<char**>(allocate(strings.size() * sizeof(char*)))};
  try {
    for (const std::string& text : strings) {
      array.items[array.count] = toCString(text);
      // If the third of three strings fails, count is 2, and the catch block frees items 0 and 1
      // and the block without reading the unset third slot.
      ++array.count;
    }
  } catch (...) {
    freeStringArray(array.count, array.items);
    throw;
  }
  return array;
}

FileInfo toFileInfo(const ContentFileInfo& info) {
  // The braces null all pointers. If copying the name fails, id and path are freed, and free
  // ignores the two that are still null.
  FileInfo record{};
  try {
    record.id = toCString(info.id);
    record.path = toCString(info.path);
    record.name = toCString(info.name);
    record.extension = toCString(info.extension);
  } catch (...) {
    freeFileInfo(record);
    throw;
  }
  record.isRemote = info.isRemote;
  record.size = info.size;
  record.ftime = info.ftime;
  return record;
}

FileInfoArray toFileInfoArray(const std::vector<ContentFileInfo>& infos) {
  FileInfoArray array{0, static_cast<FileInfo*>(allocate(infos.size() * sizeof(FileInfo)))};
  try {
    for (const ContentFileInfo& info : infos) {
      array.items[array.count] = toFileInfo(info);
      ++array.count;
    }
  } catch (...) {
    freeFileInfoArray(array.count, array.items);
    throw;
  }
  return array;
}

// Frees the four texts, not the record itself, which may sit inside an array block. The caller's
// pointers are not cleared, so a record may be freed only once.
void freeFileInfo(const FileInfo& info) {
  std::free(info.id);
  std::free(info.path);
  std::free(info.name);
  std::free(info.extension);
}

void freeFileInfoArray(int32_t count, FileInfo* items) {
  if (items != nullptr) {
    for (int32_t i = 0; i < count; ++i) freeFileInfo(items[i]);
  }
  std::free(items);
}

void freeStringArray(int32_t count, char** items) {
  if (items != nullptr) {
    for (int32_t i = 0; i < count; ++i) std::free(items[i]);
  }
  std::free(items);
}

char* emptyText() noexcept {
  try {
    return toCString(std::string());
  } catch (...) {
    return nullptr;
  }
}

FileInfo emptyFileInfo(const char* id) noexcept {
  try {
    // Building the string can throw as well, so it happens inside the try; otherwise an exception
    // would leave a noexcept function and end the process.
    ContentFileInfo info;
    info.id = stringFromText(id);
    return toFileInfo(info);
  } catch (...) {
    return FileInfo{};
  }
}

FileInfoArray emptyFileInfoArray() noexcept {
  try {
    return toFileInfoArray({});
  } catch (...) {
    return FileInfoArray{0, nullptr};
  }
}

StringArray emptyStringArray() noexcept {
  try {
    return toStringArray({});
  } catch (...) {
    return StringArray{0, nullptr};
  }
}

}  // namespace trellis::content
