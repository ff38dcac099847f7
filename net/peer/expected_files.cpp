#include "net/peer/expected_files.h"

#include <iterator>

namespace trellisnet {

void ExpectedFiles::add(const ClientId& peer, const std::string& fileId, int64_t size) {
  entries_.push_back(Entry{peer, fileId, size});
}

std::optional<int64_t> ExpectedFiles::take(const ClientId& peer, const std::string& fileId) {
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->peer == peer && entry->fileId == fileId) {
      const int64_t size = entry->size;
      entries_.erase(entry);
      return size;
    }
  }
  return std::nullopt;
}

bool ExpectedFiles::dropNewest(const ClientId& peer, const std::string& fileId) {
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (entry->peer == peer && entry->fileId == fileId) {
      entries_.erase(std::next(entry).base());
      return true;
    }
  }
  return false;
}

void ExpectedFiles::forget(const ClientId& peer) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.peer == peer; });
}

}  // namespace trellisnet
