/*
 * Turns what the trellis exports return into values the host owns: a query helper passes an
 * export's result straight to the matching take* function, which copies first and releases second.
 * A result may go through such a function only once.
 */
#include "tools/host/records.h"

namespace trellishost {

namespace {

// Fills File by position, so the order here must follow its declaration; two strings swapped there
// would still compile.
File copyOf(const FileInfo& info) {
  return {info.id, info.path, info.name, info.extension, info.isRemote, info.size, info.ftime};
}

}  // namespace

File takeFileInfo(FileInfo info) {
  File file = copyOf(info);
  releaseFileInfo(info);
  return file;
}

std::vector<File> takeFileInfoArray(FileInfoArray array) {
  std::vector<File> files;
  for (int32_t i = 0; i < array.count; ++i) files.push_back(copyOf(array.items[i]));
  releaseFileInfoArray(array.count, array.items);
  return files;
}

std::vector<std::string> takeStringArray(StringArray array) {
  std::vector<std::string> strings(array.items, array.items + array.count);
  releaseStringArray(array.count, array.items);
  return strings;
}

std::string takeString(char* text) {
  std::string copy = text != nullptr ? text : "";
  releaseString(text);
  return copy;
}

File fileInfo(const std::string& id) {
  return takeFileInfo(trellis_getContentFileInfo(id.c_str()));
}

std::vector<File> fileInfos(const std::vector<std::string>& ids) {
  std::vector<File> files;
  for (const std::string& id : ids) files.push_back(fileInfo(id));
  return files;
}

std::vector<File> listFiles(const std::string& label, const std::string& query, int32_t maxCount) {
  return takeFileInfoArray(
      trellis_listAllContentFilesMatching(label.c_str(), query.c_str(), maxCount));
}

std::vector<std::string> labelsOf(const std::string& id) {
  return takeStringArray(trellis_getLabels(id.c_str()));
}

std::vector<std::string> allLabels() { return takeStringArray(trellis_getAllLabels()); }

TextPointers::TextPointers(const std::vector<std::string>& texts) {
  pointers_.reserve(texts.size());
  // Short strings may keep their characters inside the string object, so even moving an element of
  // `texts` can leave its pointer here dangling.
  for (const std::string& text : texts) pointers_.push_back(text.c_str());
}

}  // namespace trellishost
