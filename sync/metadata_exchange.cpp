// The metadata exchange: building a paged answer (ContentStore::
// buildUpdatedMetadata), and SyncService's three handlers with the
// notification they start from.
//
// One exchange between client A (database D) and its peer B: A sends 1001
// {D}; B asks 1002 {D, since = B's synctime for D, or 0}; A answers 1003 {D,
// time, the rows changed since}; B merges and stores time as its synctime
// for D. A page that leaves rows out is followed by A's 1001 again, so B's
// next 1002 asks for the rest.
#include "sync/metadata_exchange.h"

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
#include "foundation/log.h"
#include "foundation/strings.h"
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

namespace {

// Rows in ascending localtime, so a page can be cut between two values.
constexpr const char kChangedFilesSql[] =
    "SELECT files.id, files.size, files.name, files.extension, files.ftime, files.mtime, "
    "files.globaltime, files.state, files.localtime FROM files WHERE files.localtime >= ? "
    "ORDER BY localtime";
constexpr const char kFileLabelsSql[] = "SELECT label FROM filelabels WHERE id = ?";
constexpr const char kChangedLabelsSql[] =
    "SELECT id, label, state, globaltime, localtime FROM labels WHERE localtime >= ? "
    "ORDER BY localtime";
constexpr int kFileLocaltimeColumn = 8;
constexpr int kLabelLocaltimeColumn = 4;

std::atomic<size_t> pageBytesForTesting{0};
std::atomic<size_t> maxBytesForTesting{0};

size_t pageBytesLimit() {
  const size_t bytes = pageBytesForTesting.load();
  return bytes != 0 ? bytes : kMetadataPageBytes;
}

size_t maxAnswerBytes() {
  const size_t bytes = maxBytesForTesting.load();
  return bytes != 0 ? bytes : trellisproto::kMaxParseBytes;
}

// What one element of a repeated message field adds to the serialised
// answer: its key (one byte for fields 3 and 4), its length and its body.
size_t fieldBytes(size_t bodyBytes) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(bodyBytes) + bodyBytes;
}

// The rows of one localtime value, held until it is known whether they fit.
struct RowGroup {
  int64_t localtime = 0;
  std::vector<UpdatedMetadataFileInfoMessage> files;
  std::vector<UpdatedMetadataLabelInfoMessage> labels;
  size_t bytes = 0;

  bool empty() const { return files.empty() && labels.empty(); }
};

// Builds one page on an open connection. Not reusable.
class PageBuilder {
 public:
  PageBuilder(Database& db, UpdatedMetadataMessage& page)
      : page_(page),
        fileLabels_(db, kFileLabelsSql),
        pageBytes_(page.ByteSizeLong()),
        pageLimit_(pageBytesLimit()),
        maxBytes_(std::max(maxAnswerBytes(), pageLimit_)) {}

  // Reads the rows of both cursors in ascending localtime into the page,
  // until they are exhausted or the page is full.
  void read(Statement& files, Statement& labels);

  // The localtime of the first row left out, when one was.
  std::optional<int64_t> firstLeftOut() const { return firstLeftOut_; }
  // The rows of the first localtime value alone exceed what a peer parses.
  bool tooLarge() const { return tooLarge_; }
  int64_t tooLargeLocaltime() const { return group_.localtime; }

 private:
  void addFile(Statement& files);
  void addLabel(Statement& labels);
  // Moves the finished group into the page when it fits; false when it is
  // left out.
  bool takeGroup();
  // Whether the group being read can still go into this page.
  bool groupMayFit() const {
    return pageHasRows_ ? pageBytes_ + group_.bytes <= pageLimit_
                        : pageBytes_ + group_.bytes <= maxBytes_;
  }

  UpdatedMetadataMessage& page_;
  Statement fileLabels_;
  size_t pageBytes_;
  const size_t pageLimit_;
  const size_t maxBytes_;
  bool pageHasRows_ = false;
  RowGroup group_;
  std::optional<int64_t> firstLeftOut_;
  bool tooLarge_ = false;
};

void PageBuilder::read(Statement& files, Statement& labels) {
  bool fileRow = files.step();
  bool labelRow = labels.step();
  while (fileRow || labelRow) {
    const int64_t fileTime = fileRow ? files.columnInt64(kFileLocaltimeColumn) : 0;
    const int64_t labelTime = labelRow ? labels.columnInt64(kLabelLocaltimeColumn) : 0;
    const bool takeFile = fileRow && (!labelRow || fileTime <= labelTime);
    const int64_t localtime = takeFile ? fileTime : labelTime;
    if (!group_.empty() && localtime != group_.localtime && !takeGroup()) return;
    group_.localtime = localtime;
    if (takeFile) {
      addFile(files);
      fileRow = files.step();
    } else {
      addLabel(labels);
      labelRow = labels.step();
    }
    if (!groupMayFit()) {
      // Reading the rest of a value that cannot go in would only fill memory.
      if (pageHasRows_) {
        firstLeftOut_ = group_.localtime;
      } else {
        tooLarge_ = true;
      }
      return;
    }
  }
  if (!group_.empty()) takeGroup();
}

void PageBuilder::addFile(Statement& files) {
  UpdatedMetadataFileInfoMessage& element = group_.files.emplace_back();
  element.set_id(files.columnText(0));
  element.set_size(static_cast<uint64_t>(files.columnInt64(1)));
  element.set_name(files.columnText(2));
  element.set_extension(files.columnText(3));
  element.set_ftime(static_cast<uint64_t>(files.columnInt64(4)));
  element.set_mtime(static_cast<uint64_t>(files.columnInt64(5)));
  element.set_globaltime(static_cast<uint64_t>(files.columnInt64(6)));
  element.set_expired(files.columnInt64(7) == static_cast<int64_t>(FileState::Expired));
  fileLabels_.bind(1, element.id());
  while (fileLabels_.step()) element.add_labels(fileLabels_.columnText(0));
  fileLabels_.reset();
  group_.bytes += fieldBytes(element.ByteSizeLong());
}

void PageBuilder::addLabel(Statement& labels) {
  UpdatedMetadataLabelInfoMessage& element = group_.labels.emplace_back();
  element.set_id(labels.columnText(0));
  element.set_label(labels.columnText(1));
  element.set_active(labels.columnInt64(2) != static_cast<int64_t>(LabelState::Deleted));
  element.set_globaltime(static_cast<uint64_t>(labels.columnInt64(3)));
  group_.bytes += fieldBytes(element.ByteSizeLong());
}

bool PageBuilder::takeGroup() {
  if (!groupMayFit()) {
    if (pageHasRows_) {
      firstLeftOut_ = group_.localtime;
    } else {
      tooLarge_ = true;
    }
    return false;
  }
  for (UpdatedMetadataFileInfoMessage& file : group_.files) *page_.add_files() = std::move(file);
  for (UpdatedMetadataLabelInfoMessage& label : group_.labels) {
    *page_.add_labels() = std::move(label);
  }
  pageBytes_ += group_.bytes;
  pageHasRows_ = true;
  group_.files.clear();
  group_.labels.clear();
  group_.bytes = 0;
  return true;
}

}  // namespace

MetadataPage buildUpdatedMetadata(const ContentStore& store, const std::string& databaseId,
                                  int64_t since) {
  auto page = std::make_unique<UpdatedMetadataMessage>();
  bool complete = false;
  bool tooLarge = false;
  int64_t tooLargeLocaltime = 0;
  const bool read = store.runRead("Building a metadata answer", [&](Database& db) {
    // Taken before any row is read: a row changed while the answer is built
    // gets a localtime at or after it, and travels with the next request.
    const int64_t begun = nowMilliseconds();
    page->set_database_id(databaseId);
    page->set_time(static_cast<uint64_t>(begun));
    Statement files(db, kChangedFilesSql);
    files.bind(1, since);
    Statement labels(db, kChangedLabelsSql);
    labels.bind(1, since);
    PageBuilder builder(db, *page);
    builder.read(files, labels);
    if (builder.tooLarge()) {
      tooLarge = true;
      tooLargeLocaltime = builder.tooLargeLocaltime();
      return;
    }
    if (const std::optional<int64_t> leftOut = builder.firstLeftOut()) {
      // Every row with since <= localtime < time is in the page.
      page->set_time(static_cast<uint64_t>(std::min(*leftOut, begun)));
    } else {
      complete = true;
    }
  });
  if (!read) return MetadataPage{};
  if (tooLarge) {
    logError(formatString(
        "Metadata answer for database %s not sent: the rows changed at %lld alone exceed %zu bytes",
        databaseId.c_str(), static_cast<long long>(tooLargeLocaltime), maxAnswerBytes()));
    return MetadataPage{};
  }
  return MetadataPage{std::move(page), complete};
}

void setMetadataPageLimitsForTesting(size_t pageBytes, size_t maxBytes) {
  pageBytesForTesting = pageBytes;
  maxBytesForTesting = maxBytes;
}

// --- SyncService's handlers

void SyncService::sendNotifyUpdatedMetadata(const ClientId& peer) {
  auto notification = std::make_unique<NotifyUpdatedMetadataMessage>();
  notification->set_database_id(ContentStore::instance().databaseId());
  syncNetwork().send(
      OutgoingMessage(peer, trellisproto::MSG_NOTIFY_UPDATED_METADATA, std::move(notification)));
}

void SyncService::onNotifyUpdatedMetadata(const NotifyUpdatedMetadataMessage& notification,
                                          const ClientId& sender) {
  downloadingFrom_.insert(sender);
  auto request = std::make_unique<RequestUpdatedMetadataMessage>();
  request->set_database_id(notification.database_id());
  request->set_since(
      static_cast<uint64_t>(lastSyncTime(ContentStore::instance(), notification.database_id())));
  ++awaitedMetadata_[sender][notification.database_id()];
  syncNetwork().send(
      OutgoingMessage(sender, trellisproto::MSG_REQUEST_UPDATED_METADATA, std::move(request)));
}

void SyncService::onRequestUpdatedMetadata(const RequestUpdatedMetadataMessage& request,
                                           const ClientId& sender) {
  // The id is the one the requester knows this database by; it is copied,
  // not compared.
  const auto since = static_cast<int64_t>(request.since());
  MetadataPage page = buildUpdatedMetadata(ContentStore::instance(), request.database_id(), since);
  // An answer without the rows that could not be read would still carry a
  // time, which the requester stores: those rows would never travel. No
  // answer is retried by the next notification.
  if (page.message == nullptr) return;
  const auto time = static_cast<int64_t>(page.message->time());
  syncNetwork().send(
      OutgoingMessage(sender, trellisproto::MSG_UPDATED_METADATA, std::move(page.message)));
  // The requester's next request starts at this page's time and asks for
  // the rest; when the time does not move on, the rest waits for the next
  // notification.
  if (!page.complete && time > since) sendNotifyUpdatedMetadata(sender);
}

bool SyncService::takeAwaitedAnswer(const ClientId& peer, const std::string& databaseId) {
  const auto asked = awaitedMetadata_.find(peer);
  if (asked == awaitedMetadata_.end()) return false;
  const auto count = asked->second.find(databaseId);
  if (count == asked->second.end()) return false;
  if (--count->second == 0) asked->second.erase(count);
  if (asked->second.empty()) awaitedMetadata_.erase(asked);
  return true;
}

void SyncService::onUpdatedMetadata(const UpdatedMetadataMessage& answer, const ClientId& sender,
                                    std::vector<std::string>& results) {
  if (!takeAwaitedAnswer(sender, answer.database_id())) {
    logError(formatString("Dropped metadata from %s for database %s: not asked for",
                          sender.toHexString().c_str(), answer.database_id().c_str()));
    return;
  }
  ContentStore& store = ContentStore::instance();
  if (mergeUpdatedMetadata(store, answer)) {
    store.shrink();
    results.push_back(kMetadataChanged);
  }
  queryAllConnections();
}
