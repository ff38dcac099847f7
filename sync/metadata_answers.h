// Metadata answers: the answer a client builds when a peer asks for the rows
// it changed since a time (a content-store operation that builds a wire
// message, so it lives with the sync engine). The handlers of the exchange
// are SyncService's (metadata_exchange.cpp).
//
// Answers are paged. Rows travel in ascending localtime (ties in table
// order), and a page is cut between two localtime values: it holds every
// file and label row of each value it includes, the whole first one when
// that fits what a peer parses, and further values while it stays within
// kMetadataPageBytes serialised. A requester stores the page's time and
// asks from there next, as for an unpaged answer, so the page's time is
// where the rows left out begin, or the store's localtime when the answer
// was begun if that is earlier (rows written later get a localtime at or
// after it, content/stored_values.h). An answer that holds rows of the
// store's current localtime carries that time plus 1 ms and raises the
// localtime floor to it, so the same rows do not travel again with the next
// answer of the same second.
//
// One localtime value holding more rows than a peer parses (a label added
// to a million files) cannot travel whole. Once the store's localtime has
// passed it, it is split: in one write transaction the page takes its first
// rows up to kMetadataPageBytes, the rest of that value is stamped with the
// transaction's localtime, and the page's time is the value plus 1 ms. No
// version stamp changes and no peer is told: the rows only move on in the
// order they travel in. Until then such a value is answered without rows,
// at the request's own time.
//
// Host threads only, like every content call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "content/content_store.h"

namespace trellisproto::proto {
class UpdatedMetadataMessage;
}

// The size a page grows to at most, serialised, unless its first localtime
// value alone is larger; no page is ever larger than what a peer parses
// (trellisproto::kMaxParseBytes).
constexpr size_t kMetadataPageBytes = size_t{8} << 20;

// How an answer ends, and so what the requester needs to be told next.
enum class PageEnd {
  // Every row from `since` on is in the page.
  Complete,
  // Rows were left out; a request from the page's time gets them.
  More,
  // A localtime value too large for one answer waits for the clock to pass
  // it (within this second): the page holds no rows and carries `since`.
  Waiting,
  // The rows left out lie ahead of the clock (it was set back, or the rows
  // came from a store that stamped ahead of it): asking again gets them only
  // as the clock reaches them.
  AheadOfClock,
  // The store could not be read or written (logged); no page.
  Failed,
};

struct MetadataPage {
  // Null exactly when `end` is Failed.
  std::unique_ptr<trellisproto::proto::UpdatedMetadataMessage> message;
  PageEnd end = PageEnd::Failed;
};

// ContentStore::buildUpdatedMetadata: the page of the rows with localtime at
// or after `since`, answering a request for database `databaseId`, which is
// copied into the answer. Expired files travel with `expired`, deleted
// labels with `active` false, every file with its label list. Splitting a
// value too large for one answer writes (see above); otherwise it only
// reads.
MetadataPage buildUpdatedMetadata(const ContentStore& store, const std::string& databaseId,
                                  int64_t since);

// Test seam: the page size and the size a page may never exceed (the
// receiver's parse limit); zeros restore both.
void setMetadataPageLimitsForTesting(size_t pageBytes, size_t maxBytes);
