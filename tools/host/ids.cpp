#include "tools/host/ids.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <set>

#include "api/trellis.h"
#include "tools/host/records.h"

namespace fs = std::filesystem;

namespace trellishost {

namespace {

constexpr size_t kFullIdLength = 32;
// How many of the files an ambiguous id matches the refusal names.
constexpr size_t kShownCandidates = 4;
constexpr const char kEllipsis[] = "\u2026";

// A label and every ancestor of it that is a label ("Folder/Work/2024" gives
// it, "Folder/Work"), the way the library gives a file its ancestors.
std::vector<std::string> withAncestors(const std::string& label) {
  std::vector<std::string> labels;
  std::string working = label;
  for (size_t slash; (slash = working.rfind('/')) != std::string::npos; working.resize(slash)) {
    labels.push_back(working);
  }
  return labels;
}

// The ids of every file the host can list: the files of every active label
// and of the inbox and the trash, then, until nothing new turns up, of every
// label those files carry (a label in use need not be a label of its own).
std::set<std::string> listableIds() {
  std::set<std::string> ids;
  std::set<std::string> seenLabels;
  std::deque<std::string> labels;
  auto enqueue = [&](const std::string& label) {
    if (seenLabels.insert(label).second) labels.push_back(label);
  };
  for (const std::string& label : allLabels()) enqueue(label);
  enqueue("Folder/Inbox");
  enqueue("Folder/Trash");
  while (!labels.empty()) {
    std::vector<std::string> found;
    for (; !labels.empty(); labels.pop_front()) {
      for (const File& file : listFiles(labels.front())) {
        if (ids.insert(file.id).second) found.push_back(file.id);
      }
    }
    if (found.empty()) break;
    TextPointers pointers(found);
    for (const std::string& label :
         takeStringArray(trellis_getSelectedLabelsFor(pointers.count(), pointers.data()))) {
      for (const std::string& text : withAncestors(label)) enqueue(text);
    }
  }
  return ids;
}

// The library's record of an unknown id holds nothing but the id.
bool isKnownFile(const std::string& id) {
  const File file = fileInfo(id);
  return !file.path.empty() || !file.name.empty() || !file.extension.empty() || file.isRemote ||
         file.size != 0 || file.ftime != 0 || !labelsOf(id).empty();
}

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string ambiguity(const std::string& word, const std::vector<std::string>& matches) {
  const size_t shown = std::min(kFullIdLength, std::max<size_t>(8, word.size() + 4));
  std::string list;
  for (size_t i = 0; i < matches.size() && i < kShownCandidates; ++i) {
    list += (i == 0 ? "" : ", ") + matches[i].substr(0, shown) + kEllipsis;
  }
  if (matches.size() > kShownCandidates) list += std::string(", ") + kEllipsis;
  return "id " + word + " is ambiguous: " + std::to_string(matches.size()) + " files (" + list +
         "); give more of it";
}

std::string unknown(const std::string& word) {
  std::string message = "no file with id " + (word.empty() ? std::string("\"\"") : word);
  if (word.size() != kFullIdLength) {
    message += "; a file without labels is named by its full id, as add prints it";
  }
  return message;
}

bool refused(const std::string& message) {
  refuse(message);
  return false;
}

bool storeMayHoldFiles(const Options& options) {
  Options defaultAccount = options;
  defaultAccount.account.clear();
  std::error_code error;
  return fs::is_directory(accountDirectory(options), error) ||
         fs::is_directory(accountDirectory(defaultAccount), error);
}

}  // namespace

bool resolveIds(const Options& options, const std::vector<std::string>& words, size_t first,
                std::vector<std::string>& ids) {
  ids.clear();
  if (first >= words.size()) return true;
  if (!storeIsOpen() && !storeMayHoldFiles(options)) {
    return refused(unknown(words[first]));
  }
  openStore(options);
  bool listed = false;
  std::set<std::string> listable;
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& word = words[i];
    const std::string wanted = upperCase(word);
    if (wanted.size() == kFullIdLength) {
      if (!isKnownFile(wanted)) return refused(unknown(word));
      ids.push_back(wanted);
      continue;
    }
    if (wanted.empty() || wanted.size() > kFullIdLength) return refused(unknown(word));
    if (!listed) {
      listable = listableIds();
      listed = true;
    }
    std::vector<std::string> matches;
    for (auto it = listable.lower_bound(wanted);
         it != listable.end() && it->compare(0, wanted.size(), wanted) == 0; ++it) {
      matches.push_back(*it);
    }
    if (matches.empty()) return refused(unknown(word));
    if (matches.size() > 1) return refused(ambiguity(word, matches));
    ids.push_back(matches[0]);
  }
  return true;
}

}  // namespace trellishost
