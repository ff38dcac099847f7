// The file record of the content store and the conversions between the
// library's own types and the records of the exported interface
// (api/trellis.h).
//
// Everything handed to the host is allocated here with malloc and freed only
// by the release functions (exports.cpp), which use free. Empty arrays are
// still allocated. The conversions of host arguments copy what they read and
// keep no pointer to it; a null text reads as "" and a null array as empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/trellis.h"

namespace trellis::content {

// The internal record of one file.
struct ContentFileInfo {
  std::string id;
  std::string path;  // absolute path of the copy; "" when the row names none
  std::string extension;
  std::string name;
  bool isRemote = false;  // Pending or Unloaded
  int64_t ftime = 0;
  int64_t size = 0;
};

// Host arguments.
std::string stringFromText(const char* text);
std::vector<std::string> vectorFromStringArray(int32_t count, const char* const* items);
std::vector<int64_t> vectorFromInt64Array(int32_t count, const int64_t* items);
std::vector<std::vector<std::string>> vectorsFromStringArrays(int32_t count,
                                                              const StringArray* arrays);

// Results. Each throws std::bad_alloc when memory runs out, after freeing
// what it had allocated.
char* toCString(const std::string& text);
StringArray toStringArray(const std::vector<std::string>& strings);
FileInfo toFileInfo(const ContentFileInfo& info);
FileInfoArray toFileInfoArray(const std::vector<ContentFileInfo>& infos);

// Frees what the conversions above allocated (the release functions' work).
void freeFileInfo(const FileInfo& info);
void freeFileInfoArray(int32_t count, FileInfo* items);
void freeStringArray(int32_t count, char** items);

// Failure results, which cannot throw: an empty text, record (holding only
// the id; a null id reads as "") or array, allocated when memory allows and
// null otherwise (the release functions accept both).
char* emptyText() noexcept;
FileInfo emptyFileInfo(const char* id) noexcept;
FileInfoArray emptyFileInfoArray() noexcept;
StringArray emptyStringArray() noexcept;

}  // namespace trellis::content
