// ExpectedFiles: the files the sync engine has requested from peers and not
// yet begun to receive, as (peer, file id, size), oldest first.
//
// A peer link accepts a streamed file only against a registration of its
// peer for that file id, and no more bytes of it than the size registered:
// without one any peer could push files of any size into the incoming
// directory. The engine registers each file before its request is sent; a
// stream's start takes the oldest registration of its (peer, id); a peer's
// registrations go when its established link closes, and a registration
// goes with its request when the request is dropped unsent (no link took
// it, or the link holding it back went), so none outlives the link it was
// made for.
//
// Not synchronised: the owner guards it (the network service with its
// service mutex, since the engine registers from host threads).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "net/platform/client_id.h"

namespace trellisnet {

class ExpectedFiles {
 public:
  void add(const ClientId& peer, const std::string& fileId, int64_t size);
  // Takes the oldest registration of (peer, fileId) out and returns its
  // size; nullopt when there is none.
  std::optional<int64_t> take(const ClientId& peer, const std::string& fileId);
  // Drops the newest registration of (peer, fileId), made for a request
  // that never reached a link; false when there is none.
  bool dropNewest(const ClientId& peer, const std::string& fileId);
  // Drops every registration of the peer.
  void forget(const ClientId& peer);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    ClientId peer;
    std::string fileId;
    int64_t size;
  };
  std::deque<Entry> entries_;
};

}  // namespace trellisnet
