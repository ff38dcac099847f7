// The Pending files, the content-store side of downloading: which of them
// this client asks its peers about, which of a peer's questions it can
// answer, and the rows the scheduler reads before it requests a file.
#include "sync/pending_files.h"

#include <google/protobuf/io/coded_stream.h>

#include <atomic>
#include <utility>

#include "content/file_rows.h"
#include "content/sync_rows.h"
#include "trellisproto/proto/file_existance_message.pb.h"
#include "trellisproto/proto/request_file_existance_message.pb.h"

using trellisproto::proto::FileExistanceMessage;
using trellisproto::proto::RequestFileExistanceFileMessage;
using trellisproto::proto::RequestFileExistanceMessage;

// A failed read gives an empty list, which the caller cannot tell from having no such files.
std::vector<std::string> pendingIdsExceptTrash(const ContentStore& store) {
  std::vector<std::string> ids;
  store.runRead("Listing the pending files",
                [&](Database& db) { ids = selectPendingIds(db, true); });
  return ids;
}

namespace {

// Zero means no override, so kFileExistanceRequestBytes applies.
std::atomic<size_t> requestBytesForTesting{0};

size_t requestBytesLimit() {
  const size_t bytes = requestBytesForTesting.load();
  return bytes != 0 ? bytes : kFileExistanceRequestBytes;
}

// What one element adds to the request: its key, its length and its body.
size_t elementBytes(const RequestFileExistanceFileMessage& element) {
  // The 1 is a one-byte key, and the length prefix grows with the body: a body of 50 bytes adds 1
  // + 1 + 50 = 52, one of 200 adds 1 + 2 + 200 = 203.
  const size_t body = element.ByteSizeLong();
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(body) + body;
}

}  // namespace

void setFileExistanceRequestBytesForTesting(size_t bytes) { requestBytesForTesting = bytes; }

int64_t countPendingFiles(const ContentStore& store) {
  int64_t count = 0;
  store.runRead("Counting the pending files", [&](Database& db) { count = countPendingRows(db); });
  return count;
}

// Starts behind `after` and wraps round to the rows up to it, so a caller that hands `next` back
// each time reaches the files a full request left out. An empty `next` after a successful read
// means the whole round fitted.
FileExistanceRequest buildFileExistanceRequest(const ContentStore& store, int64_t limit,
                                               bool forced,
                                               const std::unordered_set<std::string>& forcedSet,
                                               const std::optional<PendingCursor>& after) {
  FileExistanceRequest built{std::make_unique<RequestFileExistanceMessage>(), std::nullopt};
  RequestFileExistanceMessage& request = *built.message;
  const bool read = store.runRead("Listing the pending files", [&](Database& db) {
    const size_t maxBytes = requestBytesLimit();
    size_t bytes = 0;
    std::optional<PendingCursor> last;
    // Lists the rows of one range until the request is full; false then.
    // A forced request leaves out the trash.
    const auto list = [&](PendingRows::Range range) {
      PendingRows rows(db, forced, range, after ? after->ftime : 0,
                       after ? after->id : std::string());
      PendingRow row;
      while (rows.next(row)) {
        const bool elementForced = forced || forcedSet.count(row.id) != 0;
        // The limit itself is already too large: with 10000, a row of 9999 bytes is listed and one
        // of 10000 only counted. buildFileExistanceReply draws the same line.
        if (!elementForced && row.size >= limit) {
          ++built.scanned;
          continue;
        }
        RequestFileExistanceFileMessage element;
        element.set_file_id(std::move(row.id));
        element.set_mtime(static_cast<uint64_t>(row.mtime));
        element.set_forced(elementForced);
        const size_t size = elementBytes(element);
        // The first element goes in whatever its size, so each full request moves the cursor on.
        // With 100 bytes allowed and elements of 52, the second would make 104: it stays out,
        // uncounted, and the next request begins after the first.
        if (request.files_size() > 0 && bytes + size > maxBytes) return false;
        bytes += size;
        // Taken from the element, since row.id has been moved out, and before the element itself
        // is moved into the request.
        last = PendingCursor{row.ftime, element.file_id()};
        *request.add_files() = std::move(element);
        ++built.scanned;
      }
      return true;
    };
    bool reachedEnd;
    if (!after) {
      reachedEnd = list(PendingRows::Range::All);
    } else {
      // The wrap happens only when the first range ran to its end; `bytes` and `last` carry over,
      // so both ranges share one size limit and one cursor.
      reachedEnd = list(PendingRows::Range::After) && list(PendingRows::Range::UpTo);
    }
    if (!reachedEnd) built.next = last;
  });
  // A read that failed midway may have added some elements already; a partial list is not sent on
  // as if it were whole.
  if (!read) {
    request.Clear();
    built.next.reset();
  }
  return built;
}

std::unique_ptr<FileExistanceMessage> buildFileExistanceReply(
    const ContentStore& store, const RequestFileExistanceMessage& request, int64_t limit) {
  auto reply = std::make_unique<FileExistanceMessage>();
  const bool read = store.runRead("Answering a file request", [&](Database& db) {
    for (const RequestFileExistanceFileMessage& element : request.files()) {
      const std::string& id = element.file_id();
      if (fileState(db, id) != FileState::Local) continue;
      // The mtime stands for the version: a peer that wants 5000 gets no offer from a copy at 4000
      // or 6000.
      if (static_cast<uint64_t>(fileMtime(db, id)) != element.mtime()) continue;
      if (!element.forced() && fileSize(db, id) >= limit) continue;
      reply->add_file_ids(id);
    }
  });
  if (!read) reply->Clear();
  return reply;
}

std::vector<std::string> filterPendingIds(const ContentStore& store,
                                          const FileExistanceMessage& offer) {
  std::vector<std::string> ids;
  const bool read = store.runRead("Reading offered files", [&](Database& db) {
    for (const std::string& id : offer.file_ids()) {
      // An offer may name files that are no longer Pending here; those drop out, and the rest keep
      // the offer's order.
      if (fileState(db, id) == FileState::Pending) ids.push_back(id);
    }
  });
  if (!read) ids.clear();
  return ids;
}

// Gives 0 when the read fails.
int64_t getFileSize(const ContentStore& store, const std::string& id) {
  int64_t size = 0;
  store.runRead("Reading a file size", [&](Database& db) { size = fileSize(db, id); });
  return size;
}

bool readPendingVersion(const ContentStore& store, const std::string& id,
                        std::optional<PendingVersion>& version) {
  std::optional<PendingVersion> read;
  // The result goes through a local, so `version` is untouched when the read fails. True with an
  // empty `version` means that the file is not Pending, false that nothing is known about it.
  if (!store.runRead("Reading a pending file", [&](Database& db) {
        if (fileState(db, id) == FileState::Pending) {
          read = PendingVersion{.mtime = fileMtime(db, id), .size = fileSize(db, id)};
        }
      })) {
    return false;
  }
  version = read;
  return true;
}
