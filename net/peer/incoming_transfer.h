// IncomingTransfer: what a peer link does with each packet received after
// its handshake.
//
// One per link (a member of it), which it sees only through a narrow view
// (IncomingTransfer::Link): the peer's id, name and flags, the context, the
// event sink, and taking the welcome. dispatchMessage takes the packet's type
// and plaintext and:
//  - hands the peer's WelcomeMessage (1000) to the link, and posts a
//    SyncLayerWelcomeMessage to the sync engine when the link's owner
//    announces the peer. Until the welcome has arrived nothing else is accepted except a
//    long message whose inner type is 1000; a second welcome fails;
//  - parses sync messages (1001-1003, 1100-1103, 2000) and posts them;
//  - receives a streamed file (2001 start, 2002 data, 2003 end, 2004 abort)
//    into a temporary file of the incoming directory and posts the receipt,
//    an in-process FileTransferMessage: `path` on success (the file then
//    belongs to the sync engine), `failed` true otherwise. Only a file the
//    sync engine registered for this peer (NetContext::takeExpectedFile) is
//    received, and no more bytes of it than registered. A stream without a
//    registration is skipped whole (nothing written or posted; the link
//    stays); data past the registered size fails (the file is deleted);
//  - spools a long message (7000 with the inner type, 7001 parts, 7002 end)
//    into a temporary file and then handles the inner message, parsed from
//    that file, as if it had come whole. Only the inner types above and 1000
//    and 2001 are accepted, and a spool that grows past the parser's limit
//    fails at once, logged by the link as its teardown's reason: an error
//    the first time for the peer (PeerLinkOwner::firstTooLargeMessageFrom),
//    a verbose line on later links.
// False fails the packet: the link tears down.
//
// One file and one long message can be in progress at a time; a new one
// discards the old. Temporary files are "<incoming>/<32 hex digits>.tmp",
// created exclusively with mode 0600; whatever is unfinished is deleted by
// discard() (the link's close) and by the destructor.
//
// Network thread only, like the link that owns it; the link outlives it.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "foundation/clock.h"
#include "foundation/file_handle.h"
#include "net/platform/client_id.h"
#include "net/transport/packet_frame.h"
#include "trellisproto/message_type.h"

namespace trellisnet {

class NetContext;
class PeerLinkEvents;

class IncomingTransfer {
 public:
  // What a transfer reads from and does through the link it belongs to.
  class Link {
   public:
    // What the link's owner recorded of the peer when it took the link.
    struct PeerFlags {
      bool relayed = false;
      bool workstation = false;
      bool mobile = false;
      bool localMobile = false;
    };

    virtual const ClientId& peerId() const = 0;
    // For log lines.
    virtual const std::string& peerName() const = 0;
    virtual PeerFlags peerFlags() const = 0;
    // The incoming directory and the files the sync engine expects.
    virtual NetContext& context() = 0;
    // Where received messages are posted.
    virtual PeerLinkEvents& events() = 0;
    // The peer's welcome arrived since the link last started.
    virtual bool welcomeReceived() const = 0;
    // The peer's welcome, the first: the link counts it as received and
    // hands it to its owner, which records the link as the peer's or closes
    // it; `announce` says whether the sync engine is to be told of the peer.
    // False refuses the welcome.
    virtual bool acceptWelcome(const std::string& info1, const std::string& info2, bool workstation,
                               bool mobileInternet, bool& announce) = 0;
    // A message too large to parse ends the link: `line` is logged with the
    // link's description, as an error the first time for this peer and as a
    // verbose line on its later links.
    virtual void logTooLargeMessage(const std::string& line) = 0;

   protected:
    ~Link() = default;
  };

  explicit IncomingTransfer(Link& link);
  ~IncomingTransfer();
  IncomingTransfer(const IncomingTransfer&) = delete;
  IncomingTransfer& operator=(const IncomingTransfer&) = delete;

  // `type` is the plaintext's first four bytes, which the plaintext still
  // holds; the body follows them.
  bool dispatchMessage(trellisproto::MessageType type, const PlaintextBuffer& plaintext);

  // Drops an unfinished file and an unfinished long message, deleting their
  // temporary files.
  void discard();

  // Writes the plaintext's body to `file`. On a failed write the file is
  // closed and deleted and `path` cleared; false.
  static bool writeChunk(const PlaintextBuffer& plaintext, FileHandle& file, std::string& path);

  // Whether the packet just refused was logged here with the reason of the
  // teardown it causes; cleared by asking.
  bool takeRefusalLogged() { return std::exchange(refusalLogged_, false); }

  // The temporary files in progress; empty when none.
  const std::string& tempPath() const { return tempPath_; }
  const std::string& longTempPath() const { return longTempPath_; }

 private:
  bool dispatch(trellisproto::MessageType type, const PlaintextBuffer& plaintext, bool fromSpool);
  // The body of the plaintext, or with `fromSpool` the long message's file
  // (which is then closed and deleted, whatever the parse gave).
  bool parseMessage(const PlaintextBuffer& plaintext, google::protobuf::MessageLite& message,
                    bool fromSpool);
  bool handleSyncMessage(trellisproto::MessageType type, const PlaintextBuffer& plaintext,
                         std::unique_ptr<google::protobuf::MessageLite> message, bool fromSpool);
  bool handleWelcome(const PlaintextBuffer& plaintext, bool fromSpool);
  bool startFile(const PlaintextBuffer& plaintext, bool fromSpool);
  bool receiveFileData(const PlaintextBuffer& plaintext);
  void startWriteback();
  // Counts the packet's body against the size registered for the file;
  // false, with the file dropped (logged), when it goes past it.
  bool withinRequestedSize(const PlaintextBuffer& plaintext);
  bool endFile(const PlaintextBuffer& plaintext);
  bool abortFile();
  bool startLongMessage(const PlaintextBuffer& plaintext);
  bool receiveLongData(const PlaintextBuffer& plaintext);
  bool endLongMessage(const PlaintextBuffer& plaintext);
  // Opens a new temporary file of the incoming directory into `file`.
  bool openTempFile(FileHandle& file, std::string& path, bool readable);
  void postReceipt(bool failed);
  void post(trellisproto::MessageType type, std::unique_ptr<google::protobuf::MessageLite> message);
  void dropFile();
  void dropLongMessage();

  Link& link_;
  FileHandle file_;
  std::string tempPath_;
  std::string fileId_;
  Stopwatch stopwatch_;
  int64_t bytesReceived_ = 0;
  int64_t fileBytes_ = 0;         // body bytes of the file so far
  int64_t fileBytesAllowed_ = 0;  // the size registered for it
  bool skipping_ = false;         // the stream under way was not registered
  int64_t writebackStart_ = 0;    // body bytes before it are being written to disk
  FileHandle longFile_;
  std::string longTempPath_;
  trellisproto::MessageType longInnerType_ = trellisproto::kNoMessageType;
  uint64_t longBytes_ = 0;  // body bytes spooled so far
  bool refusalLogged_ = false;
};

}  // namespace trellisnet
