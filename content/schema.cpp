/*
 * Recognizes a content database by the names in sqlite_master and creates one where there are
 * none. inspectSchema only reads and classifies; ensureSchema acts on its answer and asks again
 * inside the write transaction before creating anything. The creation statements and
 * expectedObjects describe the same schema twice and must be changed together.
 */
#include "content/schema.h"

#include <set>
#include <string>
#include <utility>

#include "content/write_transaction.h"
#include "foundation/random.h"

using trellis::foundation::newRandomId;

namespace trellis::content {

namespace {

// Creation order. The id table comes first so that its row is written before
// the rest of the schema, inside the same transaction.
constexpr const char kCreateIdTable[] = "CREATE TABLE id (id varchar(100));";
constexpr const char kInsertDatabaseId[] = "INSERT INTO id(id) VALUES(?)";
// Run one by one in this order, so each index must come after its table. The text primary keys of
// labels and files also make SQLite add automatic indexes of its own.
constexpr const char* kCreateRest[] = {
    "CREATE TABLE labels (id varchar(100) PRIMARY KEY, label varchar(300), state int, "
    "globaltime int, localtime int);",
    "CREATE INDEX labels_label ON labels(label);",
    "CREATE INDEX labels_state ON labels(state);",
    "CREATE INDEX labels_localtime ON labels(localtime);",
    "CREATE INDEX labels_globaltime ON labels(globaltime);",
    "CREATE TABLE overallsize (size int);",
    "CREATE TABLE synclog (corbelanid varchar(300), synctime int);",
    "CREATE TABLE files (id varchar(100) PRIMARY KEY, path varchar(300), name varchar(300), "
    "extension varchar(300), size int, state int, hash int, ftime int, mtime int, localmtime int, "
    "globaltime int, localtime int);",
    "CREATE INDEX files_path ON files(path);",
    "CREATE INDEX files_ftime ON files(ftime);",
    "CREATE INDEX files_state ON files(state);",
    "CREATE INDEX files_localtime ON files(localtime);",
    "CREATE INDEX files_globaltime ON files(globaltime);",
    "CREATE INDEX files_state_globaltime ON files(state, globaltime);",
    "CREATE TABLE filelabels (id varchar(300), label varchar(300));",
    "CREATE INDEX filelabels_id ON filelabels(id);",
    "CREATE INDEX filelabels_label ON filelabels(label);",
};

// Only type and name are compared, not columns. A name listed here but never created would make a
// freshly created database read as Other the next time. The set is built on first use and never
// destroyed, so it stays valid during shutdown.
const std::set<std::pair<std::string, std::string>>& expectedObjects() {
  static const auto* const objects = new std::set<std::pair<std::string, std::string>>{
      {"table", "id"},
      {"table", "labels"},
      {"table", "overallsize"},
      {"table", "synclog"},
      {"table", "files"},
      {"table", "filelabels"},
      {"index", "labels_label"},
      {"index", "labels_state"},
      {"index", "labels_localtime"},
      {"index", "labels_globaltime"},
      {"index", "files_path"},
      {"index", "files_ftime"},
      {"index", "files_state"},
      {"index", "files_localtime"},
      {"index", "files_globaltime"},
      {"index", "files_state_globaltime"},
      {"index", "filelabels_id"},
      {"index", "filelabels_label"},
  };
  return *objects;
}

}  // namespace

SchemaState inspectSchema(Database& db) {
  Statement statement(db, "SELECT type, name FROM sqlite_master");
  size_t entries = 0;
  size_t found = 0;
  while (statement.step()) {
    ++entries;
    // Entries outside the expected set, such as SQLite's automatic indexes, raise entries but not
    // found, so they do not keep a database from being Complete.
    if (expectedObjects().count({statement.columnText(0), statement.columnText(1)}) != 0) ++found;
  }
  if (entries == 0) return SchemaState::Empty;
  // Names are unique within a database, so equal counts mean that all 18 objects are there; with
  // one index missing, found is 17 and the answer is Other.
  return found == expectedObjects().size() ? SchemaState::Complete : SchemaState::Other;
}

bool ensureSchema(Database& db) {
  SchemaState state = inspectSchema(db);
  if (state == SchemaState::Complete) return false;
  if (state == SchemaState::Empty) {
    WriteTransaction transaction(db, std::string());
    state = inspectSchema(db);
    if (state == SchemaState::Empty) {
      db.exec(kCreateIdTable);
      Statement insert(db, kInsertDatabaseId);
      insert.bind(1, newRandomId()).run();
      for (const char* sql : kCreateRest) db.exec(sql);
      // Reached only when the id row and every statement succeeded; an exception before this point
      // skips the commit.
      transaction.commit();
      return true;
    }
    // Another connection created the schema between the two checks; this call has written nothing,
    // so there is nothing to commit.
    if (state == SchemaState::Complete) return false;
  }
  throw DatabaseError("the file holds something other than a content database");
}

}  // namespace trellis::content
