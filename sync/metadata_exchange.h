// The metadata exchange: the answer a client builds when a peer asks for the
// rows it changed since a time (a content-store operation that builds a wire
// message, so it lives with the sync engine). The handlers of the exchange
// are SyncService's (metadata_exchange.cpp).
//
// Answers are paged. Rows travel in ascending localtime, and a page is cut
// only between two localtime values: it holds every file and label row of
// each value it includes, always the whole first one, and further values
// while it stays within kMetadataPageBytes serialised. A requester stores
// the page's time and asks from there next, as for an unpaged answer, so
// the page's time is where the rows left out begin, or the time the answer
// was begun if that is earlier (rows changed while it was built start
// there). An answer that holds every row carries the time it was begun.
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

struct MetadataPage {
  // Null when no answer may be sent: the store could not be read (logged),
  // or the rows of the first localtime value alone are larger than a peer
  // can parse (logged).
  std::unique_ptr<trellisproto::proto::UpdatedMetadataMessage> message;
  // Every row with localtime at or after `since` is in the page; otherwise
  // the rows from the message's time on are left for the next request.
  bool complete = false;
};

// ContentStore::buildUpdatedMetadata: the page of the rows with localtime at
// or after `since`, answering a request for database `databaseId`, which is
// copied into the answer. Expired files travel with `expired`, deleted
// labels with `active` false, every file with its label list.
MetadataPage buildUpdatedMetadata(const ContentStore& store, const std::string& databaseId,
                                  int64_t since);

// Test seam: the page size and the size a page may never exceed (the
// receiver's parse limit); zeros restore both.
void setMetadataPageLimitsForTesting(size_t pageBytes, size_t maxBytes);
