// DownloadSources: the peer recorded as the source of each file offered to
// this client, and, per peer, how many of the files of the current download
// list name it, so that whether a peer is still the source of a listed file
// is answered without walking the list.
//
// Host threads only, like the rest of the sync engine's state.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/platform/client_id.h"

namespace trellis::sync {

class DownloadSources {
 public:
  // Makes `ids` the download list (an id listed twice counts once) and
  // counts the sources already recorded for them.
  void setListed(const std::vector<std::string>& ids);

  // Adds one id to the download list (no change when listed already);
  // false when it was listed.
  bool addListed(const std::string& id);

  // The recorded source of the file, or null.
  const trellisnet::ClientId* find(const std::string& id) const;
  // Records `peer` as the file's source, replacing any other.
  void set(const std::string& id, const trellisnet::ClientId& peer);
  // Forgets the file's source, if any.
  void erase(const std::string& id);
  // Forgets every source naming the peer, listed or not.
  void erasePeer(const trellisnet::ClientId& peer);

  // Whether the peer is the source of some listed file.
  bool isSourceOfListed(const trellisnet::ClientId& peer) const {
    return listedCounts_.count(peer) != 0;
  }
  // Whether some listed file has a source.
  bool anyListed() const { return !listedCounts_.empty(); }

 private:
  void count(const std::string& id, const trellisnet::ClientId& peer);
  void uncount(const std::string& id, const trellisnet::ClientId& peer);

  std::unordered_map<std::string, trellisnet::ClientId> sources_;
  std::unordered_set<std::string> listed_;
  // Only peers naming one listed file or more have an entry.
  std::unordered_map<trellisnet::ClientId, size_t, trellisnet::ClientIdHash> listedCounts_;
};

}  // namespace trellis::sync
