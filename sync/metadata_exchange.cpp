// The metadata exchange: SyncService's three handlers with the notification
// they start from. The answers are built in metadata_answers.cpp.
//
// One exchange between client A (database D) and its peer B: A sends 1001
// {D}; B asks 1002 {D, since = B's synctime for D, or 0}; A answers 1003 {D,
// time, the rows changed since}; B merges and stores time as its synctime
// for D. A page that leaves rows out is followed by A's 1001 again, so B's
// next 1002 asks for the rest.
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "content/content_store.h"
#include "content/file_rows.h"
#include "content/label_rows.h"
#include "content/stored_values.h"
#include "content/sync_rows.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "sync/metadata_answers.h"
#include "sync/metadata_merge.h"
#include "sync/sync_log.h"
#include "sync/sync_network.h"
#include "sync/sync_service.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/message_type.h"
#include "trellisproto/proto/notify_updated_metadata_message.pb.h"
#include "trellisproto/proto/request_updated_metadata_message.pb.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

using trellisnet::ClientId;
using trellisnet::OutgoingMessage;
using trellisproto::proto::NotifyUpdatedMetadataMessage;
using trellisproto::proto::RequestUpdatedMetadataMessage;
using trellisproto::proto::UpdatedMetadataFileInfoMessage;
using trellisproto::proto::UpdatedMetadataLabelInfoMessage;
using trellisproto::proto::UpdatedMetadataMessage;

// --- SyncService's handlers

void SyncService::sendNotifyUpdatedMetadata(const ClientId& peer) {
  auto notification = std::make_unique<NotifyUpdatedMetadataMessage>();
  notification->set_database_id(ContentStore::instance().databaseId());
  syncNetwork().send(
      OutgoingMessage(peer, trellisproto::MSG_NOTIFY_UPDATED_METADATA, std::move(notification)));
}

bool SyncService::acceptDatabaseId(const ClientId& peer, const std::string& databaseId) {
  if (databaseId.size() <= kMaxDatabaseIdBytes) return true;
  if (refusedLongIds_.insert(peer).second) {
    logError(formatString("Refused metadata messages from %s: a database id of %zu bytes",
                          peer.toHexString().c_str(), databaseId.size()));
  }
  return false;
}

void SyncService::onNotifyUpdatedMetadata(const NotifyUpdatedMetadataMessage& notification,
                                          const ClientId& sender) {
  if (!acceptDatabaseId(sender, notification.database_id())) return;
  downloadingFrom_.insert(sender);
  auto& requests = metadataRequests_[sender];
  if (requests.count(notification.database_id()) == 0 &&
      requests.size() >= kMaxAwaitedDatabaseIds) {
    if (refusedAwaitedIds_.insert(sender).second) {
      logError(formatString("Refused a notification from %s: %zu database ids awaited already",
                            sender.toHexString().c_str(), requests.size()));
    }
    return;
  }
  MetadataRequest& asked = requests[notification.database_id()];
  // One request at a time: a notification while one is under way is
  // answered by one more request once it is over, however many come.
  if (metadataRequestInFlight(asked)) {
    asked.notified = true;
    return;
  }
  sendMetadataRequest(sender, notification.database_id(), asked);
}

bool SyncService::metadataRequestInFlight(const MetadataRequest& asked) const {
  return asked.inFlight && nowNanoseconds() - asked.sentNs < kMetadataRequestTimeoutNs;
}

void SyncService::sendMetadataRequest(const ClientId& peer, const std::string& databaseId,
                                      MetadataRequest& asked) {
  auto request = std::make_unique<RequestUpdatedMetadataMessage>();
  request->set_database_id(databaseId);
  request->set_since(static_cast<uint64_t>(lastSyncTime(ContentStore::instance(), databaseId)));
  ++asked.awaited;
  asked.inFlight = true;
  asked.notified = false;
  asked.sentNs = nowNanoseconds();
  syncNetwork().send(
      OutgoingMessage(peer, trellisproto::MSG_REQUEST_UPDATED_METADATA, std::move(request)));
}

void SyncService::onRequestUpdatedMetadata(const RequestUpdatedMetadataMessage& request,
                                           const ClientId& sender) {
  // Refused, and left unanswered: an answer would carry the id back.
  if (!acceptDatabaseId(sender, request.database_id())) return;
  const auto since = static_cast<int64_t>(request.since());
  // One page at a time per peer and database: while the last one still
  // waits in the link's send queue, the latest request is kept and answered
  // once it has been written.
  const auto queued = queuedPages_.find(sender);
  if (queued != queuedPages_.end()) {
    const auto page = queued->second.find(request.database_id());
    if (page != queued->second.end()) {
      if (syncNetwork().queuedBytes(sender) > 0) {
        page->second = since;
        return;
      }
      queued->second.erase(page);
    }
  }
  answerMetadataRequest(sender, request.database_id(), since);
}

void SyncService::onQueueWritten(const ClientId& peer) {
  const auto queued = queuedPages_.find(peer);
  if (queued == queuedPages_.end()) return;
  std::unordered_map<std::string, std::optional<int64_t>> pages = std::move(queued->second);
  queuedPages_.erase(queued);
  for (const auto& [databaseId, kept] : pages) {
    if (kept) answerMetadataRequest(peer, databaseId, *kept);
  }
}

void SyncService::answerMetadataRequest(const ClientId& sender, const std::string& databaseId,
                                        int64_t since) {
  // The id is the one the requester knows this database by; it is copied,
  // not compared.
  MetadataPage page;
  try {
    page = buildUpdatedMetadata(ContentStore::instance(), databaseId, since);
  } catch (const std::exception& e) {
    logError(formatString("Building a metadata answer: %s", e.what()));
  }
  if (page.message == nullptr) {
    // Every request is answered, so the requester's request is over. An
    // answer without rows at the request's own time leaves its sync time
    // where it was: nothing is skipped, and its next request asks again.
    page.message = std::make_unique<UpdatedMetadataMessage>();
    page.message->set_database_id(databaseId);
    page.message->set_time(static_cast<uint64_t>(since));
    page.end = PageEnd::Failed;
  }
  syncNetwork().send(
      OutgoingMessage(sender, trellisproto::MSG_UPDATED_METADATA, std::move(page.message)));
  queuedPages_[sender][databaseId].reset();
  syncNetwork().notifyWhenWritten(sender);
  // The requester's next request starts at this page's time and asks for
  // the rest.
  switch (page.end) {
    case PageEnd::More:
    case PageEnd::Waiting:
      sendNotifyUpdatedMetadata(sender);
      break;
    case PageEnd::AheadOfClock:
      notifyAheadOfClock(sender);
      break;
    case PageEnd::Complete:
    case PageEnd::Failed:
      break;
  }
}

void SyncService::notifyAheadOfClock(const ClientId& peer) {
  // Asking again before the clock has moved on gets the same rows again:
  // the peer is told at most once per kAheadOfClockNotifyNs, and otherwise
  // at the next change.
  const int64_t now = nowNanoseconds();
  const auto last = aheadOfClockNotified_.find(peer);
  if (last != aheadOfClockNotified_.end() && now - last->second < kAheadOfClockNotifyNs) return;
  aheadOfClockNotified_[peer] = now;
  logMessage(
      formatString("Metadata for %s: rows stamped ahead of the clock travel as it reaches "
                   "them",
                   peer.toHexString().c_str()));
  sendNotifyUpdatedMetadata(peer);
}

SyncService::SyncLogRoom SyncService::syncLogRoomFor(const ClientId& peer,
                                                     const std::string& databaseId) {
  const std::vector<std::string> ids = syncLogIds(ContentStore::instance());
  if (std::find(ids.begin(), ids.end(), databaseId) != ids.end())
    return {.allowed = true, .isNew = false, .displaced = {}};
  if (newSyncLogIds_[peer] >= kMaxNewDatabaseIdsPerLink) return {};
  if (ids.size() < maxSyncLogIds()) return {.allowed = true, .isNew = true, .displaced = {}};
  const int64_t now = nowNanoseconds();
  for (const std::string& id : ids) {  // merged longest ago first
    const auto merged = syncLogMerged_.find(id);
    if (merged == syncLogMerged_.end() || now - merged->second >= kSyncLogKeepNs) {
      return {.allowed = true, .isNew = true, .displaced = id};
    }
  }
  return {};
}

void SyncService::onUpdatedMetadata(const UpdatedMetadataMessage& answer, const ClientId& sender,
                                    std::vector<std::string>& results) {
  if (!acceptDatabaseId(sender, answer.database_id())) return;
  const auto peer = metadataRequests_.find(sender);
  const auto asked = peer == metadataRequests_.end() ? decltype(peer->second.end()){}
                                                     : peer->second.find(answer.database_id());
  if (peer == metadataRequests_.end() || asked == peer->second.end() ||
      asked->second.awaited == 0) {
    logError(formatString("Dropped metadata from %s for database %s: not asked for",
                          sender.toHexString().c_str(), answer.database_id().c_str()));
    return;
  }
  --asked->second.awaited;
  asked->second.inFlight = asked->second.awaited > 0;
  ContentStore& store = ContentStore::instance();
  // The log keeps a bounded number of peer databases: a new one takes the
  // place of the one merged longest ago, or waits for its next notification.
  const SyncLogRoom room = syncLogRoomFor(sender, answer.database_id());
  if (!room.allowed) {
    if (refusedSyncLogIds_.insert(sender).second) {
      logError(formatString("Refused metadata from %s for database %s: the sync log is full",
                            sender.toHexString().c_str(), answer.database_id().c_str()));
    }
  } else {
    if (mergeUpdatedMetadata(store, answer, room.displaced)) {
      store.shrink();
      results.push_back(kMetadataChanged);
    }
    if (room.isNew) ++newSyncLogIds_[sender];
    syncLogMerged_[answer.database_id()] = nowNanoseconds();
    if (!room.displaced.empty()) syncLogMerged_.erase(room.displaced);
  }
  // A notification that came meanwhile asks once more, from the new time.
  MetadataRequest& request = asked->second;
  if (request.notified && !metadataRequestInFlight(request)) {
    sendMetadataRequest(sender, answer.database_id(), request);
  } else if (request.awaited == 0 && !request.notified) {
    peer->second.erase(asked);
    if (peer->second.empty()) metadataRequests_.erase(peer);
  }
  // The pending files are asked about once the sender's exchange is over
  // (its last answer queries), once a call.
  const auto stillAsked = metadataRequests_.find(sender);
  bool inFlight = false;
  if (stillAsked != metadataRequests_.end()) {
    for (const auto& entry : stillAsked->second) inFlight |= metadataRequestInFlight(entry.second);
  }
  if (!inFlight) queryWanted_ = true;
}
