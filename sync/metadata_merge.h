// ContentStore::mergeUpdatedMetadata: a peer's metadata answer merged into
// the content database.
//
// A content-store operation that reads a wire message, so it lives with the
// sync engine: a free function that takes the store first and works through
// the store's transaction runner (ContentStore::runWrite), its row layer
// (content/file_rows.h, content/label_rows.h, content/sync_rows.h) and its
// placement layer (content/copy_placement.h). The other ContentStore::...
// operations that read or build wire messages are written the same way, in
// sync/.
//
// Host threads only, like every content call.
#pragma once

#include "content/content_store.h"

namespace trellisproto::proto {
class UpdatedMetadataMessage;
}

// Folds the answer into the database in one transaction: new files (Pending
// up to the store's autoDownloadSizeLimit, Unloaded above it, Expired when
// the peer says so), newer versions of known files (revived, re-fetched,
// renamed or moved into another folder, with the copies deleted or moved on
// disk), their label lists, label rows by id, the overall size, and the peer
// database's entry in the sync log. A local row is replaced only by an
// element with a larger stamp.
//
// Elements holding a size, mtime or globaltime of kStoredValueLimit or more
// are rejected (one Error line each). A Local copy edited on disk since the
// store last wrote it is kept as a new Local file before the merge deletes
// it (in its folder, or where it lies when the folder cannot take it); when
// that happens the sync engine is notified after COMMIT. A copy that cannot
// be moved stays where its row says (one Error line) and the rest of its
// row is merged. No row of the page is skipped while the page commits: any
// other failure (a statement, a copy that cannot be set aside, the change
// journal) rolls the whole page back.
//
// True when a file or label row was inserted or updated. False when nothing
// changed or the merge failed; a failed merge is rolled back whole (files
// moved back, set-aside copies restored, the sync log not advanced) and logs
// one Error line.
//
// `displaced`, when not empty, names a peer database whose sync log entry
// goes in the same transaction (the log keeps a bounded number of them).
bool mergeUpdatedMetadata(ContentStore& store,
                          const trellisproto::proto::UpdatedMetadataMessage& message,
                          const std::string& displaced = std::string());
