// PeerTable: the peers the sync engine knows, each from its welcome to its
// goodbye with the flags of its first welcome, and the judgements made from
// those flags: whether transfers with a peer are held to the metered size
// limit, and which of two peers is the better source of a file.
//
// It needs neither the content store nor the network: the other owners of
// the engine (metadata_exchange.h, download_scheduler.h, uploads.h) read it,
// and SyncService fills and empties it.
//
// Host threads only, like the rest of the engine's state; nothing is locked.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "net/platform/client_id.h"

class PeerTable {
 public:
  // Transfer limit in bytes over metered links until the host sets one.
  static constexpr int64_t kDefaultMeteredSizeLimit = 10000;
  // The transfer limit of a peer whose transfers are not limited.
  static constexpr int64_t kUnlimitedTransferSize = 1'000'000'000'000;

  // What the first welcome of a connected peer told about it.
  struct Flags {
    bool mobile = false;       // relayed, and either side on mobile internet
    bool internet = false;     // relayed through the relay server
    bool workstation = false;  // the peer says it is a workstation
    bool localMobile = false;  // direct, and either side on mobile internet
  };

  PeerTable() = default;
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // Enters the peer with the flags of its welcome; a peer already in the
  // table (a second welcome without a goodbye in between) keeps its first
  // flags.
  void welcome(const trellisnet::ClientId& peer, const Flags& flags);
  // The peer's goodbye: it leaves the table; a peer that is not in it
  // changes nothing.
  void forgetPeer(const trellisnet::ClientId& peer);

  // The peer's flags, or null when it is not in the table.
  const Flags* find(const trellisnet::ClientId& peer) const;
  // The peers in the table, in table order (stable while it does not
  // change).
  std::vector<trellisnet::ClientId> ids() const;

  // Sets the limit for transfers over metered links; false when it was
  // that already.
  bool setMeteredSizeLimit(int64_t limit);
  int64_t meteredSizeLimit() const { return meteredSizeLimit_; }

  // Whether transfers with the peer are held to the metered limit; a peer
  // not in the table is.
  bool shouldLimitTransfers(const trellisnet::ClientId& peer) const;
  // meteredSizeLimit() when transfers with the peer are limited, else
  // kUnlimitedTransferSize.
  int64_t transferSizeLimit(const trellisnet::ClientId& peer) const;
  // Whether `candidate`, which has just offered a file, is a better source
  // than `current`, the one recorded for it. A current source that is no
  // longer in the table is worse than any candidate.
  bool isBetterSource(const trellisnet::ClientId& candidate,
                      const trellisnet::ClientId& current) const;
  bool preferWorkstation(const trellisnet::ClientId& candidate,
                         const trellisnet::ClientId& current) const;

 private:
  std::unordered_map<trellisnet::ClientId, Flags, trellisnet::ClientIdHash> peers_;
  int64_t meteredSizeLimit_ = kDefaultMeteredSizeLimit;
};
