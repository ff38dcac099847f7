// NetContext: the network service's state as the connections see it.
//
// The connection kinds (authentication, control, peer) and the message
// senders read the event loop, the timers, the device's own id, the keys, the
// client description, the incoming directory and the files the sync engine
// expects through this interface, so
// they can be built and tested before the network service exists. The
// service implements it; tests implement it with fixed values.
//
// Everything here is called on the network thread. The references returned
// stay valid for the context's life, which spans every connection using it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/random.h"
#include "net/platform/client_id.h"
#include "net/transport/crypto_workers.h"

namespace trellisnet {

class DnsResolutionCache;
class NetEventLoop;
class TimerSource;

// The strings the host gave to initialisation, as sent to peers and servers.
struct ClientDescription {
  std::string info1;
  std::string info2;
  std::string info3;
  bool workstation = false;
};

class NetContext {
 public:
  virtual ~NetContext() = default;

  virtual NetEventLoop& eventLoop() = 0;
  // The clock and timers of every connection (the seam tests drive).
  virtual TimerSource& timers() = 0;
  virtual DnsResolutionCache& resolver() = 0;
  // The workers that seal and open ahead for every connection. The network
  // service owns its own; other contexts (tests, tools) share the process's.
  virtual CryptoWorkers& cryptoWorkers() { return CryptoWorkers::shared(); }

  virtual ClientId ownClientId() const = 0;
  // The account's e-mail address, normalised (blanks trimmed, ASCII letters
  // in lower case): what background sign-ins send. Empty before the first
  // sign-in.
  virtual std::string email() const = 0;
  // All zero until a sign-in succeeded.
  virtual trellis::foundation::Key lanKey() const = 0;
  // False while the LAN key is all zero: anyone can seal with that key, so
  // nothing opened with it proves a peer of the account.
  bool hasLanKey() const {
    const trellis::foundation::Key key = lanKey();
    return std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; });
  }
  virtual trellis::foundation::Key accountKey() const = 0;
  virtual ClientDescription clientDescription() const = 0;
  // Where received files and long messages are spooled while they arrive,
  // and long messages while they are sent; it may not exist yet.
  virtual std::string incomingDirectory() const = 0;
  // The host's answer; false when it gave no callback.
  virtual bool isOnMobileInternet() = 0;

  // The files the sync engine requested and registered (net/peer/expected_files.h).
  // Takes the oldest registration of (peer, fileId) out and returns the size
  // registered; nullopt when the peer was not asked for that file.
  virtual std::optional<int64_t> takeExpectedFile(const ClientId& peer,
                                                  const std::string& fileId) = 0;
  // Drops every registration of the peer: its established link is gone.
  virtual void forgetExpectedFiles(const ClientId& peer) = 0;
  // Drops the newest registration of (peer, fileId): its request was
  // dropped unsent. Contexts without registrations ignore it.
  virtual void dropExpectedFile(const ClientId& peer, const std::string& fileId) {
    (void)peer;
    (void)fileId;
  }
};

}  // namespace trellisnet
