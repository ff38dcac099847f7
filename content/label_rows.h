// Label rows: the table labels, read and written on a connection the caller
// holds.
//
// The row layer of the content store for labels as objects of their own;
// the label lists of files are in file_rows.h. Several rows may carry one
// text (made on two devices); lookups by text take all of them into account.
// As in file_rows.h, every function works inside the caller's connection and
// transaction and throws DatabaseError when a statement fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "content/database.h"

// State of a label row (labels.state).
enum class LabelState : int32_t {
  Deleted = 0,  // a tombstone, kept so the deletion reaches the peers
  Active = 1,
};

// Inserts one row as given.
void insertLabelRow(Database& db, const std::string& id, const std::string& label, LabelState state,
                    int64_t globaltime, int64_t localtime);
// Gives the row of this id (every row, should there be several) the text,
// state and stamps given.
void updateLabelRow(Database& db, const std::string& id, const std::string& label, LabelState state,
                    int64_t globaltime, int64_t localtime);
// Sets `globaltime` to the row's; false when there is no row with the id (of
// several, the last one returned counts).
bool readLabelRowGlobaltime(Database& db, const std::string& id, int64_t& globaltime);
// Makes the label and each of its ancestors an Active row: every row with
// the text is reactivated and stamped, a missing text gets a new row. A
// label without "/" writes nothing.
void createLabelInDb(Database& db, const std::string& label);
// Sets the state of every row with the text and stamps them: globaltime
// becomes nextVersionStamp(the text's globaltime, now), localtime
// rowLocaltime(now).
void stampLabelRows(Database& db, const std::string& text, LabelState state, int64_t now);

// The ids of the rows with this text, in the order SQLite returns them.
std::vector<std::string> labelRowIds(Database& db, const std::string& text);
// The text of every Active label row, duplicates included.
std::vector<std::string> activeLabels(Database& db);
// The same, only the texts at or below `base`.
std::vector<std::string> activeLabelsAtOrBelow(Database& db, const std::string& base);
// The largest globaltime of the rows with this text; 0 when there is none.
int64_t labelGlobaltime(Database& db, const std::string& label);
