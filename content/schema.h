// The schema of the content database (kDatabaseFileName): six tables and twelve
// indexes, created once, never migrated.
#pragma once

#include "content/database.h"
#include "content/paths.h"

namespace trellis::content {

enum class SchemaState {
  Complete,  // every table and index of the schema is there
  Empty,     // sqlite_master has no entry (a new, zero-byte or half-created file)
  Other,     // anything else: a partial schema, or not a content database
};

// Reads sqlite_master. Throws DatabaseError when it cannot be read (for
// example when the file is not an SQLite database).
SchemaState inspectSchema(Database& db);

// Makes the schema present: nothing when it is complete; the whole schema and
// the database id in one transaction when sqlite_master is empty (checked
// again once the write lock is held, so two connections racing to create it
// create it once); DatabaseError for anything else, which is never
// overwritten. True when this call created the schema.
bool ensureSchema(Database& db);

}  // namespace trellis::content
