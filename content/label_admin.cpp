// Label administration: creating, deleting, moving and renaming labels as
// objects of their own. These work on both tables: the rows of `labels`
// (created, reactivated, tombstoned, given a new text) and the label lists of
// the files that carry a label, rewritten through setFileLabelsInDb, which
// also moves the copies of Local files whose folder changes (and puts them
// back when the transaction rolls back).
#include "content/label_admin.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "content/content_store.h"
#include "content/database.h"
#include "content/file_rows.h"
#include "content/label_rows.h"
#include "content/labelling.h"
#include "content/labels.h"
#include "content/stored_values.h"
#include "content/sync_hooks.h"
#include "foundation/random.h"

using trellis::foundation::newRandomId;

namespace trellis::content {

namespace {

// The entries in their first order, each once: a file whose label rows hold
// a label twice is still relabelled and stamped once.
std::vector<std::string> distinct(std::vector<std::string> values) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> result;
  for (std::string& value : values) {
    if (seen.insert(value).second) result.push_back(std::move(value));
  }
  return result;
}

// One label row that a move gives a new text, as it was before anything
// changed.
struct MovedLabelRow {
  std::string id;
  std::string oldText;
  int64_t stamp;  // the label stamp rule applied to the old text's stamp
};

// Every row, Active or Deleted, whose text is the text of an Active row at or
// below `from`. Read before the move writes anything, so rows the move itself
// inserts at the target (which may lie below the source) are never rebased a
// second time.
std::vector<MovedLabelRow> rowsToMove(Database& db, const std::string& from, int64_t now) {
  std::vector<MovedLabelRow> rows;
  for (const std::string& text : distinct(activeLabelsAtOrBelow(db, from))) {
    const int64_t stamp = nextVersionStamp(labelGlobaltime(db, text), now);
    for (std::string& id : labelRowIds(db, text)) rows.push_back({std::move(id), text, stamp});
  }
  return rows;
}

}  // namespace

std::string siblingLabel(const std::string& label, const std::string& newName) {
  const size_t slash = label.rfind('/');
  if (slash == std::string::npos) return newName;
  return label.substr(0, slash + 1) + newName;
}

bool ContentStore::createLabels(const std::vector<std::string>& labels) {
  const bool done = runWrite("Creating labels", [&](Database& db, WriteTransaction&) {
    for (const std::string& label : labels) createLabelInDb(db, label);
  });
  if (done) syncHooks().notifyContentChanged();
  return done;
}

bool ContentStore::deleteLabel(const std::string& label) {
  const bool done = runWrite("Deleting a label", [&](Database& db, WriteTransaction& transaction) {
    const bool isFolder = labelRootPrefix(label) == kFolderRootPrefix;
    const int64_t now = nowMilliseconds();
    // Label lists hold their ancestors, so the files carrying exactly this
    // label are also those of every label below it.
    for (const std::string& id : distinct(fileIdsWithLabel(db, label))) {
      LabelList labels = fileLabels(db, id);
      if (isFolder) {
        // The whole folder chain goes, and the file into the trash.
        removeLabelsWithPrefix(labels, kFolderRootPrefix);
        labels.push_back(kTrashLabel);
      } else {
        // A parent or a sibling of the deleted label stays.
        labels = labelsNotAtOrBelow(labels, label);
        ensureFolderLabel(labels);
      }
      setFileLabelsInDb(transaction, id, labels);
      touchFile(db, id, now);
    }
    for (const std::string& text : distinct(activeLabelsAtOrBelow(db, label))) {
      stampLabelRows(db, text, LabelState::Deleted, now);
    }
  });
  if (done) syncHooks().notifyContentChanged();
  return done;
}

bool ContentStore::moveLabel(const std::string& from, const std::string& to) {
  const bool done = runWrite("Moving a label", [&](Database& db, WriteTransaction& transaction) {
    const int64_t now = nowMilliseconds();
    const std::vector<MovedLabelRow> moved = rowsToMove(db, from, now);

    for (const std::string& id : distinct(fileIdsWithLabel(db, from))) {
      setFileLabelsInDb(transaction, id, rebaseLabels(fileLabels(db, id), from, to));
      touchFile(db, id, now);
    }

    createLabelInDb(db, to);

    // By id, so each row keeps its identity and the other devices give their
    // row of the same id the new text.
    for (const MovedLabelRow& row : moved) {
      Statement update(db,
                       "UPDATE labels SET label = ?, globaltime = ?, localtime = ? WHERE id = ?");
      update.bind(1, rebaseLabel(row.oldText, from, to))
          .bind(2, row.stamp)
          .bind(3, rowLocaltime(now))
          .bind(4, row.id)
          .run();
    }

    // A target inside the source ("Tag/a" to "Tag/a/b") has just renamed the
    // rows of some of its own ancestors, or of itself, away; they get new
    // rows, so the target and every ancestor stay Active as after any other
    // move.
    for (const std::string& ancestor : labelAncestors(to)) {
      if (!isLabelAtOrBelow(from, ancestor)) continue;
      if (!labelRowIds(db, ancestor).empty()) continue;
      insertLabelRow(db, newRandomId(), ancestor, LabelState::Active, now, rowLocaltime(now));
    }
  });
  if (done) syncHooks().notifyContentChanged();
  return done;
}

bool ContentStore::renameLabel(const std::string& label, const std::string& newName) {
  return moveLabel(label, siblingLabel(label, newName));
}

}  // namespace trellis::content
