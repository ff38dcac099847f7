#include "content/label_rows.h"

#include "content/labels.h"
#include "content/stored_values.h"
#include "foundation/random.h"

void insertLabelRow(Database& db, const std::string& id, const std::string& label, LabelState state,
                    int64_t globaltime, int64_t localtime) {
  Statement insert(
      db, "INSERT INTO labels(id, label, state, globaltime, localtime) VALUES(?, ?, ?, ?, ?)");
  insert.bind(1, id)
      .bind(2, label)
      .bind(3, static_cast<int32_t>(state))
      .bind(4, globaltime)
      .bind(5, localtime);
  insert.run();
}

void updateLabelRow(Database& db, const std::string& id, const std::string& label, LabelState state,
                    int64_t globaltime, int64_t localtime) {
  Statement update(
      db, "UPDATE labels SET label = ?, state = ?, globaltime = ?, localtime = ? WHERE id = ?");
  update.bind(1, label)
      .bind(2, static_cast<int32_t>(state))
      .bind(3, globaltime)
      .bind(4, localtime)
      .bind(5, id);
  update.run();
}

bool readLabelRowGlobaltime(Database& db, const std::string& id, int64_t& globaltime) {
  Statement read(db, "SELECT globaltime FROM labels WHERE id = ?");
  read.bind(1, id);
  bool found = false;
  while (read.step()) {  // the last row returned counts
    found = true;
    globaltime = read.columnInt64(0);
  }
  return found;
}

void createLabelInDb(Database& db, const std::string& label) {
  const int64_t now = nowMilliseconds();
  for (const std::string& text : labelAncestors(label)) {
    Statement find(db, "SELECT label FROM labels WHERE label = ?");
    find.bind(1, text);
    if (find.step()) {
      stampLabelRows(db, text, LabelState::Active, now);
    } else {
      insertLabelRow(db, newRandomId(), text, LabelState::Active, now, rowLocaltime(now));
    }
  }
}

void stampLabelRows(Database& db, const std::string& text, LabelState state, int64_t now) {
  const int64_t stamp = nextVersionStamp(labelGlobaltime(db, text), now);
  Statement update(db,
                   "UPDATE labels SET state = ?, globaltime = ?, localtime = ? WHERE label = ?");
  update.bind(1, static_cast<int32_t>(state))
      .bind(2, stamp)
      .bind(3, rowLocaltime(now))
      .bind(4, text)
      .run();
}

std::vector<std::string> labelRowIds(Database& db, const std::string& text) {
  std::vector<std::string> ids;
  Statement select(db, "SELECT id FROM labels WHERE label = ?");
  select.bind(1, text);
  while (select.step()) ids.push_back(select.columnText(0));
  return ids;
}

std::vector<std::string> activeLabels(Database& db) {
  std::vector<std::string> labels;
  Statement select(db, "SELECT label FROM labels WHERE state = ?");
  select.bind(1, static_cast<int32_t>(LabelState::Active));
  while (select.step()) labels.push_back(select.columnText(0));
  return labels;
}

std::vector<std::string> activeLabelsAtOrBelow(Database& db, const std::string& base) {
  std::vector<std::string> labels;
  for (std::string& label : activeLabels(db)) {
    if (isLabelAtOrBelow(base, label)) labels.push_back(std::move(label));
  }
  return labels;
}

int64_t labelGlobaltime(Database& db, const std::string& label) {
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
