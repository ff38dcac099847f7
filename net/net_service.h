// NetService: the process-wide object of the network layer, where the host's
// threads and the network thread meet.
//
// It owns the event loop and its thread, the resolver and its thread, the
// authentication connection, LAN discovery and the peer connection manager
// (with the control connection), and holds what they read through
// NetContext: the host's callbacks, the client description of trellis_init,
// the incoming directory, this device's client id, the keys and the e-mail.
// The exports of net/exports.cpp call it; so does the sync engine, which
// hands it outgoing messages (send, sendFile) and has it raise the host's
// incoming-available callback (notifyIncomingAvailable).
//
// Sign-in, sign-up and sign-out (net/net_service_signin.cpp): the exports post a closure
// to the network thread; the AuthConnection reports the outcome back here
// (AuthResultSink), which sets the keys, starts networking (LAN discovery,
// the peer listener, then the control connection with the answer's relay
// information) and tells the host. Sign-out stops all of it. The e-mail that
// background sign-ins send is set by a background sign-in and by a
// successful sign-in or sign-up, never by one that fails.
//
// The sync engine's seam. Records the peer side receives for the sync engine
// (messages, welcomes, goodbyes, file receipts) go through postToSync to the
// SyncRecordSink installed with installSyncRecordSink (net/sync_record_sink.h);
// the sync layer installs its own while the library loads (sync/wiring.cpp:
// SyncService::postToInstance, which queues the record and calls
// notifyIncomingAvailable on the network thread; the host answers with
// trellis_continueSync). Until then the default drops every record. Outgoing: the sync engine calls
// send for every message to a peer and sendFile for a 2001 send order whose path names the file to
// stream; both take the record over, from any thread, and never block on
// the network. Before it requests a file it registers it with expectFile:
// a peer link accepts a stream only against such a registration.
//
// Threads and locks. Host threads call init, setCallbacks, send, sendFile,
// expectFile and the posting calls (signin, signup, signinBackground, signout,
// userActionOccurred); everything else runs on the network thread, which is
// also the only thread calling the host's callbacks (but log). serviceMutex
// (recursive) guards the callbacks, the client description, the incoming
// directory, the start-up state, the outgoing queue and the expected files;
// the keys, the e-mail,
// the tag and the networking state are the network thread's alone. Lock
// order: the sync engine's queue mutex, then serviceMutex, then the log
// sink's or the event loop's queue mutex. No host callback runs while
// serviceMutex is held: notifications call the host on a copy of the
// callbacks.
//
// Every thread the library starts (none before the first init(), which
// starts the first two also for a host that never signs in):
//  - the network thread (init): runs the event loop and with it everything
//    in net/ but the exports and the posting calls above; the only thread
//    that touches the connections, their watchers and timers, discovery and
//    the manager. Never joined (see Lifetime).
//  - the resolver thread (init, DnsResolutionCache::start): runs the blocking
//    host-name look-ups; touches only the resolver's queue and cache, under
//    its mutex, and posts each answer to the event loop. Never joined here
//    (a cache of a test's own joins it when destroyed).
//  - one sealing worker per connection that seals ahead (an established peer
//    link sending full packets of a stream; SealAheadQueue): started with
//    the first packet handed to it, joined by the connection's reset (every
//    close) or its destruction. It touches only the frames handed to it,
//    under the queue's mutex.
//  - two opening workers per connection that opens ahead (an established
//    peer link receiving whole large frames in bursts; OpenAheadQueue):
//    started with the first frame queued, joined like the sealing worker.
//    They touch only the queued frames' bytes and the queue's plaintexts,
//    under its mutex.
// So at most 2 + 3 x (peer links moving bulk data) threads; a closed or
// parked link keeps none. The sync engine and the exports run on the host's
// threads (the sync engine inside trellis_continueSync); the library starts
// no thread for them.
//
// Lifetime: instance() creates the object on first use (thread-safe; a
// construction that fails is tried again by the next call) and never
// destroys it, because the network and resolver threads, which are never
// joined, run until the process ends. The constructor starts no thread; the
// first init() does.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "api/trellis.h"
#include "foundation/random.h"
#include "foundation/secret.h"
#include "net/auth/auth_connection.h"
#include "net/auth/auth_result_sink.h"
#include "net/discovery/lan_discovery.h"
#include "net/peer/expected_files.h"
#include "net/peer/peer_connection.h"
#include "net/peer/peer_connection_manager.h"
#include "net/peer/peer_link_events.h"
#include "net/platform/client_id.h"
#include "net/platform/dns_cache.h"
#include "net/platform/event_loop.h"
#include "net/platform/timer.h"
#include "net/relay/relay_recovery.h"
#include "net/sync_record_sink.h"
#include "net/transport/net_context.h"
#include "net/transport/outgoing_message.h"

namespace trellisnet {

// The host's callback record of api/trellis.h.
using NetServiceCallbacks = ::NetServiceCallbacks;

class NetService : public NetContext, public AuthResultSink, public PeerLinkEvents {
 public:
  // Appended to trellis_init's directory: where transfers are spooled.
  static constexpr const char* kIncomingSubdirectory = "/incoming/";
  // The tag of every background sign-in's report.
  static constexpr int32_t kBackgroundTag = -1;
  static constexpr int kLanKeyIterations = 20000;

  static NetService& instance();

  NetService(const NetService&) = delete;
  NetService& operator=(const NetService&) = delete;

  // --- Host threads ---------------------------------------------------------

  // trellis_init: replaces the client description and the incoming directory
  // (directory + "/incoming/", not created here); the first call also
  // deletes the temporary files an earlier process left directly in that
  // directory (removeLeftoverTempFiles), then starts the network thread and
  // the resolver thread.
  void init(std::string info1, std::string info2, std::string info3, std::string directory);
  // Stores all eight fields, then hands `context` and `log` to the log sink.
  void setCallbacks(const NetServiceCallbacks& callbacks);
  NetServiceCallbacks getCallbacks() const;

  // Queues the record for its peer and leaves the caller's record empty.
  // Any thread; every record is handed to the peer connection manager once,
  // in the order queued. A record the manager cannot place (no link to the
  // peer) is logged and dropped there.
  void send(OutgoingMessage&& message);
  // The same, for a 2001 send order whose file the peer link streams.
  void sendFile(OutgoingMessage&& message);
  // Bytes of what send() and sendFile() queued for `peer` that its links
  // have not yet written to their sockets: records still in the outgoing
  // queue, plus the serialised messages and sealed packets the peer's links
  // hold in memory (a file stream counts only its packet in hand). 0 when
  // the peer has no link. Any thread.
  int64_t queuedBytes(const ClientId& peer) const;
  // Posts to the network thread; there, once queuedBytes(peer) is 0 (at
  // once when it already is, or when the peer has no link), one record
  // {peer, MSG_SYNC_LAYER_QUEUE_WRITTEN, no message} goes through
  // postToSync. Several calls before it fires give one record. When the
  // link closes meanwhile its goodbye comes as always, and the record may
  // follow it. Any thread.
  void notifyWhenWritten(const ClientId& peer);
  // Registers a file the sync engine is about to request from `peer`, of
  // `size` bytes (net/peer/expected_files.h); the engine calls it before it sends the
  // request, so the registration is in place when the stream begins.
  void expectFile(const ClientId& peer, const std::string& fileId, int64_t size);

  // Post to the network thread and return at once. E-mails are normalised
  // (normalizeEmail) and the texts copied before posting.
  // The password travels in SecretBytes to the authentication connection,
  // its one owner, which wipes it when the request ends.
  void signup(const std::string& email, SecretBytes password, int32_t tag);
  void signin(const std::string& email, SecretBytes password, int32_t tag);
  void signinBackground(const std::string& email, std::string credential);
  void signout();
  // trellis_userActionOccurred and trellis_networkStateChanged.
  void userActionOccurred();

  // --- The sync engine --------------------------------------------------------

  // Installs the sink postToSync hands records to; null restores the
  // default, which drops them. Any thread. The sink must stay alive for as
  // long as the network thread may post to it: for the rest of the process.
  static void installSyncRecordSink(SyncRecordSink* sink);
  // Calls the host's incomingAvailable, when set. Network thread, from the
  // sync engine's post while it holds its queue mutex.
  void notifyIncomingAvailable();

  // --- Network thread ---------------------------------------------------------

  // The LAN key of every device of the account: PBKDF2-HMAC-SHA-256 (keyed
  // with the password's SHA-256) of the password as given, salted with the
  // LAN salt setting, the normalised e-mail, a 0 byte and the 32 raw bytes
  // of the server's LAN key material; 20000 iterations.
  static Key deriveLanKey(const std::string& email, std::string_view password,
                          const Key& lanKeyMaterial);

  // Sign-out's six steps: the authentication connection stops (a pending
  // sign-up or sign-in reports 126), then discovery, the manager (every
  // established peer reported gone), the resolver's cache; the LAN key is
  // zeroed. The account key, the e-mail and the tag stay.
  void performSignout();
  bool networkingStarted() const { return networkingStarted_; }

  // NetContext. The string getters copy under serviceMutex, so a later
  // trellis_init is safe while networking runs.
  NetEventLoop& eventLoop() override { return eventLoop_; }
  TimerSource& timers() override { return timers_; }
  DnsResolutionCache& resolver() override { return resolver_; }
  ClientId ownClientId() const override { return ownClientId_; }
  std::string email() const override { return email_; }
  Key lanKey() const override { return lanKey_.get(); }
  Key accountKey() const override { return accountKey_.get(); }
  ClientDescription clientDescription() const override;
  std::string incomingDirectory() const override;
  bool isOnMobileInternet() override;
  std::optional<int64_t> takeExpectedFile(const ClientId& peer, const std::string& fileId) override;
  void forgetExpectedFiles(const ClientId& peer) override;
  void dropExpectedFile(const ClientId& peer, const std::string& fileId) override;

  // AuthResultSink.
  void onSigninSucceeded(const std::string& email, std::string_view password, const Key& accountKey,
                         const Key& lanKeyMaterial,
                         const trellisproto::proto::RelayServerInfo& relayInfo, bool isSignup,
                         bool newAccount) override;
  void onBackgroundSigninSucceeded(const trellisproto::proto::RelayServerInfo& relayInfo) override;
  void onSignupFailed(int32_t code) override;
  void onSigninFailed(int32_t code) override;
  void onBackgroundSigninFailed(int32_t code) override;

  // PeerLinkEvents. postToSync hands the record to the installed sink.
  void postToSync(OutgoingMessage&& record) override;
  void onQueuedBytesChanged(const ClientId& peer, int64_t delta) override;
  // The host's newConnection with the peer id in hexadecimal, the strings,
  // the link's mobile and relayed flags and `workstation`.
  void notifyNewConnection(const PeerToPeerConnection& link, const std::string& info1,
                           const std::string& info2, bool workstation) override;
  // The host's connectionClosed with the peer id; then, for a link that was
  // not relayed (a LAN link), whether or not the host has the callback:
  // announce again 1 s from now and tell the relay server this device is
  // active, so the peer's devices find it again soon.
  void notifyConnectionClosed(const PeerToPeerConnection& link) override;

  PeerConnectionManager& connectionManager() { return connectionManager_; }

  // --- Test seams ------------------------------------------------------------

  // Replaces the manager's sendToPeer as the drain's destination. Set it
  // before anything is sent.
  using PeerSender = std::function<void(OutgoingMessage&& message)>;
  void setPeerSenderForTesting(PeerSender sender) { peerSender_ = std::move(sender); }
  // How many drain closures send() has posted.
  int drainsPostedForTesting() const;
  // The next `count` constructions throw std::runtime_error.
  static void failConstructionsForTesting(int count);
  static int constructionsForTesting();

 private:
  NetService();
  ~NetService() override;

  // A record in the outgoing queue, with what it counts in queuedBytes.
  struct QueuedRecord {
    OutgoingMessage record;
    int64_t bytes = 0;
  };
  // What a peer's records and links hold; an entry goes when both are 0
  // and nobody waits.
  struct PeerQueue {
    int64_t inOutgoingQueue = 0;
    int64_t onLinks = 0;
    bool notifyWhenEmpty = false;
  };

  void drainOutgoing();
  void forwardToPeer(OutgoingMessage&& message);
  // Under serviceMutex: adds to the peer's figures and tells whether the
  // queue-written record is due now (it is then no longer awaited).
  bool adjustPeerQueue(const ClientId& peer, int64_t inQueue, int64_t onLinks);
  void postQueueWritten(const ClientId& peer);

  // net/net_service_signin.cpp
  void postUserRequest(AuthRequestType type, const std::string& email, SecretBytes password,
                       int32_t tag);
  void startBackgroundSignin(const std::string& email, const std::string& credential);
  // False (with one Error line) while the LAN key is all zero.
  bool startNetworking();
  void reportSignin(const char* result, const std::string& credential, int32_t tag);
  void reportSignup(const char* result, const std::string& credential, int32_t tag);
  // Connects the control connection with a sign-in's relay information, or
  // has it asked for again when it is refused.
  void connectRelay(const trellisproto::proto::RelayServerInfo& relayInfo);

  mutable std::recursive_mutex serviceMutex_;
  NetServiceCallbacks callbacks_{};
  std::thread eventLoopThread_;
  NetEventLoop eventLoop_;
  LibevTimerSource timers_{eventLoop_};
  DnsResolutionCache resolver_;
  AuthConnection authConnection_;
  // Discovery reports the devices it finds to the manager.
  PeerConnectionManager connectionManager_;
  LanDiscovery lanDiscovery_;
  RelayRecovery relayRecovery_;
  const ClientId ownClientId_ = ClientId::random();
  // In memory core dumps leave out (foundation/secret.h).
  SecretKey lanKey_;
  SecretKey accountKey_;
  std::string email_;
  int32_t tag_ = 0;
  ClientDescription description_;
  std::string incomingDirectory_;
  bool threadsStarted_ = false;
  bool networkingStarted_ = false;
  std::deque<QueuedRecord> outgoingQueue_;
  std::unordered_map<ClientId, PeerQueue, ClientIdHash> peerQueues_;  // guarded by serviceMutex_
  ExpectedFiles expectedFiles_;                                       // guarded by serviceMutex_
  int drainsPosted_ = 0;
  PeerSender peerSender_;
};

}  // namespace trellisnet
