// ContentStore: label rows, label lists of files and the label listings.
#include "content/content_store.h"
#include "content/labels.h"
#include "foundation/random.h"

void ContentStore::stampLabelRows(Database& db, const std::string& text, LabelState state,
                                  int64_t now) {
  const int64_t stamp = nextVersionStamp(labelGlobaltime(db, text), now);
  Statement update(db,
                   "UPDATE labels SET state = ?, globaltime = ?, localtime = ? WHERE label = ?");
  update.bind(1, static_cast<int32_t>(state)).bind(2, stamp).bind(3, now).bind(4, text).run();
}

void ContentStore::createLabelInDb(Database& db, const std::string& label) {
  const int64_t now = nowMilliseconds();
  for (const std::string& text : labelAncestors(label)) {
    Statement find(db, "SELECT label FROM labels WHERE label = ?");
    find.bind(1, text);
    if (find.step()) {
      stampLabelRows(db, text, LabelState::Active, now);
    } else {
      Statement insert(
          db, "INSERT INTO labels(id, label, state, globaltime, localtime) VALUES(?, ?, ?, ?, ?)");
      insert.bind(1, newRandomId())
          .bind(2, text)
          .bind(3, static_cast<int32_t>(LabelState::Active))
          .bind(4, now)
          .bind(5, now);
      insert.run();
    }
  }
}

std::vector<std::string> ContentStore::activeLabels(Database& db) {
  std::vector<std::string> labels;
  Statement select(db, "SELECT label FROM labels WHERE state = ?");
  select.bind(1, static_cast<int32_t>(LabelState::Active));
  while (select.step()) labels.push_back(select.columnText(0));
  return labels;
}

std::vector<std::string> ContentStore::activeLabelsAtOrBelow(Database& db,
                                                             const std::string& base) {
  std::vector<std::string> labels;
  for (std::string& label : activeLabels(db)) {
    if (isLabelAtOrBelow(base, label)) labels.push_back(std::move(label));
  }
  return labels;
}

std::vector<std::string> ContentStore::fileIdsWithLabel(Database& db, const std::string& label) {
  std::vector<std::string> ids;
  Statement select(db,
                   "SELECT files.id FROM files, filelabels WHERE files.id = filelabels.id AND "
                   "filelabels.label = ?");
  select.bind(1, label);
  while (select.step()) ids.push_back(select.columnText(0));
  return ids;
}

std::vector<std::string> ContentStore::fileLabels(Database& db, const std::string& id) {
  std::vector<std::string> labels;
  Statement select(db, "SELECT label FROM filelabels WHERE id = ?");
  select.bind(1, id);
  while (select.step()) labels.push_back(select.columnText(0));
  return labels;
}

std::string ContentStore::currentFolderLabel(Database& db, const std::string& id) {
  return folderLabelOf(fileLabels(db, id));
}

int64_t ContentStore::labelGlobaltime(Database& db, const std::string& label) {
  Statement select(db, "SELECT globaltime FROM labels WHERE label = ?");
  select.bind(1, label);
  bool any = false;
  int64_t largest = 0;
  while (select.step()) {
    const int64_t value = select.columnInt64(0);
    if (!any || value > largest) largest = value;
    any = true;
  }
  return largest;
}

std::vector<std::string> ContentStore::getAllLabels() const {
  std::vector<std::string> labels;
  runRead("Listing labels", [&](Database& db) { labels = activeLabels(db); });
  return labels;
}

std::vector<std::string> ContentStore::getLabels(const std::string& id) const {
  std::vector<std::string> labels;
  runRead("Reading labels", [&](Database& db) { labels = fileLabels(db, id); });
  return labels;
}

std::vector<std::string> ContentStore::getSelectedLabelsFor(
    const std::vector<std::string>& ids) const {
  std::vector<std::string> result;
  const bool ok = runRead("Reading labels", [&](Database& db) {
    for (const std::string& id : ids) {
      LabelList labels = fileLabels(db, id);
      selectedLabels(labels);
      appendMissingLabels(result, labels);
    }
  });
  if (!ok) result.clear();
  return result;
}
