// ContentStore: giving files their labels, and moving Local copies when their
// folder changes.
#include "content/labelling.h"

#include "content/content_store.h"
#include "content/copy_placement.h"
#include "content/file_rows.h"
#include "content/labels.h"
#include "content/paths.h"
#include "content/stored_values.h"
#include "content/sync_hooks.h"
#include "foundation/log.h"
#include "foundation/strings.h"

using trellis::foundation::formatString;
using trellis::foundation::logErrnoError;
using trellis::foundation::logError;

namespace trellis::content {

namespace {

// The kind of a label (its root prefix) holds one chain per file: labelling
// with a label first removes the file's other labels of that kind.
enum class KindChange { Replace, Remove };

}  // namespace

void setFileLabelsInDb(WriteTransaction& transaction, const std::string& id,
                       const std::vector<std::string>& labels) {
  Database& db = transaction.database();
  const std::string& dbDir = transaction.databaseDirectory();
  if (fileState(db, id) == FileState::Local) {
    const std::string current = currentFolderLabel(db, id);
    const std::string target = folderLabelOf(labels);
    // Two labels can name one directory ("Folder/A" and "Folder/./A"); the
    // copy then stays under its name.
    const std::string source = absolutePath(db, dbDir, id);
    if (folderDirectoryFor(current) != folderDirectoryFor(target) && !source.empty()) {
      const std::string destination =
          moveToFreeName(transaction, id, source, fileName(db, id), fileExtension(db, id), target);
      if (destination.empty()) {
        logErrnoError(source, formatString("move into %s", target.c_str()));
      } else {
        setLocalMtimeAfterMove(db, id, destination);
        Statement update(db, "UPDATE files SET path = ? WHERE id = ?");
        update.bind(1, relativePath(dbDir, destination)).bind(2, id).run();
      }
    }
  }
  FileLabelWriter(db).replace(id, labels);
}

namespace {

bool changeKind(const ContentStore& store, const char* what, const std::vector<std::string>& ids,
                const std::string& label, KindChange change) {
  const bool ok = store.runWrite(what, [&](Database& db, WriteTransaction& transaction) {
    const int64_t now = nowMilliseconds();
    for (const std::string& id : ids) {
      LabelList labels = fileLabels(db, id);
      removeLabelsWithPrefix(labels, labelRootPrefix(label));
      if (change == KindChange::Replace) labels.push_back(label);
      ensureFolderLabel(labels);
      if (change == KindChange::Replace) expandLabelAncestors(labels);
      setFileLabelsInDb(transaction, id, labels);
      touchFile(db, id, now);
    }
  });
  if (ok) syncHooks().notifyContentChanged();
  return ok;
}

}  // namespace

bool ContentStore::addLabel(const std::vector<std::string>& ids, const std::string& label) {
  return changeKind(*this, "Adding a label", ids, label, KindChange::Replace);
}

bool ContentStore::removeLabel(const std::vector<std::string>& ids, const std::string& label) {
  return changeKind(*this, "Removing a label", ids, label, KindChange::Remove);
}

bool ContentStore::setLabels(const std::string& id, const std::vector<std::string>& labels) {
  const bool ok = runWrite("Setting labels", [&](Database& db, WriteTransaction& transaction) {
    LabelList list = labels;
    expandLabelAncestors(list);
    ensureFolderLabel(list);
    setFileLabelsInDb(transaction, id, list);
    touchFile(db, id, nowMilliseconds());
  });
  if (ok) syncHooks().notifyContentChanged();
  return ok;
}

bool ContentStore::setFilesLabels(const std::vector<std::string>& ids,
                                  const std::vector<std::vector<std::string>>& lists) {
  if (lists.size() < ids.size()) {
    logError(formatString("Setting labels refused: %zu files but %zu label lists", ids.size(),
                          lists.size()));
    return false;
  }
  const bool ok = runWrite("Setting labels", [&](Database& db, WriteTransaction& transaction) {
    for (size_t i = 0; i < ids.size(); ++i) {
      LabelList list = lists[i];
      expandLabelAncestors(list);
      ensureFolderLabel(list);
      setFileLabelsInDb(transaction, ids[i], list);
      touchFile(db, ids[i], nowMilliseconds());
    }
  });
  if (ok) syncHooks().notifyContentChanged();
  return ok;
}

}  // namespace trellis::content
