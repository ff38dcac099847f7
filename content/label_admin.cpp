// Label administration: creating, deleting, moving and renaming labels as
// objects of their own. These work on both tables: the rows of `labels`
// (created, reactivated, tombstoned, given a new text) and the label lists of
// the files that carry a label, rewritten through setFileLabelsInDb, which
// also moves the copies of Local files whose folder changes.
#include <string>
#include <vector>

#include "content/content_store.h"
#include "content/database.h"
#include "content/labels.h"
#include "content/sync_hooks.h"

bool ContentStore::createLabels(const std::vector<std::string>& labels) {
  const bool done = runWrite("Creating labels", [&](Database& db, WriteTransaction&) {
    for (const std::string& label : labels) createLabelInDb(db, label);
  });
  if (done) syncHooks().notifyContentChanged();
  return done;
}
