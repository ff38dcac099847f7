#include "sync/download_sources.h"

using trellisnet::ClientId;

namespace trellis::sync {

void DownloadSources::setListed(const std::vector<std::string>& ids) {
  listed_ = std::unordered_set<std::string>(ids.begin(), ids.end());
  listedCounts_.clear();
  for (const std::string& id : listed_) {
    const auto source = sources_.find(id);
    if (source != sources_.end()) ++listedCounts_[source->second];
  }
}

bool DownloadSources::addListed(const std::string& id) {
  if (!listed_.insert(id).second) return false;
  const auto source = sources_.find(id);
  if (source != sources_.end()) ++listedCounts_[source->second];
  return true;
}

const ClientId* DownloadSources::find(const std::string& id) const {
  const auto source = sources_.find(id);
  return source == sources_.end() ? nullptr : &source->second;
}

void DownloadSources::set(const std::string& id, const ClientId& peer) {
  const auto [source, added] = sources_.try_emplace(id, peer);
  if (!added) {
    if (source->second == peer) return;
    uncount(id, source->second);
    source->second = peer;
  }
  count(id, peer);
}

void DownloadSources::erase(const std::string& id) {
  const auto source = sources_.find(id);
  if (source == sources_.end()) return;
  uncount(id, source->second);
  sources_.erase(source);
}

void DownloadSources::erasePeer(const ClientId& peer) {
  std::erase_if(sources_, [&](const auto& source) { return source.second == peer; });
  listedCounts_.erase(peer);
}

void DownloadSources::count(const std::string& id, const ClientId& peer) {
  if (listed_.count(id) != 0) ++listedCounts_[peer];
}

void DownloadSources::uncount(const std::string& id, const ClientId& peer) {
  if (listed_.count(id) == 0) return;
  const auto entry = listedCounts_.find(peer);
  if (entry != listedCounts_.end() && --entry->second == 0) listedCounts_.erase(entry);
}

}  // namespace trellis::sync
