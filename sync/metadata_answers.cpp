// Metadata answers: building the paged answer to a peer's request
// (ContentStore::buildUpdatedMetadata) from the rows changed since its time.
#include "sync/metadata_answers.h"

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
#include "trellisproto/message_codec.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

using trellisproto::proto::UpdatedMetadataFileInfoMessage;
using trellisproto::proto::UpdatedMetadataLabelInfoMessage;
using trellisproto::proto::UpdatedMetadataMessage;

namespace {

// One second of the clock, in the milliseconds stamps are made of.
constexpr int64_t kClockStepMs = 1000;

std::atomic<size_t> pageBytesForTesting{0};
std::atomic<size_t> maxBytesForTesting{0};

size_t pageBytesLimit() {
  const size_t bytes = pageBytesForTesting.load();
  return bytes != 0 ? bytes : kMetadataPageBytes;
}

size_t maxAnswerBytes() {
  const size_t bytes = maxBytesForTesting.load();
  return std::max(bytes != 0 ? bytes : trellisproto::kMaxParseBytes, pageBytesLimit());
}

// The localtime value last found too large for one answer, so that asking
// again before the clock has passed it costs no read of its rows. Host
// threads only.
std::optional<int64_t> knownTooLarge;

// What one element of a repeated message field adds to the serialised
// answer: its key (one byte for fields 3 and 4), its length and its body.
size_t fieldBytes(size_t bodyBytes) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(bodyBytes) + bodyBytes;
}

// The current row of the cursor as an element; bytes it adds to the answer.
size_t readFile(ChangedRows& rows, UpdatedMetadataFileInfoMessage& element) {
  ChangedFileRow& row = rows.readFile();
  element.set_id(std::move(row.id));
  element.set_size(static_cast<uint64_t>(row.size));
  element.set_name(std::move(row.name));
  element.set_extension(std::move(row.extension));
  element.set_ftime(static_cast<uint64_t>(row.ftime));
  element.set_mtime(static_cast<uint64_t>(row.mtime));
  element.set_globaltime(static_cast<uint64_t>(row.globaltime));
  element.set_expired(row.state == FileState::Expired);
  for (std::string& label : row.labels) element.add_labels(std::move(label));
  return fieldBytes(element.ByteSizeLong());
}

size_t readLabel(ChangedRows& rows, UpdatedMetadataLabelInfoMessage& element) {
  ChangedLabelRow& row = rows.readLabel();
  element.set_id(std::move(row.id));
  element.set_label(std::move(row.label));
  element.set_active(row.state != LabelState::Deleted);
  element.set_globaltime(static_cast<uint64_t>(row.globaltime));
  return fieldBytes(element.ByteSizeLong());
}

// The rows of one localtime value, kept while they fit `keepBytes` and
// counted beyond it.
struct ValueRows {
  int64_t localtime = 0;
  std::vector<UpdatedMetadataFileInfoMessage> files;
  std::vector<UpdatedMetadataLabelInfoMessage> labels;
  size_t keptBytes = 0;
  size_t bytes = 0;  // of every row read, kept or not
  bool keptAll = true;
  // The table position of the last row kept of each table; -1 for none.
  int64_t lastKeptFile = -1;
  int64_t lastKeptLabel = -1;
};

// Reads the rows of the value at the cursor, keeping them while `keepBytes`
// allows (always the first), and stops counting once they pass `stopBytes`.
// Leaves the cursor at the first row of the next value, or inside this one
// when it stopped.
ValueRows readValue(ChangedRows& rows, size_t keepBytes, size_t stopBytes) {
  ValueRows value;
  value.localtime = rows.localtime();
  while (!rows.atEnd() && rows.localtime() == value.localtime && value.bytes <= stopBytes) {
    const bool file = rows.atFile();
    const int64_t rowid = rows.rowid();
    UpdatedMetadataFileInfoMessage fileElement;
    UpdatedMetadataLabelInfoMessage labelElement;
    const size_t bytes = file ? readFile(rows, fileElement) : readLabel(rows, labelElement);
    value.bytes += bytes;
    const bool first = value.files.empty() && value.labels.empty();
    if (value.keptAll && (first || value.keptBytes + bytes <= keepBytes)) {
      value.keptBytes += bytes;
      if (file) {
        value.files.push_back(std::move(fileElement));
        value.lastKeptFile = rowid;
      } else {
        value.labels.push_back(std::move(labelElement));
        value.lastKeptLabel = rowid;
      }
    } else {
      value.keptAll = false;
    }
    rows.advance();
  }
  return value;
}

void addToPage(UpdatedMetadataMessage& page, ValueRows& value) {
  for (UpdatedMetadataFileInfoMessage& file : value.files) *page.add_files() = std::move(file);
  for (UpdatedMetadataLabelInfoMessage& label : value.labels) *page.add_labels() = std::move(label);
  value.files.clear();
  value.labels.clear();
}

// What reading a page found.
struct PageRead {
  enum Kind {
    Complete,  // every row is in the page
    Cut,       // rows from `localtime` on are left out
    TooLarge,  // the first value, at `localtime`, does not fit an answer
  } kind = Complete;
  int64_t localtime = 0;
  // The largest localtime in the page; none when it holds no rows.
  std::optional<int64_t> newest;
};

// Reads the rows from `since` on into the page as the header says, keeping
// no more than a page in memory.
// Reads the first value at the cursor straight into the page (it travels
// whole whenever it fits an answer), until it ends or passes `stopBytes`;
// its bytes.
size_t readFirstValue(ChangedRows& rows, UpdatedMetadataMessage& page, size_t stopBytes) {
  const int64_t localtime = rows.localtime();
  size_t bytes = 0;
  while (!rows.atEnd() && rows.localtime() == localtime && bytes <= stopBytes) {
    bytes +=
        rows.atFile() ? readFile(rows, *page.add_files()) : readLabel(rows, *page.add_labels());
    rows.advance();
  }
  return bytes;
}

PageRead readPage(Database& db, UpdatedMetadataMessage& page, int64_t since) {
  const size_t pageLimit = pageBytesLimit();
  const size_t maxBytes = maxAnswerBytes();
  ChangedRows rows(db, ChangedRows::Selection::From, since);
  size_t pageBytes = page.ByteSizeLong();
  PageRead read;
  if (rows.atEnd()) return read;
  const int64_t firstValue = rows.localtime();
  const size_t firstBytes = readFirstValue(rows, page, maxBytes - pageBytes);
  if (pageBytes + firstBytes > maxBytes) {
    page.clear_files();
    page.clear_labels();
    read.kind = PageRead::TooLarge;
    read.localtime = firstValue;
    return read;
  }
  pageBytes += firstBytes;
  read.newest = firstValue;
  while (!rows.atEnd()) {
    // Any later value goes in whole while it fits the page, else the page
    // is cut before it.
    const size_t room = pageLimit > pageBytes ? pageLimit - pageBytes : 0;
    ValueRows value = readValue(rows, room, room);
    if (!value.keptAll || value.bytes > room) {
      read.kind = PageRead::Cut;
      read.localtime = value.localtime;
      return read;
    }
    addToPage(page, value);
    pageBytes += value.bytes;
    read.newest = value.localtime;
  }
  return read;
}

// The first rows of the value at `localtime` that fit `keepBytes`, into the
// page.
ValueRows readValueInto(Database& db, UpdatedMetadataMessage& page, int64_t localtime,
                        size_t keepBytes) {
  ChangedRows rows(db, ChangedRows::Selection::At, localtime);
  ValueRows value = readValue(rows, keepBytes, keepBytes);
  addToPage(page, value);
  return value;
}

}  // namespace

MetadataPage buildUpdatedMetadata(const ContentStore& store, const std::string& databaseId,
                                  int64_t since) {
  auto page = std::make_unique<UpdatedMetadataMessage>();
  page->set_database_id(databaseId);
  // Taken before any row is read: a row written from now on gets a
  // localtime at or after it.
  const int64_t clock = nowMilliseconds();
  const int64_t begun = rowLocaltime(clock);
  // Complete, or cut where the rows left out begin: the time up to which the
  // page holds every row, never past the store's localtime but for rows of
  // that very localtime, which the floor then keeps later rows after.
  const auto timeUpTo = [&](const std::optional<int64_t>& newest, int64_t leftOut) {
    if (leftOut <= begun) return leftOut;
    return newest && *newest >= begun ? begun + 1 : begun;
  };
  PageRead read;
  bool knownLarge = false;
  const bool ok = store.runRead("Building a metadata answer", [&](Database& db) {
    if (knownTooLarge && *knownTooLarge >= begun &&
        firstLocaltimeFrom(db, since) == knownTooLarge) {
      knownLarge = true;
      return;
    }
    page->set_time(static_cast<uint64_t>(begun));
    read = readPage(db, *page, since);
  });
  if (!ok) return MetadataPage{};

  PageEnd end = PageEnd::Complete;
  int64_t time = begun;
  if (knownLarge || read.kind == PageRead::TooLarge) {
    const int64_t value = knownLarge ? *knownTooLarge : read.localtime;
    knownTooLarge = value;
    page->clear_files();
    page->clear_labels();
    if (value >= begun) {
      time = since;
      end = value - clock < kClockStepMs ? PageEnd::Waiting : PageEnd::AheadOfClock;
    } else {
      // The store's localtime has passed the value: split it.
      bool split = false;
      int64_t stamped = 0;
      const bool written =
          store.runWrite("Splitting a metadata answer", [&](Database& db, WriteTransaction&) {
            stamped = rowLocaltime(nowMilliseconds());
            if (stamped <= value) return;  // the clock went back meanwhile
            const ValueRows taken = readValueInto(db, *page, value, pageBytesLimit());
            const bool filesLeft = taken.lastKeptLabel < 0;
            restampFilesAfter(db, stamped, value, filesLeft ? taken.lastKeptFile : INT64_MAX);
            restampLabelsAfter(db, stamped, value, taken.lastKeptLabel);
            split = true;
          });
      if (!written) return MetadataPage{};
      if (split) {
        raiseLocaltimeFloor(stamped);
        knownTooLarge.reset();
        time = value + 1;
        end = PageEnd::More;
      } else {
        page->clear_files();
        page->clear_labels();
        time = since;
        end = PageEnd::AheadOfClock;
      }
    }
  } else if (read.kind == PageRead::Cut) {
    time = timeUpTo(read.newest, read.localtime);
    end = read.localtime <= begun ? PageEnd::More : PageEnd::AheadOfClock;
  } else {
    time = timeUpTo(read.newest, INT64_MAX);
  }
  page->set_time(static_cast<uint64_t>(time));
  raiseLocaltimeFloor(time);
  return MetadataPage{std::move(page), end};
}

void setMetadataPageLimitsForTesting(size_t pageBytes, size_t maxBytes) {
  pageBytesForTesting = pageBytes;
  maxBytesForTesting = maxBytes;
  knownTooLarge.reset();
}
